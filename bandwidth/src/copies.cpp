// Timed copy tests between host and device, between two devices by DMA copy
// or copy kernel, and from one device to many; prepared device-to-device
// copies for many pairs at once.
#include "bc_internal.h"
#include "copier.h"
#include "resources.h"
#include "tellis/tellis.h"
#include "timed.h"

using namespace bandcheck;

namespace {

// Runs timed copy tests between host and device, between two devices, and from one device to many,
// and drives prepared device-to-device copies for many pairs at once. Each exported call runs its
// body through guarded, so an exception becomes that call's failure value. A test records what it
// makes in a local Resources, which it hands to timed along with a pass, an optional check and the
// number of times a pass moves `bytes`. For two-device tests, one_way and both_ways set up the
// buffers and the timing, and a Copier chooses DMA or kernel copies and which buffer is read. A
// prepared context must go through BandcheckDeviceToDeviceMalloc before any exec, and through
// BandcheckDeviceToDeviceFree after. bind_near pins the CPU only when system management
// initialises, and it ignores any failure.
void bind_near(uint32_t dev) {
  if (tellisInit() == TELLIS_SUCCESS) (void)tellisSetCpuAffinity(dev);
}

// Host to device or device to host, one copy per pass.
float host_one_way(uint32_t dev, uint32_t size_kb, bool endless, bool affinity, bool check, bool to_device) {
  // Binding is best effort: if it fails, the test still runs.
  if (affinity) bind_near(dev);
  if (!use_device(dev)) return kRuntimeFailure;
  // 0 selects 1 GiB: 0x100000 KiB gives 1073741824 bytes and 268435456 32-bit words.
  size_kb = or_default(size_kb, kHostDefaultKb);
  const uint64_t bytes = bytes_of(size_kb), words = words32_of(size_kb);
  Resources res;
  void *h = nullptr, *d = nullptr;
  if (!res.host(dev, &h, bytes) || !res.device(dev, &d, bytes)) return kRuntimeFailure;
  // The pattern goes where the copy reads from: the host buffer for uploads, the device buffer for
  // downloads.
  if (check) {
    if (to_device)
      fill_host(h, words);
    else if (!fill_device(d, words))
      return kRuntimeFailure;
  }
  // One pass is a single blocking copy followed by a device wait, so timed is told each pass moves
  // `bytes` once.
  auto pass = [&] {
    const hxError_t e =
        to_device ? hxMemcpy(d, h, bytes, hxMemcpyHostToDevice) : hxMemcpy(h, d, bytes, hxMemcpyDeviceToHost);
    return ok(e) && ok(hxDeviceSynchronize());
  };
  // The check reads the side the copy wrote.
  auto verify = [&] { return to_device ? device_check(d, words) : host_check(h, words); };
  // This untimed warm-up pass fails the call with -1 before any timing starts.
  if (!pass()) return kRuntimeFailure;
  return timed(Clock(), endless, check, pass, verify, res, bytes, 1);
}

// Parameters of a device-to-device test, the default size already applied.
struct PairTest {
  uint32_t src;
  uint32_t dst;
  uint32_t size_kb;
  bool endless;
  int direction;
  bool check;
};

// What sets the one-way kernel test apart: its destination buffer is
// allocated first, and it is timed by events on the null stream.
struct OneWayShape {
  bool destination_first;
  bool events;
};

// One buffer on each device; 100 copies issued from the source device per pass.
float one_way(const PairTest& t, Copier& copier, OneWayShape shape) {
  // Copies are issued from the source device, so it is selected before anything is made.
  if (!use_device(t.src)) return kRuntimeFailure;
  const uint64_t bytes = bytes_of(t.size_kb), words = words32_of(t.size_kb);
  Resources res;
  void *a = nullptr, *b = nullptr;
  // The second allocation runs only if the first succeeded.
  const bool buffers = shape.destination_first ? res.device(t.dst, &b, bytes) && res.device(t.src, &a, bytes)
                                               : res.device(t.src, &a, bytes) && res.device(t.dst, &b, bytes);
  // Only the source side is prepared, so a DmaCopier here keeps no destination stream.
  if (!buffers || !copier.prepare_side(res, Copier::kSource, t.src) || !copier.prepare()) return kRuntimeFailure;
  hxEvent_t e0 = nullptr, e1 = nullptr;
  // Without events, e0 and e1 stay null.
  if (shape.events && (!res.event(t.src, &e0) || !res.event(t.src, &e1))) return kRuntimeFailure;
  // The copy is always issued from the source device, even when it pulls. Example: direction 2
  // pulls b into a with a DmaCopier, but pushes a into b with a KernelCopier.
  const bool push = copier.pushes(t.direction);
  void* from = push ? a : b;
  void* to = push ? b : a;
  const uint32_t from_dev = push ? t.src : t.dst, to_dev = push ? t.dst : t.src;
  // fill_device_on selects t.src again afterwards, because copies must be issued with the source
  // device selected.
  if (t.check && !fill_device_on(from_dev, from, words, t.src)) return kRuntimeFailure;
  auto copy = [&] { return copier.copy(Copier::kSource, from, to, bytes); };
  // An untimed warm-up copy and wait.
  if (!copy() || !copier.wait(Copier::kSource)) return kRuntimeFailure;
  // A pass is 100 queued copies and then one wait, which matches the kPassCopies factor passed to
  // timed.
  auto pass = [&] { return repeat(kPassCopies, copy) && copier.wait(Copier::kSource); };
  auto verify = [&] { return check_device_on(to_dev, to, words, t.src); };
  return timed(Clock(e0, e1), t.endless, t.check, pass, verify, res, bytes, kPassCopies);
}

// A0, A1 on the source device and B0, B1 on the destination device; each
// device issues copies of its own pair, 100 per pass. Pushing, the source
// device copies A0 into B1 and the destination device B0 into A1; pulling,
// the source device copies B0 into A1 and the destination device A0 into B1.
// A0 and B0 hold the pattern, B1 and A1 are checked.
float both_ways(const PairTest& t, Copier& copier) {
  if (!use_device(t.src)) return kRuntimeFailure;
  const uint64_t bytes = bytes_of(t.size_kb), words = words32_of(t.size_kb);
  Resources res;
  void *a0 = nullptr, *a1 = nullptr, *b0 = nullptr, *b1 = nullptr;
  // Each side's copier preparation comes after that side's buffers, as Copier::prepare_side
  // requires.
  if (!res.device(t.src, &a0, bytes) || !res.device(t.src, &a1, bytes) ||
      !copier.prepare_side(res, Copier::kSource, t.src) || !res.device(t.dst, &b0, bytes) ||
      !res.device(t.dst, &b1, bytes) || !copier.prepare_side(res, Copier::kDestination, t.dst) || !copier.prepare())
    return kRuntimeFailure;
  const bool push = copier.pushes(t.direction);
  void* s_from = push ? a0 : b0;
  void* s_to = push ? b1 : a1;
  void* d_from = push ? b0 : a0;
  void* d_to = push ? a1 : b1;
  // A0 and B0 are the read buffers in both directions, so both get the pattern whatever
  // `direction` is.
  if (t.check && (!fill_device_on(t.src, a0, words, t.dst) || !fill_device_on(t.dst, b0, words, t.dst)))
    return kRuntimeFailure;
  auto s_copy = [&] { return copier.copy(Copier::kSource, s_from, s_to, bytes); };
  auto d_copy = [&] { return copier.copy(Copier::kDestination, d_from, d_to, bytes); };
  // Warm-up: destination copy and wait, then source copy and wait. Each device is selected before
  // it issues, because Copier::copy needs the issuing device selected.
  if (!use_device(t.dst) || !d_copy() || !copier.wait(Copier::kDestination) || !use_device(t.src) || !s_copy() ||
      !copier.wait(Copier::kSource))
    return kRuntimeFailure;
  // All copies on both devices are queued before either wait, so the two directions overlap. 100
  // copies per side gives the factor of 200.
  auto pass = [&] {
    return use_device(t.src) && repeat(kPassCopies, s_copy) && use_device(t.dst) && repeat(kPassCopies, d_copy) &&
           copier.wait(Copier::kDestination) && use_device(t.src) && copier.wait(Copier::kSource);
  };
  // A1 is checked only if B1 holds. Either check leaves its own device selected.
  auto verify = [&] {
    return check_both(check_device_on(t.dst, b1, words, t.dst),
                      [&] { return check_device_on(t.src, a1, words, t.src); });
  };
  return timed(Clock(), t.endless, t.check, pass, verify, res, bytes, 2 * kPassCopies);
}

}  // namespace

