// The runtime's kernel part: the registries of kernel bundles, host stubs and
// modules loaded from memory, and kernel launches queued on a stream.
#include "module_image.h"
#include "runtime_internal.h"

using hxrt::fail;
using hxrt::rt;
using hxrt::valid_descriptor;

namespace hxrt {

// ---- the kernel registries ---------------------------------------------------------------

void** Modules::register_bundle(std::unique_ptr<FatBin> fb) {
  // The handle is a heap cell holding the bundle's address, and the cell's own address is the key.
  // It is made before locking, so a failed map insert frees both it and the bundle.
  // unregister_bundle deletes the released cell.
  auto handle = std::make_unique<void*>(fb.get());
  std::lock_guard<std::mutex> lk(mu_);
  bundles_[handle.get()] = std::move(fb);
  return handle.release();
}

void Modules::register_function(void** handle, const void* stub, const char* name) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = bundles_.find(handle);
  // A bundle registered without a valid binary still has a handle, but none of its functions can
  // be registered.
  if (it == bundles_.end() || !it->second->bin || !stub || !name) {
    std::fprintf(stderr, "hxruntime: __hxRegisterFunction: bad bundle or name\n");
    return;
  }
  const hxFatBinary* bin = it->second->bin;
  // The first valid descriptor with a matching name wins. operator[] overwrites an earlier entry
  // for the same stub, which then points at this bundle.
  for (uint32_t i = 0; i < bin->count; ++i) {
    const hxKernelDescriptor* d = bin->kernels[i];
    if (valid_descriptor(d) && std::strcmp(d->name, name) == 0) {
      stubs_[stub] = Registered{d, it->second.get()};
      it->second->stubs.push_back(stub);
      return;
    }
  }
  std::fprintf(stderr, "hxruntime: __hxRegisterFunction: no kernel named %s in the bundle\n", name);
}

void Modules::register_var(void** handle, const void* var) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = bundles_.find(handle);
  if (it != bundles_.end()) it->second->vars.push_back(var);
}

void Modules::unregister_bundle(void** handle) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = bundles_.find(handle);
  if (it == bundles_.end()) return;
  for (const void* stub : it->second->stubs) {
    auto s = stubs_.find(stub);
    // A stub is erased only if it still belongs to this bundle, since a later bundle may have
    // registered the same stub.
    if (s != stubs_.end() && s->second.bundle == it->second.get()) stubs_.erase(s);
  }
  bundles_.erase(it);
  delete handle;
}

hxError_t Modules::find_stub(const void* stub, const hxKernelDescriptor*& desc, std::string& arch) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = stubs_.find(stub);
  if (it == stubs_.end()) return hxErrorInvalidDeviceFunction;
  desc = it->second.desc;
  arch = it->second.bundle->arch;
  return hxSuccess;
}

hxModule_t Modules::add_module(std::unique_ptr<Module> m) {
  std::lock_guard<std::mutex> lk(mu_);
  // The module object's own address serves as the opaque handle.
  auto* handle = reinterpret_cast<hxModule_t>(m.get());
  modules_[m.get()] = std::move(m);
  return handle;
}

hxError_t Modules::remove_module(hxModule_t h, std::unique_ptr<Module>& out) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = modules_.find(reinterpret_cast<Module*>(h));
  if (it == modules_.end()) return hxErrorInvalidResourceHandle;
  out = std::move(it->second);
  modules_.erase(it);
  // Dropping the functions from the lookup set makes stale hxFunction_t handles fail in
  // find_function. The Module handed out keeps the Function objects alive until the caller drops
  // it.
  for (auto& [name, f] : out->functions) functions_.erase(f.get());
  return hxSuccess;
}

hxError_t Modules::get_function(hxModule_t h, const char* name, hxFunction_t& out) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = modules_.find(reinterpret_cast<Module*>(h));
  if (it == modules_.end()) return hxErrorInvalidResourceHandle;
  Module& m = *it->second;
  auto f = m.functions.find(name);
  if (f == m.functions.end()) {
    // The first lookup of a name goes through dlsym; later lookups hit the per-module cache.
    const auto* d = static_cast<const hxKernelDescriptor*>(dlsym(m.dl, name));
    if (!d) return hxErrorNotFound;
    // dlsym also finds the module's dependencies (the C library, ...) and any
    // other symbol: only a data object of the module itself, large enough to
    // hold a descriptor, is read as one.
    Dl_info info{};
    void* sym_entry = nullptr;
    void* found = nullptr;
    struct link_map* own = nullptr;
    // The symbol must resolve to an ELF symbol entry whose link map is the module's own, not one
    // of its dependencies'.
    if (dlinfo(m.dl, RTLD_DI_LINKMAP, &own) != 0 || !dladdr1(d, &info, &sym_entry, RTLD_DL_SYMENT) || !sym_entry ||
        !dladdr1(d, &info, &found, RTLD_DL_LINKMAP) || found != own)
      return hxErrorNotFound;
    const auto* sym = static_cast<const ElfW(Sym)*>(sym_entry);
    // A symbol found in the module that is not a data object big enough for a valid descriptor is
    // an image error, not a missing name.
    if (ELF64_ST_TYPE(sym->st_info) != STT_OBJECT || sym->st_size < sizeof(hxKernelDescriptor) || !valid_descriptor(d))
      return hxErrorInvalidImage;
    auto fn = std::make_unique<Function>();
    fn->desc = d;
    fn->module = &m;
    Function* raw = fn.get();
    f = m.functions.emplace(name, std::move(fn)).first;
    try {
      functions_.insert(raw);
    } catch (const std::bad_alloc&) {
      // If the lookup set cannot take the entry, the cache entry is removed too, so a Function
      // never sits in only one of the two tables.
      m.functions.erase(f);  // both tables, or neither
      throw;
    }
  }
  out = reinterpret_cast<hxFunction_t>(f->second.get());
  return hxSuccess;
}

