/*
 * The one place where the library meets the operating system.
 *
 * Every path the library opens, every descriptor it opens or closes, every
 * driver request, every mapping, the page size and the root check go through
 * the functions below. The shipped library binds them to the C library with
 * the real paths ("/dev/quill", "/sys/...", "/dev/dri/..."). A test binds
 * them to a driver simulator with `qv_platform_bind`, which is internal to the
 * library (hidden, not exported from the shared object) and reachable only by
 * code linked against the static archive of the layer.
 */
#ifndef SDMAP2P_PLATFORM_H
#define SDMAP2P_PLATFORM_H

#include <dirent.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qv_platform {
  void* ctx;
  int (*open)(void* ctx, const char* path, int flags);
  int (*close)(void* ctx, int fd);
  int (*ioctl)(void* ctx, int fd, unsigned long request, void* arg);
  void* (*mmap)(void* ctx, void* addr, size_t len, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* ctx, void* addr, size_t len);
  FILE* (*fopen)(void* ctx, const char* path, const char* mode);
  DIR* (*opendir)(void* ctx, const char* path);
  long (*page_size)(void* ctx);
  int (*is_root)(void* ctx);
};

/* Binds the layer to `p`; null restores the C library binding. */
__attribute__((visibility("hidden"))) void qv_platform_bind(const struct qv_platform* p);
__attribute__((visibility("hidden"))) const struct qv_platform* qv_platform_libc(void);

__attribute__((visibility("hidden"))) int qv_sys_open(const char* path, int flags);
__attribute__((visibility("hidden"))) int qv_sys_close(int fd);
__attribute__((visibility("hidden"))) int qv_sys_ioctl(int fd, unsigned long request, void* arg);
__attribute__((visibility("hidden"))) void* qv_sys_mmap(void* addr, size_t len, int prot, int flags, int fd,
                                                        off_t offset);
__attribute__((visibility("hidden"))) int qv_sys_munmap(void* addr, size_t len);
__attribute__((visibility("hidden"))) FILE* qv_sys_fopen(const char* path, const char* mode);
__attribute__((visibility("hidden"))) DIR* qv_sys_opendir(const char* path);
__attribute__((visibility("hidden"))) long qv_sys_page_size(void);
__attribute__((visibility("hidden"))) int qv_sys_is_root(void);

#ifdef __cplusplus
}
#endif

#endif
