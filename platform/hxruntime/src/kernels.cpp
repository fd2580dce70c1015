// Kernel launch by registered host stub, and code modules loaded from memory.
#include "module_image.h"
#include "runtime_internal.h"

using hxrt::fail;
using hxrt::rt;
using hxrt::valid_descriptor;

extern "C" {

// ---- kernel launch by stub -----------------------------------------------------------

hxError_t __hxPushCallConfiguration(dim3 grid, dim3 block, size_t sharedBytes, hxStream_t stream) {
  HX_GATE("__hxPushCallConfiguration");
  hxrt::t_configs.push_back({grid, block, sharedBytes, stream});
  return hxSuccess;
}

hxError_t __hxPopCallConfiguration(dim3* grid, dim3* block, size_t* sharedBytes, hxStream_t* stream) {
  HX_GATE("__hxPopCallConfiguration");
  if (!grid || !block || !sharedBytes || !stream) return fail(hxErrorInvalidValue);
  if (hxrt::t_configs.empty()) return fail(hxErrorInvalidConfiguration);
  const hxrt::CallConfig c = hxrt::t_configs.back();
  hxrt::t_configs.pop_back();
  *grid = c.grid;
  *block = c.block;
  *sharedBytes = c.shared;
  *stream = c.stream;
  return hxSuccess;
}

hxError_t hxLaunchKernel(const void* stub, dim3 grid, dim3 block, void** args, size_t sharedBytes, hxStream_t stream) {
  HX_GATE("hxLaunchKernel");
  const hxKernelDescriptor* desc = nullptr;
  std::string arch;
  {
    std::lock_guard<std::mutex> lk(R.mu);
    auto it = R.stubs.find(stub);
    if (it == R.stubs.end()) return fail(hxErrorInvalidDeviceFunction);
    desc = it->second.desc;
    arch = it->second.bundle->arch;
  }
  return fail(R.launch(desc, arch, grid, block, sharedBytes, stream, args));
}

}  // extern "C"

bool hxrt::valid_descriptor(const hxKernelDescriptor* d) {
  return d && d->magic == HX_KERNEL_MAGIC && d->abiVersion == HX_KERNEL_ABI_VERSION && d->body && d->name &&
         d->argCount <= HX_MAX_KERNEL_ARGS && (d->argCount == 0 || d->argSizes);
}

