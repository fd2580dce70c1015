// Device, host and managed memory: the allocation table, accounting against
// each device's capacity, copies and memsets.
#include "runtime_internal.h"

namespace hxrt {

// Device and managed requests are first reserved against the device's capacity from the topology,
// then backed: from kMmapMin (1 MiB) up by an anonymous mapping rounded to whole pages, below that
// by aligned_alloc rounded to kSmallAlign. The block is then entered in the table under its
// address. Host requests are never counted, so their `dev` is not read. Each failure after the
// reservation gives it back, so `device_used_` only ever holds the bytes of live table entries.
hxError_t Memory::allocate(void** out, size_t bytes, Allocation::Type type, int dev) {
  if (!out) return hxErrorInvalidValue;
  *out = nullptr;
  // A zero-byte request succeeds with *out null, nothing counted and nothing entered in the table.
  if (bytes == 0) return hxSuccess;
  auto t = config_.topology();
  const bool counted = type != Allocation::Host;
  if (counted) {
    const uint64_t cap = t->memory[dev];
    // The reservation is lock-free: on a lost race, compare_exchange_weak reloads `used` and the
    // capacity check runs again against the new value.
    uint64_t used = device_used_[dev].load();
    do {
      // Testing `used > cap - bytes` after `bytes > cap` keeps the sum from overflowing. With cap
      // 16 GiB and used 15 GiB, a 2 GiB request gives 15 > 14 and is refused.
      if (bytes > cap || used > cap - bytes) return hxErrorMemoryAllocation;
    } while (!device_used_[dev].compare_exchange_weak(used, used + bytes));
  }
  Allocation a;
  a.type = type;
  a.device = dev;
  a.bytes = bytes;
  void* p = nullptr;
  if (bytes >= kMmapMin) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: 1,048,577 bytes with 4096-byte pages is 257 pages, or 1,052,672
    // bytes.
    const size_t len = (bytes + page - 1) / page * page;
    const uint64_t lazy = config_.lazy_threshold();
    // Memory is backed up front, as a card's is: a buffer nobody wrote
    // would otherwise read the kernel's shared zero page and make copies
    // look faster than memory is. Only lazy allocations are left unbacked,
    // and the user is told what that does to rates.
    const bool lazily = lazy && bytes >= lazy;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    flags |= lazily ? MAP_NORESERVE : MAP_POPULATE;
    p = mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, -1, 0);
    // Only a mapping that succeeded leads to the notice, and note_lazy prints it only once.
    if (lazily && p != MAP_FAILED) note_lazy(lazy);
    if (p == MAP_FAILED) p = nullptr;
    // The mapped length is kept apart from `bytes`, so release unmaps the whole rounded length
    // while the accounting takes back only what was counted.
    a.mapped = len;
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment, so 1000 bytes becomes 1024.
    p = std::aligned_alloc(kSmallAlign, (bytes + kSmallAlign - 1) / kSmallAlign * kSmallAlign);
  }
  if (!p) {
    // Returns the reservation made above, because nothing was backed.
    if (counted) device_used_[dev].fetch_sub(bytes);
    return hxErrorMemoryAllocation;
  }
  // Entering the table is the last step that can fail, so the pointer is handed out only once
  // release and find_allocation can see it.
  try {
    std::lock_guard<std::mutex> lk(mu_);
    allocs_[reinterpret_cast<uintptr_t>(p)] = a;
  } catch (const std::bad_alloc&) {  // no room in the table: the allocation is given back
    if (a.mapped)
      munmap(p, a.mapped);
    else
      std::free(p);
    if (counted) device_used_[dev].fetch_sub(bytes);
    return hxErrorMemoryAllocation;
  }
  *out = p;
  return hxSuccess;
}

void Memory::note_lazy(uint64_t threshold) {
  // The exchange lets only the first caller in the process print.
  if (lazy_noted_.exchange(true)) return;
  // The threshold as the settings write it, when it is a whole unit.
  char size[32];
  const char* unit = "";
  uint64_t v = threshold;
  // Divides by 1024 for as long as it goes evenly, keeping the last unit reached: 268435456 gives
  // 256M, 3221225472 gives 3G, and 1500 stays 1500.
  for (const char* u : {"K", "M", "G", "T"}) {
    if (v % 1024 != 0) break;
    v /= 1024;
    unit = u;
  }
  std::snprintf(size, sizeof size, "%llu%s", static_cast<unsigned long long>(v), unit);
  std::fprintf(stderr,
               "hxruntime: allocations of %s and more are backed lazily (HX_LAZY_ALLOC or the topology's lazy "
               "line): their pages nobody wrote read as zeros without touching memory, so copy and kernel rates "
               "on them are not memory rates\n",
               size);
}

