// The runtime decoder's output buffers (runtime_output_buffers.h).
#include "codecperf/runtime_output_buffers.h"

#include "hx/hx_runtime.h"

OutputBuffers::OutputBuffers() : entries_(2) {}

OutputBuffers::~OutputBuffers() { ReleaseAll(); }

hxError_t OutputBuffers::Allocate(void** addr, uint64_t bytes) const {
  return host_ ? hxMallocHost(addr, bytes, 0) : hxMallocManaged(addr, bytes, 1);
}

void OutputBuffers::Fill(const Entry& e, hxVpuUserData& user) const {
  user.userbuff = e.addr;
  user.bufflen = e.size;
  user.memtype = host_ ? hxVpuHostMemory : hxVpuDeviceMemory;
}

bool OutputBuffers::Take(hxVpuUserData& user, hxError_t* refusal) {
  std::lock_guard<std::mutex> g(lock_);
  const uint64_t want = wanted_.load();
  for (auto& e : entries_) {
    if (e.in_use) continue;
    // A request larger than the entry's buffer gets a new, larger buffer.
    if (e.addr && e.size < want) FreeEntry(e);
    if (!e.addr) {
      if (want == 0) continue;
      hxError_t r = Allocate(&e.addr, want);
      if (r != hxSuccess || !e.addr) {
        if (refusal) *refusal = r != hxSuccess ? r : hxErrorMemoryAllocation;
        e.addr = nullptr;
        continue;
      }
      e.size = static_cast<uint32_t>(want);
    }
    e.in_use = true;
    e.with_engine = true;
    Fill(e, user);
    return true;
  }
  // Every buffer is with the engine and none is large enough: the stream's
  // pictures grew, and the small buffers the engine holds unused will never
  // come back through a picture. One more buffer of the new size keeps the
  // decoder going; the engine's small ones are freed with the decoder.
  bool any_fits = false;
  for (auto& e : entries_) any_fits = any_fits || (e.addr && e.size >= want);
  if (any_fits || want == 0) return false;
  void* addr = nullptr;
  hxError_t r = Allocate(&addr, want);
  if (r != hxSuccess || !addr) {
    if (refusal) *refusal = r != hxSuccess ? r : hxErrorMemoryAllocation;
    return false;
  }
  Entry& e = entries_.emplace_back();
  e.addr = addr;
  e.size = static_cast<uint32_t>(want);
  e.in_use = true;
  e.with_engine = true;
  Fill(e, user);
  return true;
}

void OutputBuffers::Free(void* addr) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_)
    if (e.addr == addr) {
      e.in_use = false;
      e.with_engine = false;
    }
}

void OutputBuffers::HoldsPicture(void* addr) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_)
    if (e.addr == addr) e.with_engine = false;
}

void OutputBuffers::ReclaimFromEngine() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_) {
    if (!e.with_engine) continue;
    e.with_engine = false;
    e.in_use = false;
  }
}

void OutputBuffers::ReleaseAll() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : entries_) {
    if (!e.addr) continue;
    FreeEntry(e);
    e.in_use = false;
  }
}

void OutputBuffers::FreeEntry(Entry& e) {
  if (host_)
    hxFreeHost(e.addr);
  else
    hxFree(e.addr);
  e.addr = nullptr;
  e.size = 0;
}
