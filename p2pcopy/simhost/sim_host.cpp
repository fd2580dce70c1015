/*
 * Routes every entry of the copy library's platform table to one quillsim::Simulator. Each entry
 * is a capture-free lambda that casts the table's context pointer back to the simulator. SimHost
 * owns the simulator, builds the seam over it, and binds the seam into the library for as long as
 * it lives.
 */
#include "sim_host.h"

namespace simhost {

namespace {

quillsim::Simulator& sim_of(void* ctx) { return *static_cast<quillsim::Simulator*>(ctx); }

}  // namespace

SimSeam::SimSeam(quillsim::Simulator& sim) {
  ops_.ctx = &sim;
  // Lambdas without captures convert to plain function pointers, which the C table needs; the
  // simulator reaches them through ctx instead.
  ops_.open = [](void* c, const char* path, int flags) { return sim_of(c).open(path, flags); };
  ops_.close = [](void* c, int fd) { return sim_of(c).close(fd); };
  ops_.ioctl = [](void* c, int fd, unsigned long request, void* arg) { return sim_of(c).ioctl(fd, request, arg); };
  ops_.mmap = [](void* c, void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    return sim_of(c).mmap(addr, len, prot, flags, fd, offset);
  };
  ops_.munmap = [](void* c, void* addr, size_t len) { return sim_of(c).munmap(addr, len); };
  ops_.fopen = [](void* c, const char* path, const char* mode) { return sim_of(c).fopen(path, mode); };
  ops_.opendir = [](void* c, const char* path) { return sim_of(c).opendir(path); };
  ops_.page_size = [](void* c) { return sim_of(c).page_size(); };
  // The simulator's bool becomes the C table's 1 or 0.
  ops_.is_root = [](void* c) { return sim_of(c).is_root() ? 1 : 0; };
}

// sim_ is declared before seam_, so the simulator exists by the time the seam takes its reference.
SimHost::SimHost(quillsim::Config cfg) : sim_(std::make_unique<quillsim::Simulator>(std::move(cfg))), seam_(*sim_) {
  qv_platform_bind(seam_.platform());
}

// The destructor body runs before the members are destroyed, so the library is unbound while the
// simulator still exists.
SimHost::~SimHost() { qv_platform_bind(nullptr); }

std::unique_ptr<SimHost> SimHost::from_env() { return std::make_unique<SimHost>(quillsim::config_from_env()); }

}  // namespace simhost