extern "C" {

void** __hxRegisterFatBinary(const void* fatBinary) {
  hxrt::Runtime& R = rt();
  auto fb = std::make_unique<hxrt::FatBin>();
  const auto* bin = static_cast<const hxFatBinary*>(fatBinary);
  if (bin && bin->magic == HX_FATBIN_MAGIC && bin->abiVersion == HX_KERNEL_ABI_VERSION) {
    fb->bin = bin;
    fb->arch = bin->arch ? bin->arch : "";
  } else {
    std::fprintf(stderr, "hxruntime: __hxRegisterFatBinary: not a kernel bundle\n");
  }
  void** handle = new void*(fb.get());
  std::lock_guard<std::mutex> lk(R.mu);
  R.bundles[handle] = std::move(fb);
  return handle;
}

void __hxRegisterFunction(void** fatBinaryHandle, const char* hostFun, char* deviceFun, const char* deviceName, int,
                          void*, void*, dim3*, dim3*, int*) {
  hxrt::Runtime& R = rt();
  const char* name = deviceName ? deviceName : deviceFun;
  std::lock_guard<std::mutex> lk(R.mu);
  auto it = R.bundles.find(fatBinaryHandle);
  if (it == R.bundles.end() || !it->second->bin || !hostFun || !name) {
    std::fprintf(stderr, "hxruntime: __hxRegisterFunction: bad bundle or name\n");
    return;
  }
  const hxFatBinary* bin = it->second->bin;
  for (uint32_t i = 0; i < bin->count; ++i) {
    const hxKernelDescriptor* d = bin->kernels[i];
    if (valid_descriptor(d) && std::strcmp(d->name, name) == 0) {
      R.stubs[hostFun] = hxrt::Registered{d, it->second.get()};
      it->second->stubs.push_back(hostFun);
      return;
    }
  }
  std::fprintf(stderr, "hxruntime: __hxRegisterFunction: no kernel named %s in the bundle\n", name);
}

void __hxRegisterVar(void** fatBinaryHandle, char* hostVar, char*, const char*, int, size_t, int, int) {
  hxrt::Runtime& R = rt();
  std::lock_guard<std::mutex> lk(R.mu);
  auto it = R.bundles.find(fatBinaryHandle);
  if (it != R.bundles.end()) it->second->vars.push_back(hostVar);
}

void __hxUnregisterFatBinary(void** fatBinaryHandle) {
  hxrt::Runtime& R = rt();
  // No kernel of the bundle may still be queued when its code goes away; the
  // streams keep their pending errors for their own next wait.
  if (!R.down.load()) R.quiesce();
  std::lock_guard<std::mutex> lk(R.mu);
  auto it = R.bundles.find(fatBinaryHandle);
  if (it == R.bundles.end()) return;
  for (const void* stub : it->second->stubs) {
    auto s = R.stubs.find(stub);
    if (s != R.stubs.end() && s->second.bundle == it->second.get()) R.stubs.erase(s);
  }
  R.bundles.erase(it);
  delete fatBinaryHandle;
}

// ---- modules -----------------------------------------------------------------------------

hxError_t hxModuleLoadData(hxModule_t* module, const void* image) {
  HX_GATE("hxModuleLoadData");
  if (!module || !image) return fail(hxErrorInvalidValue);
  *module = nullptr;
  hxrt::ModuleImageHeader h;
  std::memcpy(&h, image, sizeof(h));
  if (std::memcmp(h.magic, hxrt::kImageMagic, sizeof(h.magic)) != 0 || h.version != hxrt::kImageVersion ||
      h.headerBytes != sizeof(h) || h.payloadBytes == 0 || h.payloadBytes > hxrt::kImageMaxPayload ||
      std::memchr(h.arch, 0, sizeof(h.arch)) == nullptr)
    return fail(hxErrorInvalidImage);
  const auto* payload = static_cast<const unsigned char*>(image) + sizeof(h);
  if (hxrt::fnv1a64(payload, h.payloadBytes) != h.checksum) return fail(hxErrorInvalidImage);
  const int fd = memfd_create("hxmodule", MFD_CLOEXEC);
  if (fd < 0) return fail(hxErrorMemoryAllocation);
  size_t off = 0;
  while (off < h.payloadBytes) {
    const ssize_t n = write(fd, payload + off, h.payloadBytes - off);
    if (n <= 0) {
      close(fd);
      return fail(hxErrorMemoryAllocation);
    }
    off += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  close(fd);
  if (!dl) return fail(hxErrorInvalidImage);
  auto m = std::make_unique<hxrt::Module>();
  m->dl = dl;
  m->arch = h.arch;
  std::lock_guard<std::mutex> lk(R.mu);
  *module = reinterpret_cast<hxModule_t>(m.get());
  R.modules[m.get()] = std::move(m);
  return hxSuccess;
}

hxError_t hxModuleUnload(hxModule_t module) {
  HX_GATE("hxModuleUnload");
  std::unique_ptr<hxrt::Module> m;
  {
    std::lock_guard<std::mutex> lk(R.mu);
    auto it = R.modules.find(reinterpret_cast<hxrt::Module*>(module));
    if (it == R.modules.end()) return fail(hxErrorInvalidResourceHandle);
    m = std::move(it->second);
    R.modules.erase(it);
    for (auto& [name, f] : m->functions) R.functions.erase(f.get());
  }
  R.quiesce();  // pending errors stay for the streams' own next wait
  dlclose(m->dl);
  return hxSuccess;
}

hxError_t hxModuleGetFunction(hxFunction_t* function, hxModule_t module, const char* name) {
  HX_GATE("hxModuleGetFunction");
  if (!function || !name) return fail(hxErrorInvalidValue);
  std::lock_guard<std::mutex> lk(R.mu);
  auto it = R.modules.find(reinterpret_cast<hxrt::Module*>(module));
  if (it == R.modules.end()) return fail(hxErrorInvalidResourceHandle);
  hxrt::Module& m = *it->second;
  auto f = m.functions.find(name);
  if (f == m.functions.end()) {
    const auto* d = static_cast<const hxKernelDescriptor*>(dlsym(m.dl, name));
    if (!d) return fail(hxErrorNotFound);
    // dlsym also finds the module's dependencies (the C library, ...) and any
    // other symbol: only a data object of the module itself, large enough to
    // hold a descriptor, is read as one.
    Dl_info info{};
    void* sym_entry = nullptr;
    void* found = nullptr;
    struct link_map* own = nullptr;
    if (dlinfo(m.dl, RTLD_DI_LINKMAP, &own) != 0 || !dladdr1(d, &info, &sym_entry, RTLD_DL_SYMENT) || !sym_entry ||
        !dladdr1(d, &info, &found, RTLD_DL_LINKMAP) || found != own)
      return fail(hxErrorNotFound);
    const auto* sym = static_cast<const ElfW(Sym)*>(sym_entry);
    if (ELF64_ST_TYPE(sym->st_info) != STT_OBJECT || sym->st_size < sizeof(hxKernelDescriptor) || !valid_descriptor(d))
      return fail(hxErrorInvalidImage);
    auto fn = std::make_unique<hxrt::Function>();
    fn->desc = d;
    fn->module = &m;
    R.functions.insert(fn.get());
    f = m.functions.emplace(name, std::move(fn)).first;
  }
  *function = reinterpret_cast<hxFunction_t>(f->second.get());
  return hxSuccess;
}

hxError_t hxModuleLaunchKernel(hxFunction_t function, unsigned int gridX, unsigned int gridY, unsigned int gridZ,
                               unsigned int blockX, unsigned int blockY, unsigned int blockZ, unsigned int sharedBytes,
                               hxStream_t stream, void** args, void** extra) {
  HX_GATE("hxModuleLaunchKernel");
  if (extra) return fail(hxErrorNotSupported);
  const hxKernelDescriptor* desc = nullptr;
  std::string arch;
  {
    std::lock_guard<std::mutex> lk(R.mu);
    auto* f = reinterpret_cast<hxrt::Function*>(function);
    if (!R.functions.count(f)) return fail(hxErrorInvalidResourceHandle);
    desc = f->desc;
    arch = f->module->arch;
  }
  return fail(R.launch(desc, arch, dim3(gridX, gridY, gridZ), dim3(blockX, blockY, blockZ), sharedBytes, stream, args));
}

}  // extern "C"