extern "C" {

// Any exception becomes -1.
BANDCHECK_API float BandcheckHostToDevice(uint32_t dev, uint32_t size_kb, bool endless, bool affinity, bool check) {
  return guarded(kRuntimeFailure,
                 [&]() -> float { return host_one_way(dev, size_kb, endless, affinity, check, true); });
}

BANDCHECK_API float BandcheckDeviceToHost(uint32_t dev, uint32_t size_kb, bool endless, bool affinity, bool check) {
  return guarded(kRuntimeFailure,
                 [&]() -> float { return host_one_way(dev, size_kb, endless, affinity, check, false); });
}

BANDCHECK_API float BandcheckHostDeviceBidirection(uint32_t dev, uint32_t size_kb, bool endless, bool affinity,
                                                   bool check) {
  return guarded(kRuntimeFailure, [&]() -> float {
    if (affinity) bind_near(dev);
    if (!use_device(dev)) return kRuntimeFailure;
    size_kb = or_default(size_kb, kHostDefaultKb);
    const uint64_t bytes = bytes_of(size_kb), words = words32_of(size_kb);
    Resources res;
    void *h0 = nullptr, *h1 = nullptr, *d0 = nullptr, *d1 = nullptr;
    hxStream_t s1 = nullptr, s2 = nullptr;
    if (!res.host(dev, &h0, bytes) || !res.host(dev, &h1, bytes) || !res.device(dev, &d0, bytes) ||
        !res.device(dev, &d1, bytes) || !res.stream(dev, &s1) || !res.stream(dev, &s2))
      return kRuntimeFailure;
    // Both read buffers get the pattern: h0 feeds d1 on s1, and d0 feeds h1 on s2.
    if (check) {
      fill_host(h0, words);
      if (!fill_device(d0, words)) return kRuntimeFailure;
    }
    // Both copies are queued on separate streams before either wait, so upload and download
    // overlap. Each pass moves `bytes` twice.
    auto pass = [&] {
      return ok(hxMemcpyAsync(d1, h0, bytes, hxMemcpyHostToDevice, s1)) &&
             ok(hxMemcpyAsync(h1, d0, bytes, hxMemcpyDeviceToHost, s2)) && ok(hxStreamSynchronize(s1)) &&
             ok(hxStreamSynchronize(s2));
    };
    // h1 is checked first; d1 is checked only if h1 holds.
    auto verify = [&] { return check_both(host_check(h1, words), [&] { return device_check(d1, words); }); };
    if (!pass()) return kRuntimeFailure;
    return timed(Clock(), endless, check, pass, verify, res, bytes, 2);
  });
}

// DMA tests default to 1 GiB and allocate the source buffer first, timed without events.
BANDCHECK_API float BandcheckDeviceToDeviceSdma(uint32_t src, uint32_t dst, uint32_t size_kb, bool endless,
                                                int direction, bool check) {
  return guarded(kRuntimeFailure, [&]() -> float {
    DmaCopier dma;
    return one_way({src, dst, or_default(size_kb, kHostDefaultKb), endless, direction, check}, dma,
                   {.destination_first = false, .events = false});
  });
}

BANDCHECK_API float BandcheckDeviceBidirectionSdma(uint32_t src, uint32_t dst, uint32_t size_kb, bool endless,
                                                   int direction, bool check) {
  return guarded(kRuntimeFailure, [&]() -> float {
    DmaCopier dma;
    return both_ways({src, dst, or_default(size_kb, kHostDefaultKb), endless, direction, check}, dma);
  });
}

// Kernel tests default to 3 GiB (0x300000 KiB), allocate the destination first and are timed by
// events.
BANDCHECK_API float BandcheckDeviceToDeviceKernel(uint32_t src, uint32_t dst, uint32_t size_kb, bool endless,
                                                  int direction, bool check) {
  return guarded(kRuntimeFailure, [&]() -> float {
    KernelCopier kernel;
    return one_way({src, dst, or_default(size_kb, kKernelDefaultKb), endless, direction, check}, kernel,
                   {.destination_first = true, .events = true});
  });
}

BANDCHECK_API float BandcheckDeviceBidirectionKernel(uint32_t src, uint32_t dst, uint32_t size_kb, bool endless,
                                                     int direction, bool check) {
  return guarded(kRuntimeFailure, [&]() -> float {
    KernelCopier kernel;
    return both_ways({src, dst, or_default(size_kb, kKernelDefaultKb), endless, direction, check}, kernel);
  });
}

BANDCHECK_API float BandcheckSingleDeviceToMultiDeviceKernel(uint32_t src, uint32_t* dsts, uint32_t n, uint32_t size_kb,
                                                             bool endless, int direction) {
  return guarded(kRuntimeFailure, [&]() -> float {
    // A missing destination array is the caller's error: nothing is measured.
    if (!dsts && n) return kRuntimeFailure;
    if (!use_device(src)) return kRuntimeFailure;
    size_kb = or_default(size_kb, kKernelDefaultKb);
    const uint64_t bytes = bytes_of(size_kb);
    // The copy counts 64-bit words. Example: the 3 GiB default gives 3221225472 bytes, 402653184
    // words and a grid of 393216 blocks of 1024.
    uint64_t dwords = bytes / 8;
    Resources res;
    void *ins_mem = nullptr, *outs_mem = nullptr;
    // The two pointer tables are filled from the host in the loops below and read by the kernel as
    // its first two arguments.
    if (!res.managed(src, &ins_mem, sizeof(double*) * n) || !res.managed(src, &outs_mem, sizeof(double*) * n))
      return kRuntimeFailure;
    auto** ins = static_cast<double**>(ins_mem);
    auto** outs = static_cast<double**>(outs_mem);
    // Any nonzero direction writes the destination devices' buffers.
    const bool push = direction != 0;
    // Each destination gets its own buffer, even when the same device appears more than once in
    // dsts.
    for (uint32_t j = 0; j < n; ++j) {
      void* p = nullptr;
      if (!res.device(dsts[j], &p, bytes)) return kRuntimeFailure;
      (push ? outs : ins)[j] = static_cast<double*>(p);
    }
    // The source device holds n buffers, one for each pair.
    for (uint32_t j = 0; j < n; ++j) {
      void* p = nullptr;
      if (!res.device(src, &p, bytes)) return kRuntimeFailure;
      (push ? ins : outs)[j] = static_cast<double*>(p);
    }
    hxEvent_t e0 = nullptr, e1 = nullptr;
    hxStream_t s = nullptr;
    if (!res.event(src, &e0) || !res.event(src, &e1) || !res.stream(src, &s)) return kRuntimeFailure;
    hxFunction_t fn = nullptr;
    if (!get_kernel(kernel_name_bwt_kernel_copy_1_N, &fn)) return kRuntimeFailure;
    uint32_t count = n;
    // The kernel gets the word count too, so a size that does not fill whole blocks stays in bounds.
    void* args[] = {&ins, &outs, &count, &dwords};
    const uint64_t grid = ceil_div(dwords, kBlock);
    // Each launch copies all n pairs, and a pass is 100 launches on s followed by one wait, so the
    // factor is 100 × n. There is no warm-up and no data check.
    auto pass = [&] {
      return repeat(kPassCopies, [&] { return launch(fn, grid, kBlock, s, args); }) && ok(hxStreamSynchronize(s));
    };
    return timed(Clock(e0, e1), endless, pass, res, bytes, static_cast<double>(kPassCopies) * n);
  });
}

BANDCHECK_API int BandcheckDeviceToDeviceMalloc(BandcheckDeviceToDeviceContext* ctx, bool ext) {
  return guarded(kStatusRuntime, [&]() -> int {
    if (!ctx) return kStatusNullRecord;
    // The 3 GiB default is written back into the record.
    if (ctx->size_kb == 0) ctx->size_kb = kKernelDefaultKb;
    const uint64_t bytes = bytes_of(ctx->size_kb);
    // count is in 64-bit words. grid comes from the caller's block size: with size_kb 0 and block
    // 256, count is 402653184 and grid is 1572864. A block of 0 gives a grid of 0.
    ctx->count = bytes / 8;
    ctx->grid = ctx->block ? (ctx->count + ctx->block - 1) / ctx->block : 0;
    // These fields are cleared so that fail releases only what this call made. Earlier values in
    // the record are overwritten, not freed.
    ctx->src_buf = ctx->dst_buf = nullptr;
    ctx->stream = ctx->function = nullptr;
    // A failure releases what was already made, so the record holds nothing live.
    auto fail = [ctx] {
      // The stream is made only after src_buf, so both belong to the source device and are
      // released there.
      if (ctx->src_buf || ctx->stream) {
        (void)use_device(ctx->src);
        (void)hxFree(ctx->src_buf);
        if (ctx->stream) (void)hxStreamDestroy(static_cast<hxStream_t>(ctx->stream));
      }
      if (ctx->dst_buf && use_device(ctx->dst)) (void)hxFree(ctx->dst_buf);
      ctx->src_buf = ctx->dst_buf = nullptr;
      ctx->stream = ctx->function = nullptr;
      return kStatusRuntime;
    };
    void* sbuf = nullptr;
    hxStream_t stream = nullptr;
    // The source buffer and the stream are made on the source device, so every exec issues from
    // there.
    if (!use_device(ctx->src) || !ok(hxMalloc(&sbuf, bytes))) return fail();
    ctx->src_buf = static_cast<double*>(sbuf);
    if (!ok(hxStreamCreate(&stream))) return fail();
    ctx->stream = stream;
    void* dbuf = nullptr;
    if (!use_device(ctx->dst)) return fail();
    // With ext set, the destination buffer is allocated with the peer-writable flag.
    if (!ok(ext ? hxExtMallocWithFlags(&dbuf, bytes, hxExtMallocPeerWritable) : hxMalloc(&dbuf, bytes))) return fail();
    ctx->dst_buf = static_cast<double*>(dbuf);
    // args point at the record's own fields, so the record must stay where it is until it is
    // freed. A nonzero direction reads src_buf and writes dst_buf; 0 reverses this.
    ctx->args[0] = ctx->direction ? static_cast<void*>(&ctx->src_buf) : static_cast<void*>(&ctx->dst_buf);
    ctx->args[1] = ctx->direction ? static_cast<void*>(&ctx->dst_buf) : static_cast<void*>(&ctx->src_buf);
    ctx->args[2] = &ctx->count;
    hxFunction_t fn = nullptr;
    // The kernel is looked up last, so a record holding a function is fully prepared.
    if (!get_kernel(kernel_name_bwt_kernel_copy, &fn)) return fail();
    ctx->function = fn;
    return 0;
  });
}

BANDCHECK_API int BandcheckDeviceToDeviceFree(BandcheckDeviceToDeviceContext* ctx) {
  return guarded(kStatusRuntime, [&]() -> int {
    if (!ctx) return kStatusNullRecord;
    // The stream goes first: destroying it lets copies still queued on it (after
    // a failed exec) finish before their buffers are freed.
    if (!use_device(ctx->src)) return kStatusRuntime;
    if (ctx->stream && !ok(hxStreamDestroy(static_cast<hxStream_t>(ctx->stream)))) return kStatusRuntime;
    ctx->stream = nullptr;
    // Each field is cleared as soon as it is released, so a later call finds only what is still
    // live.
    if (!ok(hxFree(ctx->src_buf))) return kStatusRuntime;
    ctx->src_buf = nullptr;
    if (!use_device(ctx->dst) || !ok(hxFree(ctx->dst_buf))) return kStatusRuntime;
    ctx->dst_buf = nullptr;
    return 0;
  });
}

// A failed exec leaves none of its work behind: what it queued on the
// contexts' streams before the failure runs to its end before the call
// returns (the waits' own failures are no news any more).
static int drain_contexts(BandcheckDeviceToDeviceContext* ctxs, uint32_t n) {
  // Contexts whose source device cannot be selected are skipped. The result is always
  // kStatusRuntime, so callers return it directly.
  for (uint32_t i = 0; i < n; ++i)
    if (use_device(ctxs[i].src)) (void)hxStreamSynchronize(static_cast<hxStream_t>(ctxs[i].stream));
  return kStatusRuntime;
}

// Uses the context's own grid, block, stream and the argument addresses set by
// BandcheckDeviceToDeviceMalloc.
static bool ctx_launch(BandcheckDeviceToDeviceContext* ctx) {
  return launch(static_cast<hxFunction_t>(ctx->function), ctx->grid, ctx->block, static_cast<hxStream_t>(ctx->stream),
                ctx->args);
}

BANDCHECK_API int BandcheckDeviceToDeviceKernelExec(BandcheckDeviceToDeviceContext* ctx, bool endless, uint32_t reps) {
  return guarded(kStatusRuntime, [&]() -> int {
    if (!ctx) return kStatusNullRecord;
    if (!use_device(ctx->src)) return kStatusRuntime;
    // Each round is `reps` launches and then one stream wait. With reps 0 a round only waits.
    // While endless, only a failure ends the loop.
    do {
      for (uint32_t i = 0; i < reps; ++i)
        if (!ctx_launch(ctx)) return drain_contexts(ctx, 1);
      if (!ok(hxStreamSynchronize(static_cast<hxStream_t>(ctx->stream)))) return drain_contexts(ctx, 1);
    } while (endless);
    return 0;
  });
}

// One DMA copy of a prepared context: direction 1 fills `dst_buf` from `src_buf`.
static bool ctx_dma_copy(BandcheckDeviceToDeviceContext* ctx) {
  // Only direction 1 copies src_buf into dst_buf. Any other value copies back, so direction 2
  // pulls here although the kernel exec pushes. The size comes from size_kb, not from count.
  const bool push = DmaCopier::pushes_in(static_cast<int>(ctx->direction));
  return ok(hxMemcpyAsync(push ? ctx->dst_buf : ctx->src_buf, push ? ctx->src_buf : ctx->dst_buf,
                          bytes_of(ctx->size_kb), hxMemcpyDeviceToDevice, static_cast<hxStream_t>(ctx->stream)));
}

// `reps` rounds of one copy per context (`copy` issues it on the context's
// source device), then a wait for every context's stream; again while endless.
static int multi_exec(BandcheckDeviceToDeviceContext* ctxs, uint32_t n, bool endless, uint32_t reps,
                      bool (*copy)(BandcheckDeviceToDeviceContext*)) {
  // A null array gives -2, even when n is 0.
  if (!ctxs) return kStatusNullRecord;
  do {
    // Copies are issued round-robin over the contexts, each from its own source device, so the
    // devices work at once. The waits come only after every copy has been issued.
    for (uint32_t r = 0; r < reps; ++r)
      for (uint32_t i = 0; i < n; ++i)
        if (!use_device(ctxs[i].src) || !copy(&ctxs[i])) return drain_contexts(ctxs, n);
    for (uint32_t i = 0; i < n; ++i)
      if (!use_device(ctxs[i].src) || !ok(hxStreamSynchronize(static_cast<hxStream_t>(ctxs[i].stream))))
        return drain_contexts(ctxs, n);
  } while (endless);
  return 0;
}

BANDCHECK_API int BandcheckMultiDevicesKernelExec(BandcheckDeviceToDeviceContext* ctxs, uint32_t n, bool endless,
                                                  uint32_t reps) {
  return guarded(kStatusRuntime, [&]() -> int { return multi_exec(ctxs, n, endless, reps, ctx_launch); });
}

BANDCHECK_API int BandcheckMultiDevicesSdmaExec(BandcheckDeviceToDeviceContext* ctxs, uint32_t n, bool endless,
                                                uint32_t reps) {
  return guarded(kStatusRuntime, [&]() -> int { return multi_exec(ctxs, n, endless, reps, ctx_dma_copy); });
}

}  // extern "C"
