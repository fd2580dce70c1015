// JPEG encode testbench: options, run, workers, output and the rate printer.
#include "jpeg_encode.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <thread>

#include "command_parser.h"
#include "hx/hx_runtime.h"
#include "jpeg_lines.h"
#include "jpeg_threads.h"

namespace {

// The printer thread runs until the main thread sets the flag after joining
// the workers; the condition variable only cuts its last second short.
bool fps_printf_stop = false;
std::mutex fps_printf_mutex;
std::condition_variable fps_printf_wake;
std::thread fps_printf_thread;

uint64_t wall_clock_ms() {
  timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

void print_rates(int device_num, hxVPUInst& inst) {
  HX_CHECK(hxSetDevice(device_num));
  HX_CHECK(hxJpegEncOpen(&inst));
  int samples = 0;
  uint64_t last_count = 0, last_ms = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(fps_printf_mutex);
      fps_printf_wake.wait_for(lock, std::chrono::seconds(1), [] { return fps_printf_stop; });
      if (fps_printf_stop) break;
    }
    uint64_t count = 1;
    HX_CHECK(hxJpegEncConfig(inst, hxGetFrameCounter, &count));
    const uint64_t now_ms = wall_clock_ms();
    // The first two samples only set the reference.
    if (++samples > 2 && now_ms != last_ms) {
      const uint64_t fps = (count - last_count) * 1000 / (now_ms - last_ms);
      std::printf("fps: [vpue %d ],device id is %d,pid is %d\n", static_cast<int>(fps), device_num,
                  static_cast<int>(getpid()));
      std::fflush(stdout);
    }
    last_count = count;
    last_ms = now_ms;
  }
}

// A printer that runs out of memory says so and stops; the run then ends
// with status 1.
std::atomic<bool> fps_printf_failed{false};

void fps_printf(int device_num) {
  hxVPUInst inst = nullptr;
  try {
    print_rates(device_num, inst);
  } catch (const std::bad_alloc&) {
    say_line("Frame-rate printer: out of memory, stopped.");
    fps_printf_failed = true;
  }
  if (inst != nullptr) HX_CHECK(hxJpegEncClose(inst));
  std::printf("\r\n");
}

struct encode_run {
  const encode_params_t* params;
  hxVPUEncParamterType config;
  const uint8_t* input;
  size_t input_bytes;
  std::atomic<bool> failed{false};  // a worker stopped for want of memory
};

hxVPUEncParamterType encoder_config(const encode_params_t& params) {
  hxVPUEncParamterType cfg{};
  cfg.code_type = hxVpuJpeg;
  cfg.width = static_cast<uint32_t>(params.width);
  cfg.height = static_cast<uint32_t>(params.height);
  cfg.pixfmt = hxEncYuv420Planar;
  cfg.frame_order_type = 1;
  cfg.qpmax = static_cast<uint32_t>(-127);
  cfg.padding_pixfmt = hxFormatNone;
  return cfg;
}

// What one worker holds; each handle is set once the call that makes it
// succeeded, so whatever stops the worker releases exactly what it has.
struct encode_worker_state {
  hxStream_t stream = nullptr;
  bool have_stream = false;
  hxVPUInst inst = nullptr;
  hxJpegInfo info{};  // the engine writes into it until the instance is closed
};

void encode_pictures(const encode_run& run, int k, encode_worker_state& w) {
  const encode_params_t& params = *run.params;
  hxStream_t& stream = w.stream;
  hxVPUInst& inst = w.inst;
  hxJpegInfo& info = w.info;
  HX_CHECK(hxSetDevice(params.device_id));
  HX_CHECK(hxStreamCreate(&stream));
  w.have_stream = true;
  HX_CHECK(hxJpegEncOpen(&inst));

  hxVPUEncParamterType cfg = run.config;
  cfg.planar_size.is_planar_separated = 0;
  cfg.planar_size.input_alignment = 0;
  HX_CHECK(hxJpegEncConfig(inst, hxSetEncAll, &cfg));
  const uint32_t pic_size = cfg.planar_size.pic_size;
  const size_t pictures = pic_size != 0 ? run.input_bytes / pic_size : 0;

  HX_CHECK(hxMallocManaged(&info.output_add, cfg.planar_size.stream_buf_size, 1));
  size_t p = 0;
  for (uint32_t n = 0; n < static_cast<uint32_t>(params.encode_images); ++n) {
    info.addr = const_cast<uint8_t*>(run.input) + p * pic_size;
    info.len = pic_size;
    info.output_len = cfg.planar_size.stream_buf_size;
    info.Width = static_cast<uint32_t>(params.width);
    info.Height = static_cast<uint32_t>(params.height);
    HX_CHECK(hxJpegEncPutFrame(inst, &info, stream));
    HX_CHECK(hxJpegEncGetOutput(inst, &info, stream));
    HX_CHECK(hxStreamSynchronize(stream));
    HX_CHECK(write_output(inst, params, &info, k));
    if (++p >= pictures) p = 0;
  }
}