// upper_bound finds the first base above the address, so the entry before it has the largest base
// at or below it. The address belongs to that entry only when its offset is under the requested
// `bytes`. With base 0x1000 and 0x100 bytes, 0x10ff is inside and 0x1100 is not, even when the
// mapping's padding covers it.
bool Memory::find_allocation(const void* p, uintptr_t& base, Allocation& out) {
  const auto addr = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> lk(mu_);
  auto it = allocs_.upper_bound(addr);
  if (it == allocs_.begin()) return false;
  --it;
  if (addr - it->first >= it->second.bytes) return false;
  base = it->first;
  out = it->second;
  return true;
}

hxError_t Memory::release(void* p, bool host) {
  if (!p) return hxSuccess;
  // Waits before the lookup so that no queued copy or memset still uses the block once it is
  // unmapped or freed.
  streams_.quiesce();  // allocates nothing: freeing works when memory is short
  Allocation a;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = allocs_.find(reinterpret_cast<uintptr_t>(p));
    // Only a base address matches, not a pointer inside a block. The kind must agree with the
    // call: hxFree on pinned host memory, or hxFreeHost on device memory, answers
    // hxErrorInvalidValue.
    if (it == allocs_.end() || (it->second.type == Allocation::Host) != host) return hxErrorInvalidValue;
    a = it->second;
    // The entry is erased under the lock before the memory goes back, so a second release of the
    // same pointer finds nothing.
    allocs_.erase(it);
  }
  if (a.mapped)
    munmap(p, a.mapped);
  else
    std::free(p);
  if (a.type != Allocation::Host) device_used_[a.device].fetch_sub(a.bytes);
  return hxSuccess;
}

namespace {

// Copy with the corruption fault applied to the destination.
int do_copy(Runtime& R, void* dst, const void* src, size_t bytes) {
  if (bytes == 0) return 0;
  const auto d0 = reinterpret_cast<uintptr_t>(dst), s0 = reinterpret_cast<uintptr_t>(src);
  // memcpy is used only when the two ranges are disjoint; any overlap goes through memmove.
  if (d0 + bytes <= s0 || s0 + bytes <= d0)
    std::memcpy(dst, src, bytes);
  else
    std::memmove(dst, src, bytes);
  size_t word = 0;
  // When the fault fires, the 32-bit word at index `word` of the destination is inverted. A copy
  // under 4 bytes has its first byte inverted instead.
  if (R.faults.on_copy(bytes, word)) {
    auto* d = static_cast<unsigned char*>(dst);
    if (bytes >= 4) {
      uint32_t v;
      // Going through memcpy reads and writes the word whatever the destination's alignment.
      std::memcpy(&v, d + word * 4, 4);
      v = ~v;
      std::memcpy(d + word * 4, &v, 4);
    } else {
      d[0] = static_cast<unsigned char>(~d[0]);
    }
  }
  return 0;
}

Task copy_task(Runtime& R, void* dst, const void* src, size_t bytes, int kind) {
  Task t;
  // Only the pointers are captured, not the data, so the buffers must stay valid until the stream
  // runs the task. The runtime is captured by reference because it is never destroyed.
  t.fn = [&R, dst, src, bytes]() { return do_copy(R, dst, src, bytes); };
  if (R.trace.on()) {
    t.traced = true;
    t.rec = record("memcpy", -1, bytes, kind);
  }
  return t;
}

Task memset_task(Runtime& R, void* p, int value, size_t bytes) {
  Task t;
  t.fn = [p, value, bytes]() {
    // A zero-byte memset does nothing, so a null pointer passed with it is never touched.
    if (bytes) std::memset(p, value, bytes);
    return 0;
  };
  if (R.trace.on()) {
    t.traced = true;
    t.rec = record("memset", -1, bytes);
  }
  return t;
}

// Where a pointer of a copy lies: in a device (or managed) allocation, in a
// host allocation, or in memory the runtime does not know (plain host memory).
enum class Side { Device, Managed, Host, Unknown };

// Checks that [p, p + bytes) stays inside the allocation holding p.
hxError_t check_range(Runtime& R, const void* p, size_t bytes, Side& side) {
  Allocation a;
  uintptr_t base = 0;
  // Memory the runtime did not allocate gets no bounds check and can stand at either end of a
  // copy.
  if (!R.memory.find_allocation(p, base, a)) {
    side = Side::Unknown;
    return hxSuccess;
  }
  side = a.type == Allocation::Device ? Side::Device : a.type == Allocation::Managed ? Side::Managed : Side::Host;
  const uintptr_t off = reinterpret_cast<uintptr_t>(p) - base;
  // find_allocation guarantees off < a.bytes, so the subtraction cannot wrap. In a 4096-byte block
  // at offset 4000, 96 bytes fit and 97 are refused.
  return bytes <= a.bytes - off ? hxSuccess : hxErrorInvalidValue;
}

// A copy must stay inside the allocations it touches, and the runtime's own
// allocations must agree with its kind: pinned host memory is no device end,
// device memory no host end. Memory the runtime did not allocate may stand at
// either end (host and device share memory in this stand-in, and callers rely
// on it).
hxError_t check_copy(Runtime& R, void* dst, const void* src, size_t bytes, int kind) {
  if (kind < hxMemcpyHostToHost || kind > hxMemcpyDefault) return hxErrorInvalidMemcpyDirection;
  // Null pointers are refused only when bytes are to move. A zero-byte copy succeeds even with
  // nulls and skips the range checks.
  if (bytes && (!dst || !src)) return hxErrorInvalidValue;
  if (bytes == 0) return hxSuccess;
  Side d, s;
  if (hxError_t e = check_range(R, dst, bytes, d)) return e;
  if (hxError_t e = check_range(R, src, bytes, s)) return e;
  // Managed and unknown memory count as both ends. A host allocation is only a host end and a
  // device allocation only a device end.
  auto device_end = [](Side x) { return x != Side::Host; };
  auto host_end = [](Side x) { return x != Side::Device; };
  bool ok = true;
  switch (kind) {
    case hxMemcpyHostToHost:
      ok = host_end(d) && host_end(s);
      break;
    case hxMemcpyHostToDevice:
      ok = device_end(d) && host_end(s);
      break;
    case hxMemcpyDeviceToHost:
      ok = host_end(d) && device_end(s);
      break;
    case hxMemcpyDeviceToDevice:
      ok = device_end(d) && device_end(s);
      break;
    // hxMemcpyDefault accepts any pair of sides.
    default:
      break;
  }
  return ok ? hxSuccess : hxErrorInvalidMemcpyDirection;
}

// A memset stays inside the allocation it starts in.
hxError_t check_set(Runtime& R, const void* p, size_t bytes) {
  if (bytes && !p) return hxErrorInvalidValue;
  Side side;
  return bytes ? check_range(R, p, bytes, side) : hxSuccess;
}

}  // namespace
}  // namespace hxrt

