// The runtime decoder's output buffers: handed to the engine one at a time;
// a picture comes out in one, which is free again once the picture is given
// back.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "hx/hx_video.h"

// Buffers are made on demand at the size the engine last asked for, in pinned
// host memory or managed memory; when the pictures outgrow every buffer the
// engine holds, one more of the new size is made. Every operation takes the
// table's lock; they run on the decoder's threads and on those that give
// pictures back.
class OutputBuffers {
 public:
  OutputBuffers();
  ~OutputBuffers();  // every buffer freed
  OutputBuffers(const OutputBuffers&) = delete;
  OutputBuffers& operator=(const OutputBuffers&) = delete;
  // Pinned host memory (true) or managed memory (false), before the first
  // buffer is made.
  void SetHost(bool host) { host_ = host; }
  bool Host() const { return host_; }
  // The length the engine asks for.
  void Want(uint64_t bytes) { wanted_ = bytes; }
  // A free buffer for the engine, filled into `user`; false when none can be
  // had (every buffer out, or its allocation refused: `refusal`, when given,
  // gets the code).
  bool Take(hxVpuUserData& user, hxError_t* refusal = nullptr);
  // The buffer at `addr` is free again (its picture is back, or the engine
  // did not take it).
  void Free(void* addr);
  // A picture came out in the buffer at `addr`: it is no longer the engine's.
  void HoldsPicture(void* addr);
  // The buffers an ended instance held without a picture in them are free
  // again (the pictures it gave hold theirs).
  void ReclaimFromEngine();
  // Frees every buffer.
  void ReleaseAll();

 private:
  struct Entry {
    void* addr = nullptr;
    uint32_t size = 0;
    bool in_use = false;
    bool with_engine = false;  // handed to the engine and no picture came out in it yet
  };
  void FreeEntry(Entry& e);  // lock_ held
  void Fill(const Entry& e, hxVpuUserData& user) const;
  hxError_t Allocate(void** addr, uint64_t bytes) const;

  std::mutex lock_;
  std::deque<Entry> entries_;  // two at first; grows when the pictures outgrow them all
  std::atomic<bool> host_{false};
  std::atomic<uint64_t> wanted_{0};
};