// A worker that runs out of memory (an allocation of its own, or one a call
// could not keep to itself) says so and stops; the others finish, and the
// run ends with status 1.
void encode_worker(encode_run& run, int k) {
  encode_worker_state w;
  try {
    encode_pictures(run, k, w);
  } catch (const std::bad_alloc&) {
    say_line("Encode worker %d: out of memory, stopped.", k);
    run.failed = true;
  }
  if (w.inst != nullptr) HX_CHECK(hxJpegEncClose(w.inst));
  if (w.have_stream) HX_CHECK(hxStreamDestroy(w.stream));
  if (w.info.output_add != nullptr) HX_CHECK(hxFree(w.info.output_add));
}

// Bytes of one input picture: planar 4:2:0 without line padding, as the
// engine sizes it for the tool's configuration.
uint64_t picture_bytes(int width, int height) {
  const uint64_t chroma_width = (static_cast<uint64_t>(width) + 1) / 2;
  const uint64_t chroma_height = (static_cast<uint64_t>(height) + 1) / 2;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) + 2 * chroma_width * chroma_height;
}

// False, with a line, when `bytes` of input end inside a picture: the bytes
// of the cut picture would never be encoded.
bool whole_pictures(const encode_params_t& params, uint64_t bytes, const char* how) {
  const uint64_t picture = picture_bytes(params.width, params.height);
  const uint64_t left_over = bytes % picture;
  if (left_over == 0) return true;
  std::printf(
      "\n\t Error input %s: %llu bytes%s end inside a picture, %llu bytes left over after %llu %dx%d "
      "pictures of %llu bytes \n\n",
      params.input, static_cast<unsigned long long>(bytes), how, static_cast<unsigned long long>(left_over),
      static_cast<unsigned long long>(bytes / picture), params.width, params.height,
      static_cast<unsigned long long>(picture));
  return false;
}

// Refuses, before the input is loaded and before any engine work, an input
// that is not a regular file (a FIFO is never waited on), that holds less
// than one picture or that ends inside a picture.
bool input_holds_a_picture(const encode_params_t& params) {
  const uint64_t picture = picture_bytes(params.width, params.height);
  struct stat st;
  if (stat(params.input, &st) != 0) {
    std::printf("\n\t Error input %s: %s \n\n", params.input, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    std::printf("\n\t Error input %s: not a regular file \n\n", params.input);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) < picture) {
    std::printf("\n\t Error input %s: %llu bytes, one %dx%d picture is %llu bytes \n\n", params.input,
                static_cast<unsigned long long>(st.st_size), params.width, params.height,
                static_cast<unsigned long long>(picture));
    return false;
  }
  return whole_pictures(params, static_cast<uint64_t>(st.st_size), "");
}

int jpeg_process_images(const encode_params_t& params) {
  if (!input_holds_a_picture(params)) return 1;
  encode_run run{&params, encoder_config(params), nullptr, 0};
  void* input = nullptr;
  run.input_bytes = getInputFromFile(&input, params.input);
  run.input = static_cast<const uint8_t*>(input);
  // The file may have changed since it was looked at, or its host copy may
  // have found no memory (the loader says so).
  const uint64_t picture = picture_bytes(params.width, params.height);
  const bool short_of_one = run.input_bytes < picture;
  if (short_of_one)
    std::printf("\n\t Error input %s: %zu bytes loaded, one %dx%d picture is %llu bytes \n\n", params.input,
                run.input_bytes, params.width, params.height, static_cast<unsigned long long>(picture));
  if (short_of_one || !whole_pictures(params, run.input_bytes, " loaded")) {
    if (input != nullptr) HX_CHECK(hxFree(input));
    return 1;
  }

  // A thread that cannot start ends the run with a line and status 1, once
  // the threads that did start have finished.
  worker_threads workers(params.stream_num, [&run](int k) { encode_worker(run, k); });
  bool started = workers.started();
  if (!params.no_fps_print) {
    fps_printf_stop = false;
    fps_printf_failed = false;
    const int device = params.device_id;
    if (!start_thread(fps_printf_thread, "the frame-rate printer thread", [device] { fps_printf(device); }))
      started = false;
  }
  workers.join();
  if (fps_printf_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(fps_printf_mutex);
      fps_printf_stop = true;
    }
    fps_printf_wake.notify_all();
    fps_printf_thread.join();
  }
  HX_CHECK(hxFree(input));
  return started && !run.failed && !fps_printf_failed ? 0 : 1;
}

}  // namespace

