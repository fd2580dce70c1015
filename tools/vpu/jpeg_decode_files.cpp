// Input files and output pictures of the JPEG decode testbench.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "jpeg_decode.h"
#include "jpeg_lines.h"

namespace {

// Output-name suffix by decoder output format (hxVPUDecOutFlag).
const char* const subfix[11] = {".I420", ".Nv12",         ".notSupport",   ".notSupport", ".I420", ".YUV444",
                                ".Y",    ".RGB888Planar", ".BGR888Planar", ".RGB24",      ".BGR24"};

std::string thread_tag(const params_t& params, int thread_index) {
  return params.thread_num > 1 ? "-t" + std::to_string(thread_index) : "";
}

// Says that a picture could not be written to `name`, with the reason.
void cannot_write(const std::string& name, int error) {
  say_line("Cannot write %s: %s", quoted_text(name).c_str(), std::strerror(error ? error : EIO));
}

// Says that no decoded picture was there to write to `name` (its buffer
// could not be had), once per worker when `said` is given.
void no_picture(const std::string& what, bool* said) {
  if (said != nullptr && *said) return;
  say_line("No decoded picture for %s, not written.", what.c_str());
  if (said != nullptr) *said = true;
}

// Creates or truncates the file and writes the bytes; 0, or the errno of what
// failed.
int write_bytes(const std::string& name, const void* data, size_t bytes) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return errno ? errno : EIO;
  int error = std::fwrite(data, 1, bytes, f) == bytes ? 0 : (errno ? errno : EIO);
  if (std::fclose(f) != 0 && error == 0) error = errno ? errno : EIO;
  return error;
}

// The entry's file type (S_IFMT bits), following a symbolic link; 0 when unknown.
mode_t file_type(const std::string& path, const dirent* entry) {
  if (entry->d_type == DT_DIR) return S_IFDIR;
  if (entry->d_type == DT_REG) return S_IFREG;
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

}  // namespace

char* read_single_file(const char* file_name, unsigned int& file_size) {
  // Opened without blocking, so a FIFO without a writer cannot hold the run.
  const int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > UINT32_MAX) {  // not a regular file, or beyond 4 GiB
    say_line("Failed to open file: %s", file_name);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  char* buff = new (std::nothrow) char[size > 0 ? size : 1];
  if (buff == nullptr) {
    say_line("Not enough memory to read %s (%zu bytes)", quoted_text(file_name).c_str(), size);
    close(fd);
    return nullptr;
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buff + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a file cut short while read: what was there
    got += static_cast<size_t>(n);
  }
  close(fd);
  file_size = static_cast<unsigned int>(got);
  return buff;
}

bool read_batch_file(const char* dir_path, int batch_size, std::vector<batch_file_info_t>& file_info) {
  std::string path = dir_path;
  if (path.empty() || path.back() != '/') path += '/';
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    say_line("Open directory %s failed! ", quoted_text(path).c_str());
    return false;
  }
  int found = 0;
  try {
    file_info.assign(static_cast<size_t>(batch_size), batch_file_info_t{});
    while (found < batch_size) {
      const dirent* entry = readdir(dir);
      if (entry == nullptr) break;
      const std::string name = path + entry->d_name;
      const mode_t type = file_type(name, entry);
      if (type == S_IFDIR) continue;  // "." and ".." among them
      if (type != S_IFREG) {          // FIFOs, devices, sockets, dangling links: never read
        say_line("Skip %s: not a regular file", quoted_text(name).c_str());
        continue;
      }
      batch_file_info_t& info = file_info[found];
      info.file_name = name;
      ++found;
      info.buff = read_single_file(name.c_str(), info.file_size);
      if (info.buff == nullptr) info.file_size = 0;
    }
  } catch (const std::bad_alloc&) {
    closedir(dir);
    say_line("Not enough memory to list %s", quoted_text(path).c_str());
    release_batch_files(file_info);
    file_info.clear();
    return false;
  }
  closedir(dir);
  // Fewer files than the batch: repeat them cyclically, sharing the buffers.
  if (found > 0)
    for (int j = found; j < batch_size; ++j) file_info[j] = file_info[j - found];
  return true;
}

void release_batch_files(std::vector<batch_file_info_t>& file_info) {
  // Without a set of the buffers released (it would allocate): every later
  // entry sharing a buffer forgets it when the buffer goes.
  for (size_t i = 0; i < file_info.size(); ++i) {
    const char* buff = file_info[i].buff;
    if (buff == nullptr) continue;
    for (size_t j = i; j < file_info.size(); ++j)
      if (file_info[j].buff == buff) file_info[j].buff = nullptr;
    delete[] buff;
  }
}

std::string output_file_stem(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  return base;
}

std::string create_output_directory(const char* output_dir, const std::string& name) {
  if (output_dir == nullptr) return name;
  std::string dir = output_dir;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // 0755: the owner must be able to enter it and write into it.
    mkdir(dir.c_str(), 0755);
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + name;
}

