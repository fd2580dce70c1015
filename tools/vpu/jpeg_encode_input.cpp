// Input of the JPEG encode testbench: whole raw files into managed memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "hx/hx_runtime.h"
#include "jpeg_encode.h"

namespace {

// Reads the whole file into a zeroed host buffer; null when it cannot. Only
// a regular file is read: anything else (a FIFO without a writer) is never
// waited on.
void* load_file(const char* file_name, size_t& size, const char* caller) {
  size = 0;
  const int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    // The stream's own memory: said as the staging buffer's is.
    if (errno == ENOMEM) std::printf("%s sys memory isn't enough\n", caller);
    close(fd);
    return nullptr;
  }
  qv_get_file_size(file_name, size);
  void* staging = std::calloc(size > 0 ? size : 1, 1);
  if (staging == nullptr) {
    std::printf("%s sys memory isn't enough\n", caller);
    std::fclose(f);
    size = 0;
    return nullptr;
  }
  size = std::fread(staging, 1, size, f);
  std::fclose(f);
  return staging;
}

}  // namespace

int qv_get_file_size(const char* file, size_t& size) {
  struct stat st;
  if (stat(file, &st) != 0) {
    std::printf("Get file stat fail");
    return hxErrorUnknown;
  }
  size = static_cast<size_t>(st.st_size);
  return 0;
}

size_t getInputFromFile(void** input, const char* file_name) {
  size_t size = 0;
  void* staging = load_file(file_name, size, "getInputFromFile");
  if (staging == nullptr) return 0;
  HX_CHECK(hxMallocManaged(input, size, 1));
  HX_CHECK(hxMemcpy(*input, staging, size, hxMemcpyHostToDevice));
  std::free(staging);
  return size;
}

size_t getInputFromFileHost(void** input, const char* file_name) {
  size_t size = 0;
  void* staging = load_file(file_name, size, "getInputFromFileHost");
  if (staging == nullptr) return 0;
  *input = staging;  // release with free()
  return size;
}

std::string find_resource_file(const std::vector<std::string>& dirs, const std::string& name) {
  for (const std::string& dir : dirs) {
    std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return "";
}