void check_hx_result(int result, const char* call, const char* file, int line) {
  if (result == 0 || result > 10035) return;  // codes above the engine's last count as success
  // One report: a second thread that fails waits here while the first ends
  // the process.
  static std::mutex report;
  report.lock();
  std::printf("%serror: '%s'(%d) from %s at %s:%d%s\n", "\033[31m", hxGetErrorString(static_cast<hxError_t>(result)),
              result, call, file, line, "\033[0m");
  std::printf("%serror: \n", "\033[31m");
  std::printf("error: TEST FAILED\n%s", "\033[0m");
  std::cout.flush();
  std::fflush(nullptr);
  // Memory that ran out is no failure of the engine under test: the run ends
  // with status 1, as it does when the tool's own allocations find none
  // (and, like abort, without running destructors under the other threads).
  if (result == hxErrorMemoryAllocation || result == hxErrorNoMemory) std::_Exit(1);
  std::abort();
}

std::string encode_output_name(const encode_params_t& params, uint32_t width, uint32_t height, int thread_index) {
  const std::string tag = params.stream_num > 1 ? "-t" + std::to_string(thread_index) : "";
  if (params.output != nullptr) return params.output + tag;
  std::string base = params.input;
  const size_t slash = base.rfind('/');
  if (slash != std::string::npos) base.erase(0, slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  return base + "_" + std::to_string(width) + "x" + std::to_string(height) + tag + ".jpeg";
}

namespace {

// Says why the output file could not be opened or written and gives the code
// the call guard acts on: memory that ran out (the C library's own, for the
// stream) ends the run as the engine's out-of-memory codes do, anything else
// is a failure of the run.
hxError_t output_failure(const char* what, const std::string& name, int error) {
  if (error == 0) error = EIO;
  std::printf("%s: %s: %s\n", what, name.c_str(), std::strerror(error));
  return error == ENOMEM ? hxErrorMemoryAllocation : hxErrorUnknown;
}

}  // namespace

hxError_t write_output(hxVPUInst /*jpeg_inst*/, const encode_params_t& params, const hxJpegInfo* info,
                       int thread_index) {
  if (!params.write_output) return hxSuccess;
  const std::string name = encode_output_name(params, info->Width, info->Height, thread_index);
  FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return output_failure("Cannot open image", name, errno);
  const bool written = std::fwrite(info->output_add, 1, info->output_len, f) == info->output_len;
  int error = written ? 0 : errno;
  const bool closed = std::fclose(f) == 0;
  if (!closed && written) error = errno;
  if (!written || !closed) return output_failure("Cannot write image", name, error);
  return hxSuccess;
}

bool parse_commmand_line(int argc, const char* const argv[], encode_params_t& params) {
  command_parser parser(argc, argv);
  bool version = false;
  parser.get_option(version, "--version", "-v", "Show jpeg encode testbench version.");
  parser.get_option(params.input, "--input", "-i", "Input file name.", nullptr);
  parser.get_option(params.output, "--output", "-o", "Output file name.", nullptr);
  parser.get_option(params.write_output, "--write-output", "-w", "Enable write output to file.", false);
  parser.get_option(params.stream_num, "--stream-num", "-s", "The number of stream to encode.", 1);
  parser.get_option(params.width, "--width", nullptr, "The width of input file.", 0);
  parser.get_option(params.height, "--height", nullptr, "The height of input file.", 0);
  parser.get_option(params.encode_images, "--encode-images", "-n",
                    "The total number of images specified to encode per thread.", 1);
  parser.get_option(params.device_id, "--device-id", "-d", "Select which device to encode.", 0);
  parser.get_option(params.no_fps_print, "--no-fps-print", nullptr, "Disable fps print.", false);
  parser.need_help_and_exit(0);
  if (!refuse_bad_arguments(parser)) return false;
  HX_CHECK(hxSetDevice(params.device_id));
  if (version) {
    std::printf("\n\t JPEG Encode Testbench Version: %d.%d \n\n", 1, 0);
    std::exit(0);
  }
  // Counts the workers cannot take and sizes the engine refuses (0 is a
  // missing width or height, named by the caller).
  if (params.stream_num < 0 || params.stream_num > kMaxStreams || params.encode_images < 0 || params.width < 0 ||
      params.width > kMaxPictureSide || params.height < 0 || params.height > kMaxPictureSide) {
    std::fprintf(stderr, "Invalid option value: stream number %d, images per stream %d, width %d, height %d\n",
                 params.stream_num, params.encode_images, params.width, params.height);
    return false;
  }
  return true;
}

int run_jpeg_encode_test(int argc, const char* const argv[]) {
  try {
    encode_params_t params;
    if (!parse_commmand_line(argc, argv, params)) return 1;
    if (params.input == nullptr || params.width == 0 || params.height == 0) {
      std::printf("\n\t Error param input %s width %d height %d \n\n",
                  params.input != nullptr ? params.input : "(null)", params.width, params.height);
      return 1;
    }
    return jpeg_process_images(params);
  } catch (const std::bad_alloc&) {
    // The options or the run's set-up found no memory (the threads catch
    // their own).
    say_line("JPEG encode: out of memory, nothing more is done.");
    return 1;
  }
}
