// JPEG decode testbench: decodes one JPEG file (single mode) or a batch of
// files from a directory (batch mode) on a number of worker threads, each
// with its own decoder instance and stream, optionally writes the decoded
// pictures, and prints one performance line per pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hx/hx_jpeg.h"

struct params_t {
  const char* input = nullptr;       // file, or directory in batch mode
  const char* output = nullptr;      // output file name
  const char* output_dir = nullptr;  // directory put in front of every output name
  bool write_output = false;
  int batch_size = 0;  // 0: single mode
  int thread_num = 1;
  int decode_images = 1;  // decode calls per worker
  int output_format = 0;  // hxVPUDecOutFlag; -1: every format from 4 to 10 in turn
  int device_id = 0;
};

// One entry of a batch: the file's bytes (shared by entries that repeat it).
struct batch_file_info_t {
  const char* buff = nullptr;
  unsigned int file_size = 0;
  std::string file_name;
};

// The process exit status: 0 when every pass succeeded, else the first failed
// pass's result (-1: its input could not be read, a runtime call or a decode
// failed, a decoded picture was not written, or a worker or thread found no
// memory); 1 for an empty argument, option values out of range or not
// numbers, or a device that cannot be selected. "-h" and "-v" end the process with status 0.
int run_jpeg_decode_test(int argc, const char* const argv[]);

// ---- steps of the tool, exposed for its tests -------------------------------------

// Largest worker count and batch size taken: a batch holds one output picture
// per entry and worker.
constexpr int kMaxThreads = 1024;
constexpr int kMaxBatchSize = 4096;

// Reads the options into params; false when an argument is empty, a value
// is out of range or a count is not a number (said on standard error).
bool parse_commmand_line(int argc, const char* const argv[], params_t& params);

// The whole file in a new buffer (delete[]), or null with a message (also
// for anything but a regular file, which is never waited on, and when the
// buffer finds no memory).
char* read_single_file(const char* file_name, unsigned int& file_size);

// Fills batch_size entries from the regular files of the directory in listing
// order (other entries but directories skipped with a line), repeating the
// files found cyclically; false when the directory cannot be opened or the
// list finds no memory (then nothing is kept).
bool read_batch_file(const char* dir_path, int batch_size, std::vector<batch_file_info_t>& file_info);
// Releases every distinct buffer of the entries once.
void release_batch_files(std::vector<batch_file_info_t>& file_info);

// Output naming and writing. Each returns false when a picture that should
// be written is not (no decoded buffer, or the file cannot be created).
std::string output_file_stem(const std::string& path);  // base name without its extension
std::string create_output_directory(const char* output_dir, const std::string& name);
bool write_output_single_file(const params_t& params, const hxJpegInfo* info, int thread_index);
// Entries marked in `failed` were not decoded and are not written; a file
// that cannot be written is said and sets `*write_error`; an entry without a
// decoded picture is said only while `*no_picture_said` is false, which it
// then sets (once per worker).
bool write_output_batch_file(const params_t& params, const hxJpegInfo* infos, int thread_index,
                             const std::vector<batch_file_info_t>& file_info, const std::vector<bool>* failed = nullptr,
                             bool* write_error = nullptr, bool* no_picture_said = nullptr);

// What a worker registers with the get-info callback: the runtime's record
// first (the callback's ctx points at both), then the callback's note that
// the worker's output buffer could not be had, said once per worker.
struct jpeg_get_info_context {
  hxJpegGetInfoParameter param{};
  bool buffer_failure_said = false;
};

// What a worker registers with the stream-info callback: the runtime's
// record first (the callback's ctx points at both), then the callback's note
// of the colour space it was told, which the worker clears before each decode
// to learn why a decode was refused, and in batch mode the batch's entries,
// so that a refused sampling names its file.
struct jpeg_sps_context {
  hxVPUSpsParameter param{};
  const std::vector<batch_file_info_t>* batch = nullptr;
  bool told = false;    // the callback ran
  uint32_t colour = 0;  // hxJpegColorSpace it was told
};

// Decoder callbacks (registered with hxSetActionCallBack). JpegGetInfocb's
// ctx is a jpeg_get_info_context, Spscb's a jpeg_sps_context. Spscb ends the
// process with status 1 for a 4:2:2 or 4:4:4 picture ("not support YUV422P
// or YUV444P" on standard output; in batch mode the file is named on standard
// error as `Refused "FILE": a 4:2:2 JPEG.`).
int JpegGetInfocb(void* ctx);
int Spscb(void* ctx);

// Why a picture coded in `colour` (hxJpegColorSpace) has no output in
// `format` (RGB-coded pictures have the RGB formats only, CMYK and YCCK
// none); null when it has one.
const char* colour_refusal(uint32_t colour, int format);
// The batch's first file whose frame header gives the sampling (4:2:2 or
// 4:4:4) and size the stream-info record holds: the file the engine refused
// ("" when none does).
std::string refused_batch_file(const std::vector<batch_file_info_t>& files, const hxVPUSpsInfo& info);

// A pass's performance line (after a warning line when the pass took 0 ms).
std::string performance_text(long total_ms, uint64_t decoded, uint32_t thread_num, uint32_t decode_num,
                             uint32_t batch_size);
