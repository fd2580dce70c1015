// C library binding of the platform seam and the dispatch through it.
#include "platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {

// Each adapter ignores ctx and forwards to the C library call.
int libc_open(void*, const char* path, int flags) { return ::open(path, flags); }
int libc_close(void*, int fd) { return ::close(fd); }
int libc_ioctl(void*, int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
void* libc_mmap(void*, void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, len, prot, flags, fd, offset);
}
int libc_munmap(void*, void* addr, size_t len) { return ::munmap(addr, len); }
FILE* libc_fopen(void*, const char* path, const char* mode) { return ::fopen(path, mode); }
DIR* libc_opendir(void*, const char* path) { return ::opendir(path); }
long libc_page_size(void*) { return ::sysconf(_SC_PAGESIZE); }
int libc_is_root(void*) { return ::getuid() == 0; }

// The initializer order must match the field order of qv_platform, with a null ctx first.
const qv_platform kLibc = {nullptr,     libc_open,  libc_close,   libc_ioctl,     libc_mmap,
                           libc_munmap, libc_fopen, libc_opendir, libc_page_size, libc_is_root};

// Atomic so that a bind made on one thread is seen by later calls on others. The release store in
// qv_platform_bind pairs with the acquire load in P.
std::atomic<const qv_platform*> g_platform{&kLibc};

const qv_platform& P() { return *g_platform.load(std::memory_order_acquire); }

}  // namespace

extern "C" {

// Only the pointer is stored, so *p must stay valid until another bind replaces it.
void qv_platform_bind(const qv_platform* p) { g_platform.store(p ? p : &kLibc, std::memory_order_release); }
const qv_platform* qv_platform_libc(void) { return &kLibc; }

int qv_sys_open(const char* path, int flags) { return P().open(P().ctx, path, flags); }
int qv_sys_close(int fd) { return P().close(P().ctx, fd); }
int qv_sys_ioctl(int fd, unsigned long request, void* arg) { return P().ioctl(P().ctx, fd, request, arg); }
void* qv_sys_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return P().mmap(P().ctx, addr, len, prot, flags, fd, offset);
}
int qv_sys_munmap(void* addr, size_t len) { return P().munmap(P().ctx, addr, len); }
FILE* qv_sys_fopen(const char* path, const char* mode) { return P().fopen(P().ctx, path, mode); }
DIR* qv_sys_opendir(const char* path) { return P().opendir(P().ctx, path); }
// sysconf returns -1 when the value is unavailable.
long qv_sys_page_size(void) { return P().page_size(P().ctx); }
int qv_sys_is_root(void) { return P().is_root(P().ctx); }

}  // extern "C"
