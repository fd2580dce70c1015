// The GPU virtual-address allocator of the XVM and hidden-private apertures.
// Part of the common layer: its log lines carry the layer's source name.
#include <stdlib.h>
#include <string.h>

#include "common.h"
#include "memory.h"

#define QV_LOG_SRC "common/src/common.cpp"

// ---------------------------------------------------------------------------
// GPU virtual-address allocator.
//
// `xvm_start` stays the high-water mark of the XVM aperture; ranges given back
// go to a free list (coalesced, first fit) and only move the mark back when
// they end at it. A range is only given back when it is known to be live, so a
// release out of order can never make a new buffer overlap a live one.
// ---------------------------------------------------------------------------

namespace {

// Plain growable arrays: the library links only the C library and threads.
struct VaRange {
  uint64_t va, size;
};
struct VaList {
  VaRange* v = nullptr;
  size_t n = 0, cap = 0;
  bool insert(size_t at, VaRange r) {
    if (n == cap) {
      size_t nc = cap ? cap * 2 : 16;
      VaRange* nv = static_cast<VaRange*>(realloc(v, nc * sizeof(VaRange)));
      if (!nv) return false;
      v = nv;
      cap = nc;
    }
    memmove(v + at + 1, v + at, (n - at) * sizeof(VaRange));
    v[at] = r;
    ++n;
    return true;
  }
  void erase(size_t at) {
    memmove(v + at, v + at + 1, (n - at - 1) * sizeof(VaRange));
    --n;
  }
};

VaList g_free;  // sorted by address, coalesced
VaList g_live;  // in the order taken

// 0 when the size cannot be rounded up without wrapping.
uint64_t va_round(uint64_t size) {
  if (size < VA_GRANULE) return VA_GRANULE;
  if (size > ~0ull - (VA_GRANULE - 1)) return 0;
  return (size + VA_GRANULE - 1) & ~(VA_GRANULE - 1);
}

void va_release_locked(uint64_t va, uint64_t size) {
  size_t i = 0;
  while (i < g_free.n && g_free.v[i].va < va) ++i;
  if (i > 0 && g_free.v[i - 1].va + g_free.v[i - 1].size == va) {
    --i;
    va = g_free.v[i].va;
    size += g_free.v[i].size;
    g_free.erase(i);
  }
  if (i < g_free.n && va + size == g_free.v[i].va) {
    size += g_free.v[i].size;
    g_free.erase(i);
  }
  if (va + size == xvm_start) {
    xvm_start = va;  // the top of the used part comes down
  } else if (!g_free.insert(i, VaRange{va, size})) {
    QV_ERROR("xvm va 0x%llx could not be recorded as free", (unsigned long long)va);
  }
}

}  // namespace

extern "C" {

uint64_t get_va(uint64_t size, uint32_t type) {
  if (size == 0) {
    QV_ERROR("xvm va size %lld is invalid", 0LL);
    return VA_INVALID;
  }
  if (type != XVM_APERTURE && type != HIDDEN_PRIVATE_APERTURE) {
    QV_ERROR("aperture_type %d is invalid", type);
    return VA_INVALID;
  }
  pthread_mutex_lock(&va_mutex);
  uint64_t rounded = va_round(size);
  if (rounded == 0) {
    QV_ERROR(type == XVM_APERTURE ? "XVM_APERTURE space is not enough" : "HIDDEN_PRIVATE_APERTURE space is not enough");
    pthread_mutex_unlock(&va_mutex);
    return VA_INVALID;
  }
  uint64_t va = VA_INVALID;
  if (type == XVM_APERTURE) {
    for (size_t i = 0; i < g_free.n; ++i) {
      if (g_free.v[i].size >= rounded) {
        va = g_free.v[i].va;
        g_free.v[i].va += rounded;
        g_free.v[i].size -= rounded;
        if (g_free.v[i].size == 0) g_free.erase(i);
        break;
      }
    }
    bool bumped = false;
    if (va == VA_INVALID) {
      if (xvm_start + rounded > xvm_end || xvm_start + rounded < xvm_start) {
        QV_ERROR("XVM_APERTURE space is not enough");
        pthread_mutex_unlock(&va_mutex);
        return VA_INVALID;
      }
      va = xvm_start;
      xvm_start += rounded;
      bumped = true;
    }
    if (!g_live.insert(g_live.n, VaRange{va, rounded})) {
      if (bumped)
        xvm_start -= rounded;
      else
        va_release_locked(va, rounded);
      pthread_mutex_unlock(&va_mutex);
      return VA_INVALID;
    }
    QV_INFO(" get XVM_APERTURE va is 0x%llx, size is 0x%llx", (unsigned long long)va, (unsigned long long)rounded);
  } else {
    if (k900_private_hidden_start + rounded > k900_private_hidden_end ||
        k900_private_hidden_start + rounded < k900_private_hidden_start) {
      QV_ERROR("HIDDEN_PRIVATE_APERTURE space is not enough");
      pthread_mutex_unlock(&va_mutex);
      return VA_INVALID;
    }
    va = k900_private_hidden_start;
    QV_INFO("get HIDDEN_PRIVATE_APERTURE va is 0x%llx, size is 0x%llx", (unsigned long long)va,
            (unsigned long long)rounded);
  }
  pthread_mutex_unlock(&va_mutex);
  return va;
}

void put_va(uint64_t size, uint32_t type) {
  if (size == 0) {
    QV_ERROR("xvm va size %lld is invalid", 0LL);
    return;
  }
  if (type != XVM_APERTURE) {
    QV_ERROR("aperture_type %d is invalid", type);
    return;
  }
  pthread_mutex_lock(&va_mutex);
  // Without an address only the range taken last can be named: it is given
  // back when its size matches; anything else is refused rather than guessed.
  uint64_t rounded = va_round(size);
  if (g_live.n > 0 && g_live.v[g_live.n - 1].size == rounded) {
    VaRange r = g_live.v[g_live.n - 1];
    g_live.erase(g_live.n - 1);
    va_release_locked(r.va, r.size);
  } else {
    QV_ERROR("xvm va size 0x%llx is not the last range taken", (unsigned long long)rounded);
  }
  pthread_mutex_unlock(&va_mutex);
}

int put_va_at(uint64_t va, uint64_t size, uint32_t type) {
  if (type != XVM_APERTURE || size == 0 || va == VA_INVALID) return -1;
  pthread_mutex_lock(&va_mutex);
  uint64_t rounded = va_round(size);
  int ret = -1;
  for (size_t i = g_live.n; i-- > 0;) {
    if (g_live.v[i].va == va && g_live.v[i].size == rounded) {
      g_live.erase(i);
      va_release_locked(va, rounded);
      ret = 0;
      break;
    }
  }
  if (ret) QV_ERROR("xvm va 0x%llx size 0x%llx was not taken", (unsigned long long)va, (unsigned long long)rounded);
  pthread_mutex_unlock(&va_mutex);
  return ret;
}

void va_allocator_reset(void) {
  pthread_mutex_lock(&va_mutex);
  free(g_free.v);
  free(g_live.v);
  g_free = VaList{};
  g_live = VaList{};
  pthread_mutex_unlock(&va_mutex);
}

}  // extern "C"