using hxrt::fail;
using hxrt::rt;

extern "C" {

// ---- memory ------------------------------------------------------------------------

static hxError_t device_alloc(hxrt::GatedCall call, void** ptr, size_t bytes, hxrt::Allocation::Type type) {
  // The device comes from the calling thread. Its error is returned before anything is counted.
  return hxrt::entry(call, [&](hxrt::Runtime& R, hxrt::CallTrace& call_trace_) {
    int dev = 0;
    if (hxError_t e = R.config.current_device(dev)) return fail(e);
    // The size is noted before the allocation, so the trace shows it even when the allocation
    // fails.
    call_trace_.bytes(bytes);
    return fail(R.memory.allocate(ptr, bytes, type, dev));
  });
}

hxError_t hxMalloc(void** ptr, size_t bytes) { return device_alloc("hxMalloc", ptr, bytes, hxrt::Allocation::Device); }

hxError_t hxExtMallocWithFlags(void** ptr, size_t bytes, unsigned int flags) {
  // Flags outside the two known bits are refused through entry, so the gate and the trace still
  // see the call.
  if (flags & ~static_cast<unsigned>(hxExtMallocUncached | hxExtMallocPeerWritable)) {
    return hxrt::entry("hxExtMallocWithFlags", [&] { return fail(hxErrorInvalidValue); });
  }
  return device_alloc("hxExtMallocWithFlags", ptr, bytes, hxrt::Allocation::Device);
}

hxError_t hxMallocManaged(void** ptr, size_t bytes, unsigned int flags) {
  // Only the flag values 1 and 2 are accepted.
  if (flags != 1 && flags != 2) {
    return hxrt::entry("hxMallocManaged", [&] { return fail(hxErrorInvalidValue); });
  }
  return device_alloc("hxMallocManaged", ptr, bytes, hxrt::Allocation::Managed);
}

hxError_t hxMallocPitch(void** ptr, size_t* pitch, size_t width, size_t height) {
  if (!pitch) {
    return hxrt::entry("hxMallocPitch", [&] { return fail(hxErrorInvalidValue); });
  }
  // Rounds the row up to kPitchAlign: a width of 1000 gives a pitch of 1024.
  const size_t p = (width + hxrt::kPitchAlign - 1) / hxrt::kPitchAlign * hxrt::kPitchAlign;
  // `p < width` catches a wrap when width is near SIZE_MAX, and the division catches an
  // overflowing pitch times height. A height of 0 allocates nothing, succeeds with a null pointer
  // and still sets the pitch.
  if (p < width || (height && p > SIZE_MAX / height)) {
    return hxrt::entry("hxMallocPitch", [&] { return fail(hxErrorMemoryAllocation); });
  }
  const hxError_t e = device_alloc("hxMallocPitch", ptr, p * height, hxrt::Allocation::Device);
  // The pitch is written only when the allocation succeeded.
  if (e == hxSuccess) *pitch = p;
  return e;
}

hxError_t hxFree(void* ptr) {
  return hxrt::entry("hxFree", [&](hxrt::Runtime& R) { return fail(R.memory.release(ptr, false)); });
}

hxError_t hxMallocHost(void** ptr, size_t bytes, unsigned int flags) {
  return hxrt::entry("hxMallocHost", [&](hxrt::Runtime& R, hxrt::CallTrace& call_trace_) {
    call_trace_.device(-1);
    call_trace_.bytes(bytes);
    // The flag check comes after the trace fields are set, so a refused call is still recorded
    // with its size.
    if (flags > 0xf) return fail(hxErrorInvalidValue);
    // Host memory is not counted against any device, so device 0 here is never read.
    return fail(R.memory.allocate(ptr, bytes, hxrt::Allocation::Host, 0));
  });
}

hxError_t hxFreeHost(void* ptr) {
  return hxrt::entry("hxFreeHost", [&](hxrt::Runtime& R, hxrt::CallTrace& call_trace_) {
    call_trace_.device(-1);
    return fail(R.memory.release(ptr, true));
  });
}

hxError_t hxMemcpy(void* dst, const void* src, size_t bytes, hxMemcpyKind kind) {
  return hxrt::entry("hxMemcpy", [&](hxrt::Runtime& R, hxrt::CallTrace& call_trace_) {
    call_trace_.bytes(bytes, kind);
    // Both ranges and the kind are checked before a stream is looked up. A bad copy therefore
    // fails without waiting for any queued work.
    if (hxError_t e = hxrt::check_copy(R, dst, src, bytes, kind)) return fail(e);
    std::shared_ptr<hxrt::Stream> s;
    if (hxError_t e = R.resolve(nullptr, s)) return fail(e);
    // run_sync orders the copy behind work already queued on the current device's default stream
    // and returns the copy's status.
    return fail(static_cast<hxError_t>(R.streams.run_sync(*s, hxrt::copy_task(R, dst, src, bytes, kind))));
  });
}

hxError_t hxMemcpyAsync(void* dst, const void* src, size_t bytes, hxMemcpyKind kind, hxStream_t stream) {
  return hxrt::entry("hxMemcpyAsync", [&](hxrt::Runtime& R, hxrt::CallTrace& call_trace_) {
    call_trace_.bytes(bytes, kind);
    if (hxError_t e = hxrt::check_copy(R, dst, src, bytes, kind)) return fail(e);
    std::shared_ptr<hxrt::Stream> s;
    if (hxError_t e = R.resolve(stream, s)) return fail(e);
    // The call returns once the copy is queued, and the buffers must stay valid until it runs.
    return fail(R.streams.enqueue(*s, hxrt::copy_task(R, dst, src, bytes, kind)));
  });
}

hxError_t hxMemset(void* ptr, int value, size_t bytes) {
  return hxrt::entry("hxMemset", [&](hxrt::Runtime& R, hxrt::CallTrace& call_trace_) {
    call_trace_.bytes(bytes);
    if (hxError_t e = hxrt::check_set(R, ptr, bytes)) return fail(e);
    std::shared_ptr<hxrt::Stream> s;
    if (hxError_t e = R.resolve(nullptr, s)) return fail(e);
    // Runs behind queued work on the default stream and waits for it, as hxMemcpy does.
    return fail(static_cast<hxError_t>(R.streams.run_sync(*s, hxrt::memset_task(R, ptr, value, bytes))));
  });
}

hxError_t hxMemsetAsync(void* ptr, int value, size_t bytes, hxStream_t stream) {
  return hxrt::entry("hxMemsetAsync", [&](hxrt::Runtime& R, hxrt::CallTrace& call_trace_) {
    call_trace_.bytes(bytes);
    if (hxError_t e = hxrt::check_set(R, ptr, bytes)) return fail(e);
    std::shared_ptr<hxrt::Stream> s;
    if (hxError_t e = R.resolve(stream, s)) return fail(e);
    // Returns once the memset is queued. A stream that has already stopped refuses the task.
    return fail(R.streams.enqueue(*s, hxrt::memset_task(R, ptr, value, bytes)));
  });
}

}  // extern "C"
