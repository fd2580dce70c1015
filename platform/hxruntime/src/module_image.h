// Layout of a module image: this header, then a self-contained shared object.
// Shared by the runtime (loader) and hx_embed (the build tool that writes it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hxrt {

inline constexpr char kImageMagic[8] = {'H', 'X', 'M', 'O', 'D', 'I', 'M', 'G'};
inline constexpr uint32_t kImageVersion = 1;
inline constexpr uint64_t kImageMaxPayload = 1ull << 30;

struct ModuleImageHeader {
  char magic[8];          // kImageMagic
  uint32_t version;       // kImageVersion
  uint32_t headerBytes;   // sizeof(ModuleImageHeader)
  uint64_t payloadBytes;  // bytes of the shared object that follows
  uint64_t checksum;      // FNV-1a (64 bit) of those bytes
  char arch[32];          // architecture tag, NUL-terminated; empty: any device
};
static_assert(sizeof(ModuleImageHeader) == 64, "module image header is 64 bytes");

inline uint64_t fnv1a64(const unsigned char* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace hxrt