hxError_t Modules::find_function(hxFunction_t h, const hxKernelDescriptor*& desc, std::string& arch) {
  std::lock_guard<std::mutex> lk(mu_);
  auto* f = reinterpret_cast<Function*>(h);
  // The handle is checked against the live set before it is dereferenced, so a handle from an
  // unloaded module is refused.
  if (!functions_.count(f)) return hxErrorInvalidResourceHandle;
  desc = f->desc;
  arch = f->module->arch;
  return hxSuccess;
}

// ---- launch --------------------------------------------------------------------------------

hxError_t Runtime::launch(const hxKernelDescriptor* desc, const std::string& arch, dim3 grid, dim3 block, size_t shared,
                          hxStream_t h, void** args) {
  const uint64_t threads = uint64_t(block.x) * block.y * block.z;
  // Block size, shared bytes and grid y and z are bounded here; grid x is not.
  if (threads > HX_MAX_BLOCK_THREADS || shared > HX_MAX_SHARED_BYTES || grid.y > HX_MAX_GRID_YZ ||
      grid.z > HX_MAX_GRID_YZ)
    return hxErrorInvalidConfiguration;
  if (desc->argCount > HX_MAX_KERNEL_ARGS) return hxErrorInvalidDeviceFunction;
  if (desc->argCount > 0 && !args) return hxErrorInvalidValue;
  for (uint32_t i = 0; i < desc->argCount; ++i)
    if (!args[i]) return hxErrorInvalidValue;
  std::shared_ptr<Stream> s;
  if (hxError_t e = resolve(h, s)) return e;
  {
    auto t = config.topology();
    // An empty architecture string runs on any device; otherwise it must equal the architecture of
    // the stream's device.
    if (!arch.empty() && t->arch[s->device] != arch) return hxErrorInvalidDeviceFunction;
  }
  auto l = std::make_shared<Launch>();
  l->desc = desc;
  l->grid = grid;
  l->block = block;
  l->shared = shared;
  l->device = s->device;
  l->threads = static_cast<uint32_t>(threads);
  l->total = uint64_t(grid.x) * grid.y * grid.z;
  // A block with zero threads runs no blocks at all; the task then just returns success.
  if (threads == 0) l->total = 0;
  // About eight runs per thread: few enough to keep the counters cold,
  // enough to even out blocks of unequal cost.
  l->chunk = std::max<uint64_t>(1, l->total / ((pool.size() + 1) * 8));
  // Capture the argument values now: callers pass pointers to their locals.
  std::vector<size_t> offsets(desc->argCount);
  size_t size = 0;
  for (uint32_t i = 0; i < desc->argCount; ++i) {
    offsets[i] = size;
    // Each argument is padded to 16 bytes. Sizes 4 and 12 give offsets 0 and 16 and 32 bytes in
    // total.
    size += (static_cast<size_t>(desc->argSizes[i]) + 15) / 16 * 16;
  }
  // Storage is never left empty, even for kernels with no arguments.
  l->storage.resize(size ? size : 1);
  // The extra trailing slot leaves argv null-terminated.
  l->argv.resize(desc->argCount + 1, nullptr);
  for (uint32_t i = 0; i < desc->argCount; ++i) {
    std::memcpy(l->storage.data() + offsets[i], args[i], desc->argSizes[i]);
    l->argv[i] = l->storage.data() + offsets[i];
  }
  Task task;
  if (trace.on()) {
    task.traced = true;
    task.rec = record("kernel", -1, 0);
    task.rec.grid = grid;
    task.rec.block = block;
    task.rec.shared_bytes = shared;
    try {
      task.rec.kernel = desc->name ? desc->name : "";
    } catch (const std::bad_alloc&) {
      // Only the kernel name is lost on this failure; the record is kept and the launch is still
      // queued.
      trace.out_of_memory();
    }
  }
  task.fn = [this, l]() -> int {
    // Injected kernel faults fail the task before any block runs.
    if (int code = faults.on_kernel()) return code;
    if (l->total == 0) return 0;
    // A single block runs on the stream worker alone. Larger launches are shared with the pool,
    // whose threads take chunks through the same counter.
    if (l->total > 1) pool.submit(l);
    run_blocks(*l);
    if (l->total > 1) {
      std::unique_lock<std::mutex> lk(l->mu);
      // run_blocks returns once no chunk is left to take, but pool threads may still be running
      // theirs. This wait on finished covers their last block before the pool's entry is retired.
      l->cv.wait(lk, [&] { return l->finished; });
      lk.unlock();
      pool.retire(l);
    }
    // This is the first code stored by launch_fail, whose compare-exchange from 0 keeps only the
    // earliest, or 0 if none was stored.
    return l->error.load();
  };
  return streams.enqueue(*s, std::move(task));
}

}  // namespace hxrt