bool write_output_single_file(const params_t& params, const hxJpegInfo* info, int thread_index) {
  if (!params.write_output) return true;
  std::string name;
  if (params.output != nullptr) {
    name = params.output + thread_tag(params, thread_index);
  } else {
    const char* input = params.input != nullptr ? params.input : "./test.jpeg";
    name = output_file_stem(input) + "-" + std::to_string(info->Width) + "x" + std::to_string(info->Height) +
           thread_tag(params, thread_index) + subfix[params.output_format];
  }
  name = create_output_directory(params.output_dir, name);
  if (info->output_add == nullptr) {  // the decoder got no output buffer: nothing to write
    no_picture(quoted_text(name), nullptr);
    return false;
  }
  if (const int error = write_bytes(name, info->output_add, info->output_len)) {
    cannot_write(name, error);
    return false;
  }
  return true;
}

bool write_output_batch_file(const params_t& params, const hxJpegInfo* infos, int thread_index,
                             const std::vector<batch_file_info_t>& file_info, const std::vector<bool>* failed,
                             bool* write_error, bool* no_picture_said) {
  if (write_error != nullptr) *write_error = false;
  if (!params.write_output) return true;
  // A failed entry was named when its decode failed; it is skipped silently.
  auto skipped = [&](size_t i) { return failed != nullptr && i < failed->size() && (*failed)[i]; };
  bool ok = true;
  auto unwritable = [&](const std::string& name, int error) {
    cannot_write(name, error);
    if (write_error != nullptr) *write_error = true;
    ok = false;
  };
  if (params.output != nullptr) {
    // One file holds the pictures of all entries, in entry order.
    const std::string name = create_output_directory(params.output_dir, params.output);
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) {
      unwritable(name, errno);
      return false;
    }
    int error = 0;
    for (size_t i = 0; i < file_info.size(); ++i) {
      if (skipped(i)) {
        ok = false;
        continue;
      }
      if (infos[i].output_add == nullptr) {
        no_picture("entry " + std::to_string(i) + " of " + quoted_text(name), no_picture_said);
        ok = false;
        continue;
      }
      if (error == 0 && std::fwrite(infos[i].output_add, 1, infos[i].output_len, f) != infos[i].output_len)
        error = errno ? errno : EIO;
    }
    if (std::fclose(f) != 0 && error == 0) error = errno ? errno : EIO;
    if (error != 0) unwritable(name, error);
    return ok;
  }
  for (size_t i = 0; i < file_info.size(); ++i) {
    const std::string name =
        create_output_directory(params.output_dir, output_file_stem(file_info[i].file_name) + "-b" + std::to_string(i) +
                                                       thread_tag(params, thread_index));
    if (skipped(i)) {
      ok = false;
      continue;
    }
    if (infos[i].output_add == nullptr) {
      no_picture(quoted_text(name), no_picture_said);
      ok = false;
      continue;
    }
    if (const int error = write_bytes(name, infos[i].output_add, infos[i].output_len)) unwritable(name, error);
  }
  return ok;
}

namespace {

// The chroma format (hxChromaFormat) the frame header of a JPEG in memory
// gives, as the engine reads it: the first component's sampling to the
// second's, 1x1 4:4:4, 2x1 4:2:2 (-1 for any other, a grey picture or no
// frame header), with the picture's size.
int frame_chroma(const unsigned char* p, size_t n, uint32_t& width, uint32_t& height) {
  size_t i = 2;  // past SOI
  while (i + 4 <= n && p[i] == 0xFF) {
    const int m = p[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0xDA || m == 0xD9) return -1;
    if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      i += 2;
      continue;
    }
    const size_t length = (size_t{p[i + 2]} << 8) | p[i + 3];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      const unsigned char* f = p + i + 4;  // precision, height, width, components, then 3 bytes a component
      if (i + 4 + 12 > n || f[5] < 3) return -1;
      height = (uint32_t{f[1]} << 8) | f[2];
      width = (uint32_t{f[3]} << 8) | f[4];
      const int h0 = f[7] >> 4, v0 = f[7] & 15, h1 = f[10] >> 4, v1 = f[10] & 15;
      if (h1 == 0 || v1 == 0 || h0 % h1 != 0 || v0 % v1 != 0) return -1;
      const int hs = h0 / h1, vs = v0 / v1;
      return hs == 1 && vs == 1 ? hxChromaFormat444 : hs == 2 && vs == 1 ? hxChromaFormat422 : -1;
    }
    i += 2 + length;
  }
  return -1;
}

}  // namespace

std::string refused_batch_file(const std::vector<batch_file_info_t>& files, const hxVPUSpsInfo& info) {
  for (const batch_file_info_t& file : files) {
    if (file.buff == nullptr || file.file_size < 2) continue;
    uint32_t width = 0, height = 0;
    const int chroma = frame_chroma(reinterpret_cast<const unsigned char*>(file.buff), file.file_size, width, height);
    if (chroma == static_cast<int>(info.chroma_format) && width == info.width && height == info.height)
      return file.file_name;
  }
  return "";
}
