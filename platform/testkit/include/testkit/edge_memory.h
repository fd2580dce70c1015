// Memory whose last byte is the last before a page no access reaches: a read
// or a write past its end faults at once (SIGSEGV), where the neighbours of a
// heap block would let it pass unseen. For the buffers a test hands to code that
// must stay inside them (pictures given to FFmpeg's vector code, say).
#pragma once

#include <cstddef>

namespace testkit {

class EdgeMemory {
 public:
  // `bytes` of memory (filled with zeros) ending where that page begins.
  explicit EdgeMemory(size_t bytes);
  ~EdgeMemory();
  EdgeMemory(const EdgeMemory&) = delete;
  EdgeMemory& operator=(const EdgeMemory&) = delete;
  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char* map_ = nullptr;
  size_t map_size_ = 0;
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace testkit