extern "C" {

// ---- kernel launch by stub -----------------------------------------------------------

hxError_t __hxPushCallConfiguration(dim3 grid, dim3 block, size_t sharedBytes, hxStream_t stream) {
  return hxrt::entry("__hxPushCallConfiguration", [&] {
    // Stubs pop what they push: a deeper stack is one no launch would take.
    if (hxrt::t_configCount == hxrt::kMaxCallConfigs) return fail(hxErrorMemoryAllocation);
    hxrt::t_configs[hxrt::t_configCount++] = {grid, block, sharedBytes, stream};
    return hxSuccess;
  });
}

hxError_t __hxPopCallConfiguration(dim3* grid, dim3* block, size_t* sharedBytes, hxStream_t* stream) {
  return hxrt::entry("__hxPopCallConfiguration", [&] {
    if (!grid || !block || !sharedBytes || !stream) return fail(hxErrorInvalidValue);
    // A pop with nothing pushed fails with hxErrorInvalidConfiguration.
    if (hxrt::t_configCount == 0) return fail(hxErrorInvalidConfiguration);
    // Pops are last in, first out, so nested push/pop pairs match.
    const hxrt::CallConfig c = hxrt::t_configs[--hxrt::t_configCount];
    *grid = c.grid;
    *block = c.block;
    *sharedBytes = c.shared;
    *stream = c.stream;
    return hxSuccess;
  });
}

hxError_t hxLaunchKernel(const void* stub, dim3 grid, dim3 block, void** args, size_t sharedBytes, hxStream_t stream) {
  return hxrt::entry("hxLaunchKernel", [&](hxrt::Runtime& R) {
    const hxKernelDescriptor* desc = nullptr;
    std::string arch;
    if (hxError_t e = R.modules.find_stub(stub, desc, arch)) return fail(e);
    return fail(R.launch(desc, arch, grid, block, sharedBytes, stream, args));
  });
}

}  // extern "C"

bool hxrt::valid_descriptor(const hxKernelDescriptor* d) {
  // A descriptor with arguments must carry an argSizes table; one with none may leave it null.
  return d && d->magic == HX_KERNEL_MAGIC && d->abiVersion == HX_KERNEL_ABI_VERSION && d->body && d->name &&
         d->argCount <= HX_MAX_KERNEL_ARGS && (d->argCount == 0 || d->argSizes);
}

