// quillsim hosts: the memory files of this host in the shared directory, the
// owner slots that let pages of ended processes be reclaimed, other hosts'
// memory opened on first use, and the clean-up of directories left behind.
//
// Shared directory layout, per host number H:
//   hostH.gpus          one line per GPU: "gpu INDEX GPU_ID BYTES REMOTE_BASE"
//   hostH-gpuI.mem      GPU I's memory; physical address (H << 48) | ((I + 1) << 40) + offset
//   hostH-gpuI.pages    its page map: one byte per 4 KiB page, 0 free, else the owner's slot
//   hostH.owners        one byte per owner slot 1 to 255, locked by the live owner
#include <ftw.h>

#include "internal.h"

namespace quillsim {

namespace {

constexpr const char* kRootStem = "quillsim-root-";
constexpr const char* kMemStem = "quillsim-mem-";
constexpr const char* kOwnerFile = ".owner";
constexpr time_t kOrphanAge = 3600;  // seconds: a directory that never got its owner file

// The directory walks below use the C library only (opendir, nftw): they
// allocate with malloc, which answers a shortage with an error. The C++
// library's directory iterators end the process instead (std::terminate from
// inside), even through their error-code overloads.

const char* g_skip = nullptr;  // nftw's callback: the one path it leaves (the owner file)

int remove_entry(const char* path, const struct stat*, int type, struct FTW* at) {
  if (at->level == 0 || (g_skip && strcmp(path, g_skip) == 0)) return 0;
  int r = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
  return r == 0 || errno == ENOENT ? 0 : -1;
}

// Everything below `dir`, except `skip` (a full path, or null), depth first;
// the callback carries `skip` in g_skip, so one walk at a time.
bool remove_below(const char* dir, const char* skip) noexcept {
  static std::mutex walk;
  std::lock_guard<std::mutex> one(walk);
  g_skip = skip;
  int r = nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  g_skip = nullptr;
  return r == 0 || errno == ENOENT;
}

// Removes a directory made by make_owned_dir, its owner file last, and never
// throws: a removal that runs short (no memory, a file-system error) leaves
// the owner file, unlocked once its descriptor is closed, so the next
// simulator's reclaim sees an ended owner and finishes the job. False when the
// directory is still there.
bool remove_owned_dir(const char* dir) noexcept {
  char owner[PATH_MAX];
  if (snprintf(owner, sizeof owner, "%s/%s", dir, kOwnerFile) >= static_cast<int>(sizeof owner)) return false;
  if (!remove_below(dir, owner)) return false;
  if (::unlink(owner) != 0 && errno != ENOENT) return false;
  return ::rmdir(dir) == 0 || errno == ENOENT;
}

// The same at a tear-down, which goes on whatever happens: a directory left
// behind is named on standard error.
void remove_or_leave(const std::string& dir) noexcept {
  if (!remove_owned_dir(dir.c_str()))
    fprintf(stderr,
            "quillsim: could not remove %s (out of memory or a file-system error); the next simulator to start removes "
            "it\n",
            dir.c_str());
}

const char* default_base_path() noexcept {
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string default_base() { return default_base_path(); }

bool lock_byte(int fd, off_t at, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// A fresh directory with a locked owner file inside; the lock lives as long as
// the returned descriptor (so as long as the process, at most). The file is
// locked under another name and then renamed, so a reclaimer never finds an
// owner file that is not locked yet.
std::string make_owned_dir(const std::string& base, const char* stem, int& lock_fd) {
  std::string dir = make_temp_dir(base, stem);
  std::string pending = dir + "/.owner-pending";
  lock_fd = ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0 ||
      ::rename(pending.c_str(), (dir + "/" + kOwnerFile).c_str()) != 0) {
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
    remove_owned_dir(dir.c_str());
    throw std::runtime_error("quillsim: cannot lock the owner file of " + dir);
  }
  return dir;
}

}  // namespace

size_t reclaim_stale_dirs(const std::string& base_in) noexcept {
  const char* base = base_in.empty() ? default_base_path() : base_in.c_str();
  DIR* d = ::opendir(base);
  if (!d) return 0;  // none there, or no memory to look: the next simulator's scan
  size_t removed = 0;
  char path[PATH_MAX], owner[PATH_MAX];
  while (const struct dirent* e = ::readdir(d)) {
    if (strncmp(e->d_name, kRootStem, strlen(kRootStem)) != 0 && strncmp(e->d_name, kMemStem, strlen(kMemStem)) != 0)
      continue;
    if (snprintf(path, sizeof path, "%s/%s", base, e->d_name) >= static_cast<int>(sizeof path) ||
        snprintf(owner, sizeof owner, "%s/%s", path, kOwnerFile) >= static_cast<int>(sizeof owner))
      continue;
    struct stat st {};
    if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    int fd = ::open(owner, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool done = false;
    if (fd >= 0) {
      // The owner's lock went with its process. Held while removing, so two
      // simulators starting together do not remove the same tree at once.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) done = remove_owned_dir(path);
      ::close(fd);
    } else if (errno == ENOENT && time(nullptr) - st.st_mtime > kOrphanAge) {
      done = remove_below(path, nullptr) && ::rmdir(path) == 0;
    }
    if (done) ++removed;
  }
  ::closedir(d);
  return removed;
}

SharedDir::SharedDir() {
  reclaim_stale_dirs();
  path_ = make_owned_dir(default_base(), kMemStem, lock_fd_);
}

SharedDir::~SharedDir() {
  remove_or_leave(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Hosts::make_dirs(const Config& cfg) {
  reclaim_stale_dirs();
  int fd = -1;
  if (cfg.root_dir.empty()) {
    root_ = make_owned_dir(default_base(), kRootStem, fd);
    dir_locks_.push_back(fd);
    own_root_ = true;
  } else {
    root_ = cfg.root_dir;
    fs::create_directories(root_);
  }
  if (cfg.shared_dir.empty()) {
    shared_ = make_owned_dir(default_base(), kMemStem, fd);
    dir_locks_.push_back(fd);
    own_shared_ = true;
  } else {
    shared_ = cfg.shared_dir;
    fs::create_directories(shared_);
  }
}

void Hosts::remove_dirs() noexcept {
  if (own_root_) remove_or_leave(root_);
  if (own_shared_) remove_or_leave(shared_);
  for (int fd : dir_locks_) ::close(fd);
  dir_locks_.clear();
}

void Hosts::claim_slot(uint32_t host) {
  owners_fd_ = ::open(file(host, ".owners").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (owners_fd_ < 0) throw std::runtime_error("quillsim: cannot open the owners file in " + shared_);
  for (uint32_t s = 1; s <= 255 && !slot_; ++s)
    if (lock_byte(owners_fd_, static_cast<off_t>(s), F_WRLCK)) slot_ = static_cast<uint8_t>(s);
  if (!slot_) throw std::runtime_error("quillsim: more than 255 simulators on one host");
}

void Hosts::with_dead_owners(const std::function<void(const bool* is_dead)>& release) {
  if (owners_fd_ < 0) return;
  std::vector<uint8_t> dead;
  for (uint32_t s = 1; s <= 255; ++s) {
    if (s == slot_ || !lock_byte(owners_fd_, static_cast<off_t>(s), F_WRLCK)) continue;
    dead.push_back(static_cast<uint8_t>(s));  // held (briefly) by us: nobody takes it meanwhile
  }
  if (!dead.empty()) {
    bool is_dead[256] = {};
    for (uint8_t s : dead) is_dead[s] = true;
    release(is_dead);
  }
  for (uint8_t s : dead) lock_byte(owners_fd_, static_cast<off_t>(s), F_UNLCK);
}

bool Hosts::resolve(uint32_t host, uint64_t idx, uint64_t off, uint64_t size, Extent& out,
                    uint64_t* remote_base) const {
  std::lock_guard<std::mutex> lk(mu_);
  const std::vector<ForeignGpu>* fh = foreign_host(host);
  if (!fh || idx > fh->size()) return false;
  const ForeignGpu& g = (*fh)[idx - 1];
  if (!g.mem || off + size > g.bytes) return false;
  out = Extent{(static_cast<uint64_t>(host) << kHostShift) | (idx << kPaShift) | off, size, g.mem + off};
  if (remote_base) *remote_base = g.remote_base;
  return true;
}

const std::vector<Hosts::ForeignGpu>* Hosts::foreign_host(uint32_t host) const {
  auto it = foreign_.find(host);
  if (it != foreign_.end()) return &it->second;
  // Not seen yet: its table names its GPUs; without one the host does not exist (yet).
  std::ifstream table(file(host, ".gpus"));
  if (!table) return nullptr;
  std::vector<ForeignGpu> list;
  std::string word;
  size_t index = 0;
  ForeignGpu fg;
  while (table >> word >> index >> fg.gpu_id >> fg.bytes >> fg.remote_base) {
    if (word != "gpu" || index != list.size() || index >= kMaxGpus || fg.bytes > kMaxGpuBytes) return nullptr;
    list.push_back(fg);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    ForeignGpu& g = list[i];
    g.fd = ::open((file(host, "-gpu" + std::to_string(i)) + ".mem").c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (g.fd >= 0 && fstat(g.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= g.bytes) {
      void* m = ::mmap(nullptr, g.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, g.fd, 0);
      if (m != MAP_FAILED) g.mem = static_cast<char*>(m);
    }
    if (!g.mem) {
      for (auto& x : list) {
        if (x.mem) ::munmap(x.mem, x.bytes);
        if (x.fd >= 0) ::close(x.fd);
      }
      return nullptr;
    }
  }
  return &(foreign_[host] = std::move(list));
}

void Hosts::close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [host, list] : foreign_)
      for (auto& g : list) {
        if (g.mem) ::munmap(g.mem, g.bytes);
        if (g.fd >= 0) ::close(g.fd);
      }
    foreign_.clear();
  }
  if (owners_fd_ >= 0) ::close(owners_fd_);  // the slot is free again
  owners_fd_ = -1;
}

}  // namespace quillsim
