// The process's one read of each topology file (libhxtopofile.so).
#include "hxtopology/topology_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace hxcfg {
namespace {

struct Read {
  std::string path;
  bool ok = false;
  std::string text;  // the file's text, or the refusal
};

struct Reads {
  std::mutex mu;  // held across a first read, so a second reader waits for it
  std::vector<Read> done;
};

// Never destroyed: a library may load its topology during process exit.
Reads& reads() {
  alignas(Reads) static unsigned char storage[sizeof(Reads)];
  static Reads* r = new (storage) Reads;
  return *r;
}

// Closes a descriptor when it goes.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the file; false with the reason in `out` when it is refused.
// `consumed` is set once bytes were taken from a file that gives them once.
bool read_file(const std::string& path, std::string& out, bool& consumed) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    out = path + ": cannot open (" + std::strerror(errno) + ")";
    return false;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    out = path + ": cannot read (" + std::strerror(errno) + ")";
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    out = path + ": is a directory, not a topology file";
    return false;
  }
  const bool regular = S_ISREG(st.st_mode);
  std::string text;
  if (regular && static_cast<uint64_t>(st.st_size) <= kTopologyFileMax) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out = path + ": cannot read (" + std::strerror(errno) + ")";
      return false;
    }
    if (n == 0) break;
    consumed = !regular;
    if (text.size() + static_cast<size_t>(n) > kTopologyFileMax) {
      out = path + ": more than " + std::to_string(kTopologyFileMax >> 20) + " MiB, not a topology file";
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  out = std::move(text);
  return true;
}

}  // namespace

bool read_topology_file(const std::string& path, std::string& text, std::string& err) {
  Reads& r = reads();
  std::lock_guard<std::mutex> lk(r.mu);
  for (const Read& d : r.done) {
    if (d.path != path) continue;
    (d.ok ? text : err) = d.text;
    return d.ok;
  }
  // The entry is made before the file is touched: what a pipe gives cannot
  // be lost to a shortage of memory afterwards.
  r.done.push_back(Read{path, false, path + ": read cut short by a shortage of memory"});
  bool consumed = false;
  std::string out;
  bool ok = false;
  try {
    ok = read_file(path, out, consumed);
  } catch (const std::bad_alloc&) {
    if (!consumed) r.done.pop_back();  // nothing lost: the next read starts afresh
    throw;
  }
  Read& d = r.done.back();
  d.ok = ok;
  d.text = std::move(out);
  (ok ? text : err) = d.text;
  return ok;
}

}  // namespace hxcfg