extern "C" {

void** __hxRegisterFatBinary(const void* fatBinary) {
  return hxrt::registration("__hxRegisterFatBinary", [&]() -> void** {
    hxrt::Runtime& R = rt();
    auto fb = std::make_unique<hxrt::FatBin>();
    const auto* bin = static_cast<const hxFatBinary*>(fatBinary);
    // A mismatched bundle is still registered, with a null bin, so the compiler-emitted unregister
    // call finds its handle.
    if (bin && bin->magic == HX_FATBIN_MAGIC && bin->abiVersion == HX_KERNEL_ABI_VERSION) {
      fb->bin = bin;
      fb->arch = bin->arch ? bin->arch : "";
    } else {
      std::fprintf(stderr, "hxruntime: __hxRegisterFatBinary: not a kernel bundle\n");
    }
    return R.modules.register_bundle(std::move(fb));
  });
}

void __hxRegisterFunction(void** fatBinaryHandle, const char* hostFun, char* deviceFun, const char* deviceName, int,
                          void*, void*, dim3*, dim3*, int*) {
  hxrt::registration("__hxRegisterFunction", [&] {
    hxrt::Runtime& R = rt();
    // The device name is preferred; deviceFun is used only when it is null.
    const char* name = deviceName ? deviceName : deviceFun;
    R.modules.register_function(fatBinaryHandle, hostFun, name);
  });
}

void __hxRegisterVar(void** fatBinaryHandle, char* hostVar, char*, const char*, int, size_t, int, int) {
  hxrt::registration("__hxRegisterVar", [&] { rt().modules.register_var(fatBinaryHandle, hostVar); });
}

void __hxUnregisterFatBinary(void** fatBinaryHandle) {
  hxrt::registration("__hxUnregisterFatBinary", [&] {
    hxrt::Runtime& R = rt();
    // No kernel of the bundle may still be queued when its code goes away; the
    // streams keep their pending errors for their own next wait.
    if (!R.down.load()) R.streams.quiesce();
    R.modules.unregister_bundle(fatBinaryHandle);
  });
}

// ---- modules -----------------------------------------------------------------------------

hxError_t hxModuleLoadData(hxModule_t* module, const void* image) {
  return hxrt::entry("hxModuleLoadData", [&](hxrt::Runtime& R) {
    if (!module || !image) return fail(hxErrorInvalidValue);
    *module = nullptr;
    hxrt::ModuleImageHeader h;
    // The header is copied out so that an image at any alignment can be read.
    std::memcpy(&h, image, sizeof(h));
    if (std::memcmp(h.magic, hxrt::kImageMagic, sizeof(h.magic)) != 0 || h.version != hxrt::kImageVersion ||
        h.headerBytes != sizeof(h) || h.payloadBytes == 0 || h.payloadBytes > hxrt::kImageMaxPayload ||
        std::memchr(h.arch, 0, sizeof(h.arch)) == nullptr)
      return fail(hxErrorInvalidImage);
    const auto* payload = static_cast<const unsigned char*>(image) + sizeof(h);
    // The checksum is FNV-1a over the payload bytes only, not the header.
    if (hxrt::fnv1a64(payload, h.payloadBytes) != h.checksum) return fail(hxErrorInvalidImage);
    auto m = std::make_unique<hxrt::Module>();
    m->arch = h.arch;
    // The payload goes to an anonymous in-memory file and is loaded through its /proc path; once
    // dlopen has mapped it, the descriptor is closed.
    const int fd = memfd_create("hxmodule", MFD_CLOEXEC);
    if (fd < 0) return fail(hxErrorMemoryAllocation);
    size_t off = 0;
    // Partial writes are continued; a write of zero bytes or an error counts as out of memory.
    while (off < h.payloadBytes) {
      const ssize_t n = write(fd, payload + off, h.payloadBytes - off);
      if (n <= 0) {
        close(fd);
        return fail(hxErrorMemoryAllocation);
      }
      off += static_cast<size_t>(n);
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    void* dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    close(fd);
    if (!dl) return fail(hxErrorInvalidImage);
    m->dl = dl;
    try {
      *module = R.modules.add_module(std::move(m));
    } catch (const std::bad_alloc&) {
      // If the module table cannot take the entry, the library is unloaded before the error
      // propagates, so no handle refers to it.
      dlclose(dl);  // no room in the table: not loaded
      throw;
    }
    return hxSuccess;
  });
}

hxError_t hxModuleUnload(hxModule_t module) {
  return hxrt::entry("hxModuleUnload", [&](hxrt::Runtime& R) {
    std::unique_ptr<hxrt::Module> m;
    // Removing the module first blocks new lookups. Quiescing then lets queued kernels from its
    // code finish before dlclose, while m keeps its Function objects until this call returns.
    if (hxError_t e = R.modules.remove_module(module, m)) return fail(e);
    R.streams.quiesce();  // pending errors stay for the streams' own next wait
    dlclose(m->dl);
    return hxSuccess;
  });
}

hxError_t hxModuleGetFunction(hxFunction_t* function, hxModule_t module, const char* name) {
  return hxrt::entry("hxModuleGetFunction", [&](hxrt::Runtime& R) {
    if (!function || !name) return fail(hxErrorInvalidValue);
    return fail(R.modules.get_function(module, name, *function));
  });
}

hxError_t hxModuleLaunchKernel(hxFunction_t function, unsigned int gridX, unsigned int gridY, unsigned int gridZ,
                               unsigned int blockX, unsigned int blockY, unsigned int blockZ, unsigned int sharedBytes,
                               hxStream_t stream, void** args, void** extra) {
  return hxrt::entry("hxModuleLaunchKernel", [&](hxrt::Runtime& R) {
    // Kernels take arguments only through args; any extra block is refused.
    if (extra) return fail(hxErrorNotSupported);
    const hxKernelDescriptor* desc = nullptr;
    std::string arch;
    if (hxError_t e = R.modules.find_function(function, desc, arch)) return fail(e);
    return fail(
        R.launch(desc, arch, dim3(gridX, gridY, gridZ), dim3(blockX, blockY, blockZ), sharedBytes, stream, args));
  });
}

}  // extern "C"
