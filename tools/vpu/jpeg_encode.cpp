// JPEG encode testbench: options, run, workers, output and the rate printer.
#include "jpeg_encode.h"

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "command_parser.h"
#include "hx/hx_runtime.h"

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

void fps_printf(int device_num) {
  hxVPUInst inst = nullptr;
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
  HX_CHECK(hxJpegEncClose(inst));
  std::printf("\r\n");
}

struct encode_run {
  const encode_params_t* params;
  hxVPUEncParamterType config;
  const uint8_t* input;
  size_t input_bytes;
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

void encode_worker(const encode_run& run, int k) {
  const encode_params_t& params = *run.params;
  hxStream_t stream = nullptr;
  hxVPUInst inst = nullptr;
  HX_CHECK(hxSetDevice(params.device_id));
  HX_CHECK(hxStreamCreate(&stream));
  HX_CHECK(hxJpegEncOpen(&inst));

  hxVPUEncParamterType cfg = run.config;
  cfg.planar_size.is_planar_separated = 0;
  cfg.planar_size.input_alignment = 0;
  HX_CHECK(hxJpegEncConfig(inst, hxSetEncAll, &cfg));
  const uint32_t pic_size = cfg.planar_size.pic_size;
  const size_t pictures = pic_size != 0 ? run.input_bytes / pic_size : 0;

  hxJpegInfo info{};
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
  HX_CHECK(hxJpegEncClose(inst));
  HX_CHECK(hxStreamDestroy(stream));
  HX_CHECK(hxFree(info.output_add));
}

// Bytes of one input picture, as the encoder reports them for the run's
// configuration (a short-lived instance that encodes nothing).
uint32_t picture_size(const hxVPUEncParamterType& config) {
  hxVPUInst inst = nullptr;
  hxVPUEncParamterType cfg = config;
  HX_CHECK(hxJpegEncOpen(&inst));
  HX_CHECK(hxJpegEncConfig(inst, hxSetEncAll, &cfg));
  HX_CHECK(hxJpegEncClose(inst));
  return cfg.planar_size.pic_size;
}

int jpeg_process_images(const encode_params_t& params) {
  encode_run run{&params, encoder_config(params), nullptr, 0};
  void* input = nullptr;
  run.input_bytes = getInputFromFile(&input, params.input);
  run.input = static_cast<const uint8_t*>(input);
  // Refuse an input without one whole picture before any encoding.
  const uint32_t pic_size = picture_size(run.config);
  if (run.input_bytes == 0 || run.input_bytes < pic_size) {
    std::printf("\n\t Error input %s: %zu bytes loaded, one %dx%d picture is %u bytes \n\n", params.input,
                run.input_bytes, params.width, params.height, pic_size);
    if (input != nullptr) HX_CHECK(hxFree(input));
    return 1;
  }

  // A thread that cannot start ends the run with a line and status 1, once
  // the threads that did start have finished.
  bool started = true;
  std::vector<std::thread> workers;
  try {
    for (int k = 0; k < params.stream_num; ++k) workers.emplace_back(encode_worker, std::cref(run), k);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Cannot start worker thread %zu: %s\n", workers.size(), e.what());
    started = false;
  }
  if (!params.no_fps_print) {
    fps_printf_stop = false;
    try {
      fps_printf_thread = std::thread(fps_printf, params.device_id);
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "Cannot start the frame-rate printer thread: %s\n", e.what());
      started = false;
    }
  }
  for (std::thread& t : workers) t.join();
  if (fps_printf_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(fps_printf_mutex);
      fps_printf_stop = true;
    }
    fps_printf_wake.notify_all();
    fps_printf_thread.join();
  }
  HX_CHECK(hxFree(input));
  return started ? 0 : 1;
}

}  // namespace

void check_hx_result(int result, const char* call, const char* file, int line) {
  if (result == 0 || result > 10035) return;  // codes above the engine's last count as success
  std::printf("%serror: '%s'(%d) from %s at %s:%d%s\n", "\033[31m", hxGetErrorString(static_cast<hxError_t>(result)),
              result, call, file, line, "\033[0m");
  std::printf("%serror: \n", "\033[31m");
  std::printf("error: TEST FAILED\n%s", "\033[0m");
  std::cout.flush();
  std::fflush(nullptr);
  // Ends at once with a failure status, from whichever thread failed: no
  // destructor runs under the feet of the other threads, and the run is not
  // taken for a crash.
  std::_Exit(1);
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

hxError_t write_output(hxVPUInst /*jpeg_inst*/, const encode_params_t& params, const hxJpegInfo* info,
                       int thread_index) {
  if (!params.write_output) return hxSuccess;
  const std::string name = encode_output_name(params, info->Width, info->Height, thread_index);
  FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) {
    std::printf("Cannot open image: %s\n", name.c_str());
    return hxErrorUnknown;
  }
  const bool written = std::fwrite(info->output_add, 1, info->output_len, f) == info->output_len;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::printf("Cannot write image: %s\n", name.c_str());
    return hxErrorUnknown;
  }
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
  encode_params_t params;
  if (!parse_commmand_line(argc, argv, params)) return 1;
  if (params.input == nullptr || params.width == 0 || params.height == 0) {
    std::printf("\n\t Error param input %s width %d height %d \n\n", params.input != nullptr ? params.input : "(null)",
                params.width, params.height);
    return 1;
  }
  return jpeg_process_images(params);
}
