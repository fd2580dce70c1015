// Input files and output pictures of the JPEG decode testbench.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <set>

#include "jpeg_decode.h"

namespace {

// Output-name suffix by decoder output format (hxVPUDecOutFlag).
const char* const subfix[11] = {".I420", ".Nv12",         ".notSupport",   ".notSupport", ".I420", ".YUV444",
                                ".Y",    ".RGB888Planar", ".BGR888Planar", ".RGB24",      ".BGR24"};

std::string thread_tag(const params_t& params, int thread_index) {
  return params.thread_num > 1 ? "-t" + std::to_string(thread_index) : "";
}

// Creates or truncates the file and writes the bytes; false when it cannot.
bool write_bytes(const std::string& name, const void* data, size_t bytes) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
  return std::fclose(f) == 0 && ok;
}

bool is_directory(const std::string& path, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

char* read_single_file(const char* file_name, unsigned int& file_size) {
  FILE* f = std::fopen(file_name, "rb");
  if (f == nullptr) {
    std::cerr << "Failed to open file: " << file_name << std::endl;
    return nullptr;
  }
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (size < 0 || static_cast<unsigned long>(size) > UINT32_MAX) {  // not a regular file, or beyond 4 GiB
    std::cerr << "Failed to open file: " << file_name << std::endl;
    std::fclose(f);
    return nullptr;
  }
  char* buff = new char[size > 0 ? size : 1];
  file_size = static_cast<unsigned int>(std::fread(buff, 1, static_cast<size_t>(size), f));
  std::fclose(f);
  return buff;
}

bool read_batch_file(const char* dir_path, int batch_size, std::vector<batch_file_info_t>& file_info) {
  std::string path = dir_path;
  if (path.empty() || path.back() != '/') path += '/';
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    std::cerr << "Open directory " << std::quoted(path) << " failed! " << std::endl;
    return false;
  }
  file_info.assign(static_cast<size_t>(batch_size), batch_file_info_t{});
  int found = 0;
  while (found < batch_size) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string name = path + entry->d_name;
    if (is_directory(name, entry)) continue;  // "." and ".." among them
    batch_file_info_t& info = file_info[found++];
    info.file_name = name;
    info.buff = read_single_file(name.c_str(), info.file_size);
    if (info.buff == nullptr) info.file_size = 0;
  }
  closedir(dir);
  // Fewer files than the batch: repeat them cyclically, sharing the buffers.
  if (found > 0)
    for (int j = found; j < batch_size; ++j) file_info[j] = file_info[j - found];
  return true;
}

void release_batch_files(std::vector<batch_file_info_t>& file_info) {
  std::set<const char*> released;
  for (batch_file_info_t& info : file_info) {
    if (info.buff != nullptr && released.insert(info.buff).second) delete[] info.buff;
    info.buff = nullptr;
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
    std::cerr << "No decoded picture for " << std::quoted(name) << ", not written." << std::endl;
    return false;
  }
  write_bytes(name, info->output_add, info->output_len);  // a file that cannot be created is skipped
  return true;
}

bool write_output_batch_file(const params_t& params, const hxJpegInfo* infos, int thread_index,
                             const std::vector<batch_file_info_t>& file_info) {
  if (!params.write_output) return true;
  bool ok = true;
  if (params.output != nullptr) {
    // One file holds the pictures of all entries, in entry order.
    const std::string name = create_output_directory(params.output_dir, params.output);
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) return true;  // not created: skipped
    for (size_t i = 0; i < file_info.size(); ++i) {
      if (infos[i].output_add == nullptr) {
        std::cerr << "No decoded picture for entry " << i << " of " << std::quoted(name) << ", not written."
                  << std::endl;
        ok = false;
        continue;
      }
      std::fwrite(infos[i].output_add, 1, infos[i].output_len, f);
    }
    std::fclose(f);
    return ok;
  }
  for (size_t i = 0; i < file_info.size(); ++i) {
    const std::string name =
        create_output_directory(params.output_dir, output_file_stem(file_info[i].file_name) + "-b" + std::to_string(i) +
                                                       thread_tag(params, thread_index));
    if (infos[i].output_add == nullptr) {
      std::cerr << "No decoded picture for " << std::quoted(name) << ", not written." << std::endl;
      ok = false;
      continue;
    }
    write_bytes(name, infos[i].output_add, infos[i].output_len);
  }
  return ok;
}
