// JPEG encode testbench: loads a raw planar 4:2:0 file (one or more pictures
// back to back) into managed memory and encodes it on one worker thread per
// stream, each with its own encoder instance, cycling through the pictures;
// a printer thread reports the encoder's frame rate once per second. Every
// runtime call is guarded: the first failure prints a red report and aborts
// the process (status 1 when the call found no memory).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hx/hx_jpeg.h"

typedef struct _encode_params_t {
  const char* input = nullptr;  // raw picture file; required
  const char* output = nullptr;
  bool write_output = false;
  int stream_num = 1;     // worker threads, one stream each
  int width = 0;          // required
  int height = 0;         // required
  int encode_images = 1;  // pictures each worker encodes
  int device_id = 0;
  bool no_fps_print = false;
} encode_params_t;

// The process exit status: 0 after a complete run; 1 when the input, width
// or height is missing, the input is not a regular file or holds less than
// one picture, an argument is empty, a count is not a number or a count or
// size is beyond its limit, a thread cannot start, or a worker runs out of
// memory. "-h" and "-v"
// end the process with status 0; a failed runtime call aborts it (status 1
// when the call found no memory).
int run_jpeg_encode_test(int argc, const char* const argv[]);

// ---- steps of the tool, exposed for its tests -------------------------------------

// Largest stream (worker) count taken, as the decoder's thread count, and
// largest picture side, the engine's.
constexpr int kMaxStreams = 1024;
constexpr int kMaxPictureSide = 16384;

// Prints the three-line report and aborts the process unless result is 0 or
// above 10035; an out-of-memory code (2, 10007) ends it with status 1.
void check_hx_result(int result, const char* call, const char* file, int line);
#define HX_CHECK(call) check_hx_result(static_cast<int>(call), #call, __FILE__, __LINE__)

// Reads the options (and selects the device); false when an argument is
// empty, a count is not a number or a count or size is beyond its limit.
bool parse_commmand_line(int argc, const char* const argv[], encode_params_t& params);

// The output file name of one worker (the naming of "-o", the input's stem, the tag).
std::string encode_output_name(const encode_params_t& params, uint32_t width, uint32_t height, int thread_index);
// Writes the worker's encoded image when "-w" is given. A file that cannot be
// opened or written is said on standard output with the system's reason;
// the result is then hxErrorMemoryAllocation when memory ran out, else
// hxErrorUnknown.
hxError_t write_output(hxVPUInst jpeg_inst, const encode_params_t& params, const hxJpegInfo* info, int thread_index);

// Loaders: the whole file into managed memory (device copy) or a host buffer;
// the number of bytes loaded (0 when nothing was).
size_t getInputFromFile(void** input, const char* file_name);
size_t getInputFromFileHost(void** input, const char* file_name);
// The first readable path of dir + "/" + name over the directories, or "".
std::string find_resource_file(const std::vector<std::string>& dirs, const std::string& name);
int qv_get_file_size(const char* file, size_t& size);
