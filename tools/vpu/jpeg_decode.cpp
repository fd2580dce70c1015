// JPEG decode testbench: options, passes, workers and decoder callbacks.
// A runtime call that fails is named with its status on standard error and
// fails the pass; the workers that can go on do, so the pictures that did
// decode are still written.
#include "jpeg_decode.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <set>

#include "command_parser.h"
#include "hx/hx_runtime.h"
#include "jpeg_lines.h"
#include "jpeg_threads.h"

namespace {

// Times one pass and prints its performance line when destroyed. The rate
// counts the pictures the pass decoded, not the ones it asked for.
struct statistic_fps {
  uint32_t decode_num_;
  uint32_t thread_num_;
  uint32_t batch_size_;
  timeval start_;
  uint64_t decoded_ = 0;  // pictures decoded, set by the pass

  explicit statistic_fps(const params_t& p)
      : decode_num_(static_cast<uint32_t>(p.decode_images)),
        thread_num_(static_cast<uint32_t>(p.thread_num)),
        batch_size_(static_cast<uint32_t>(p.batch_size)) {
    gettimeofday(&start_, nullptr);
  }
  ~statistic_fps() {
    timeval end;
    gettimeofday(&end, nullptr);
    const long total_ms = (end.tv_sec - start_.tv_sec) * 1000 + (end.tv_usec - start_.tv_usec) / 1000;
    std::fputs(performance_text(total_ms, decoded_, thread_num_, decode_num_, batch_size_).c_str(), stdout);
    std::fflush(stdout);
  }
};

// What the workers of one pass share, read-only, plus the pass's verdict
// and count.
struct decode_pass {
  const params_t* params;
  hxVPUDecParameterType config;
  int32_t padding;
  std::atomic<bool> failed{false};   // a call, a decode or a write of the pass failed
  std::atomic<uint64_t> decoded{0};  // pictures delivered: decoded into an output buffer
};

// Names a runtime call that failed, with its status, on standard error.
void report_failed_call(const char* call, hxError_t status, const char* consequence) {
  say_line("%s failed with status %d%s", call, static_cast<int>(status), consequence);
}

// A worker that runs out of memory says so once and stops; the pass fails.
void out_of_memory(decode_pass& pass, int k) {
  say_line("Worker %d: out of memory, stopped.", k);
  pass.failed = true;
}

// A clean-up call: its failure fails the pass.
void release(decode_pass& pass, const char* call, hxError_t status) {
  if (status == hxSuccess) return;
  report_failed_call(call, status, ".");
  pass.failed = true;
}

hxVPUDecParameterType pass_config(const params_t& params) {
  hxVPUDecParameterType config{};
  config.code_type = hxVpuJpeg;
  config.pp_planar_flag = params.output_format;
  config.output_dma_copy = 0;
  config.pic_num = 0;
  config.dpb_inc = 0;
  config.priv = nullptr;
  config.padding_pixfmt = hxFormatNone;
  return config;
}

// One worker's decoder instance, stream and callback records.
struct decoder_worker {
  hxVPUInst inst = nullptr;
  hxStream_t stream = nullptr;
  bool have_stream = false;
  jpeg_get_info_context get_info{};
  jpeg_sps_context sps{};

  // Selects the device, makes the stream and opens and configures the
  // decoder; false (the call named, the pass failed) when one of them fails:
  // such a worker decodes nothing.
  bool open(decode_pass& pass) {
    const char* failed_call = nullptr;
    const hxError_t e = set_up(pass, failed_call);
    if (e == hxSuccess) return true;
    report_failed_call(failed_call, e, ", nothing decoded.");
    pass.failed = true;
    return false;
  }
  // Closes the decoder and destroys the stream, which first runs what is
  // queued on it. True when no task of this worker can still write its
  // picture records, so their buffers may be freed: a refused wait leaves a
  // decode running, and only the stream's end waits for it (a refused
  // destroy: false, the buffers are left to the process's end).
  bool close(decode_pass& pass) {
    if (inst != nullptr) release(pass, "hxJpegDecClose", hxJpegDecClose(inst));
    bool drained = true;
    if (have_stream) {
      const hxError_t e = hxStreamDestroy(stream);
      release(pass, "hxStreamDestroy", e);
      drained = e == hxSuccess;
    }
    inst = nullptr;
    have_stream = false;
    return drained;
  }
  // Why a decode that failed with `status` in `format` could not give the
  // picture when its colour space is the cause (the stream-info callback
  // told it during that decode: see before_decode); null otherwise.
  const char* colour_reason(hxError_t status, int format) const {
    return status == hxErrorVpuCodecUnsupported && sps.told ? colour_refusal(sps.colour, format) : nullptr;
  }
  // Forgets what the stream-info callback told of an earlier decode.
  void before_decode() { sps.told = false; }

 private:
  hxError_t set_up(decode_pass& pass, const char*& call) {
    hxError_t e;
    if ((e = hxSetDevice(pass.params->device_id)) != hxSuccess) return call = "hxSetDevice", e;
    if ((e = hxStreamCreate(&stream)) != hxSuccess) return call = "hxStreamCreate", e;
    have_stream = true;
    if ((e = hxJpegDecOpen(&inst, 0)) != hxSuccess) {
      inst = nullptr;
      return call = "hxJpegDecOpen", e;
    }
    if ((e = hxJpegDecConfig(inst, hxSetDecAll, &pass.config)) != hxSuccess)
      return call = "hxJpegDecConfig(hxSetDecAll)", e;
    if ((e = hxJpegDecConfig(inst, hxSetPaddingWidth, &pass.padding)) != hxSuccess)
      return call = "hxJpegDecConfig(hxSetPaddingWidth)", e;
    hxVPUSpecialCallback cb{hxJpegGetInfoCb, JpegGetInfocb, &get_info};
    if ((e = hxJpegDecConfig(inst, hxSetActionCallBack, &cb)) != hxSuccess)
      return call = "hxJpegDecConfig(hxSetActionCallBack, hxJpegGetInfoCb)", e;
    cb = {hxVPUSpsCb, Spscb, &sps};  // the engine keeps its own copy of each registration
    if ((e = hxJpegDecConfig(inst, hxSetActionCallBack, &cb)) != hxSuccess)
      return call = "hxJpegDecConfig(hxSetActionCallBack, hxVPUSpsCb)", e;
    return hxSuccess;
  }
};

// A decode fails when it cannot be queued or its task ends in error. A wait
// that fails may have been refused with the task still running, writing the
// worker's records (the picture's and the stream-info callback's): the wait
// is asked once more, and when that fails too the stream is not known to be
// idle (`idle` false): the worker then queues nothing more and touches none
// of its records; only its stream's end waits for the task.
hxError_t decode_result(hxError_t queued, hxStream_t stream, bool& idle) {
  const hxError_t done = hxStreamSynchronize(stream);
  idle = done == hxSuccess || hxStreamSynchronize(stream) == hxSuccess;
  return queued != hxSuccess ? queued : done;
}

// Said once when a worker stops because its stream would not be waited for.
void stopped_unwaited(decode_pass& pass, int k) {
  say_line("Worker %d: its stream could not be waited for, stopped.", k);
  pass.failed = true;
}

// `why`: the picture's colour space the format cannot hold, or null.
void report_failed_decode(const std::string& file_name, int entry, hxError_t status, const char* why) {
  if (file_name.empty())
    say_line("Decode of batch entry %d (no file) failed with status %d, not written.", entry, static_cast<int>(status));
  else if (why != nullptr)
    say_line("Decode of %s failed with status %d, not written: %s.", quoted_text(file_name).c_str(),
             static_cast<int>(status), why);
  else
    say_line("Decode of %s failed with status %d, not written.", quoted_text(file_name).c_str(),
             static_cast<int>(status));
}

void single_decodes(decode_pass& pass, decoder_worker& w, hxJpegInfo& info, int k) {
  bool reported = false;      // one line per worker, however many decodes fail
  bool write_failed = false;  // likewise for writes: the first failure is said, the rest not tried
  for (int n = 0; n < pass.params->decode_images; ++n) {
    w.before_decode();
    bool idle = true;
    const hxError_t rc = decode_result(hxJpegDec(w.inst, &info, w.stream), w.stream, idle);
    if (!idle) return stopped_unwaited(pass, k);
    if (rc != hxSuccess) {
      // The buffer holds no picture of this decode: nothing is written.
      if (!reported) report_failed_decode(pass.params->input, 0, rc, w.colour_reason(rc, pass.params->output_format));
      reported = true;
      pass.failed = true;
      continue;
    }
    if (info.output_add != nullptr) {
      ++pass.decoded;
    } else {
      pass.failed = true;  // no buffer, no picture: said by the writer, once
    }
    if (!write_failed && !write_output_single_file(*pass.params, &info, k)) write_failed = pass.failed = true;
  }
}

void single_worker(decode_pass& pass, const char* input, unsigned int size, int k) {
  hxJpegInfo info{};
  info.addr = const_cast<char*>(input);
  info.len = size;
  decoder_worker w;
  if (w.open(pass)) {
    try {
      single_decodes(pass, w, info, k);
    } catch (const std::bad_alloc&) {
      out_of_memory(pass, k);
    }
  }
  if (w.close(pass) && info.output_add != nullptr) release(pass, "hxFree", hxFree(info.output_add));
}

void batch_decodes(decode_pass& pass, decoder_worker& w, std::vector<hxJpegInfo>& infos,
                   const std::vector<batch_file_info_t>& files, int k) {
  std::vector<bool> failed;
  bool reported = false;
  bool write_failed = false;     // the first file that cannot be written is said, the rest not tried
  bool no_picture_said = false;  // likewise for an entry that got no output buffer
  for (int n = 0; n < pass.params->decode_images; ++n) {
    bool idle = true;
    const hxError_t rc =
        decode_result(hxJpegDecBatched(w.inst, infos.data(), static_cast<int>(infos.size()), w.stream), w.stream, idle);
    if (!idle) return stopped_unwaited(pass, k);
    failed.assign(infos.size(), false);
    if (rc != hxSuccess) {
      pass.failed = true;
      // The batch's task gives its first failure only: decode every entry
      // alone to learn which failed. An entry repeating a file is decoded
      // too, since its own decode may have failed where the file's first did
      // not (its buffer, or memory the engine could not have); each file that
      // failed is named once.
      std::set<const void*> named_files;
      bool named = false;
      for (size_t i = 0; i < infos.size(); ++i) {
        w.before_decode();
        const hxError_t e = decode_result(hxJpegDec(w.inst, &infos[i], w.stream), w.stream, idle);
        if (!idle) return stopped_unwaited(pass, k);
        failed[i] = e != hxSuccess;
        if (failed[i] && !reported && named_files.insert(infos[i].addr).second)
          report_failed_decode(files[i].file_name, static_cast<int>(i), e,
                               w.colour_reason(e, pass.params->output_format));
        named = named || failed[i];
      }
      // Every entry decoded alone: what failed was the batch's own call.
      if (!named && !reported) report_failed_call("Batch decode", rc, ", its entries decoded again one by one.");
      reported = true;
    }
    // Delivered: decoded into a buffer of its own.
    for (size_t i = 0; i < infos.size(); ++i) {
      if (failed[i]) continue;
      if (infos[i].output_add != nullptr)
        ++pass.decoded;
      else
        pass.failed = true;  // said by the writer, once per worker
    }
    if (!write_failed &&
        !write_output_batch_file(*pass.params, infos.data(), k, files, &failed, &write_failed, &no_picture_said))
      pass.failed = true;
  }
}

void batch_worker(decode_pass& pass, const std::vector<batch_file_info_t>& files, int k) {
  std::vector<hxJpegInfo> infos;
  try {
    infos.assign(files.size(), hxJpegInfo{});
  } catch (const std::bad_alloc&) {
    say_line("Worker %d: no memory for %zu picture records (%zu bytes), nothing decoded.", k, files.size(),
             files.size() * sizeof(hxJpegInfo));
    pass.failed = true;
    return;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    infos[i].addr = const_cast<char*>(files[i].buff);
    infos[i].len = files[i].file_size;
  }
  decoder_worker w;
  w.sps.batch = &files;  // a refused sampling names its file
  if (w.open(pass)) {
    try {
      batch_decodes(pass, w, infos, files, k);
    } catch (const std::bad_alloc&) {
      out_of_memory(pass, k);
    }
  }
  if (!w.close(pass)) return;
  for (hxJpegInfo& info : infos)
    if (info.output_add != nullptr) release(pass, "hxFree", hxFree(info.output_add));
}

int jpeg_single_decode(params_t& params, uint64_t& decoded) {
  std::printf("[ Decode Mode ] Single decode. \n");
  if (params.input == nullptr) params.input = "./test.jpeg";
  unsigned int size = 0;
  char* input = read_single_file(params.input, size);
  if (input == nullptr) {
    say_line("Open input file %s failed! Exit test.", quoted_text(params.input).c_str());
    return -1;
  }
  decode_pass pass{&params, pass_config(params), hxPaddingAlign1B};
  if (!run_workers(params.thread_num, [&](int k) { single_worker(pass, input, size, k); })) pass.failed = true;
  delete[] input;
  decoded = pass.decoded;
  return pass.failed ? -1 : 0;
}

int jpeg_batch_decode(params_t& params, uint64_t& decoded) {
  std::printf("[ Decode Mode ] Batch decode. \n");
  if (params.input == nullptr) params.input = "./images";
  std::vector<batch_file_info_t> files;
  if (!read_batch_file(params.input, params.batch_size, files)) {
    say_line("Read batch file %s failed! Exit test.", quoted_text(params.input).c_str());
    return -1;
  }
  decode_pass pass{&params, pass_config(params), hxPaddingAlign1B};
  if (!run_workers(params.thread_num, [&](int k) { batch_worker(pass, files, k); })) pass.failed = true;
  release_batch_files(files);
  decoded = pass.decoded;
  return pass.failed ? -1 : 0;
}

}  // namespace

int JpegGetInfocb(void* ctx) {
  auto* context = static_cast<jpeg_get_info_context*>(ctx);
  hxJpegGetInfoParameter* param = &context->param;
  hxJpegInfo* info = param->info;
  if (info == nullptr || info->output_add != nullptr) return 0;  // a worker keeps its buffer for all its decodes
  const hxError_t ret = hxMallocManaged(&info->output_add, info->output_len, 1);
  if (ret != hxSuccess) {
    // Said once per worker: its later pictures would only repeat it.
    if (!context->buffer_failure_said)
      std::printf("[%s:%d] hxMallocManaged return: %d\n", "JpegGetInfocb", __LINE__, static_cast<int>(ret));
    context->buffer_failure_said = true;
    info->output_add = nullptr;
    return 0;
  }
  param->context = info->output_add;
  return 0;
}

int Spscb(void* ctx) {
  auto* context = static_cast<jpeg_sps_context*>(ctx);
  const hxVPUSpsInfo& info = context->param.info;
  context->told = true;
  context->colour = info.format;
  if (info.chroma_format != hxChromaFormat422 && info.chroma_format != hxChromaFormat444) return 0;
  std::printf("not support YUV422P or YUV444P\n");
  if (context->batch != nullptr) {
    const std::string file = refused_batch_file(*context->batch, info);
    if (!file.empty())
      say_line("Refused %s: a %s JPEG.", quoted_text(file).c_str(),
               info.chroma_format == hxChromaFormat422 ? "4:2:2" : "4:4:4");
  }
  // Called on an engine thread while the workers wait: end at once, without
  // running the process's destructors under their feet.
  std::fflush(nullptr);
  _exit(1);
}

const char* colour_refusal(uint32_t colour, int format) {
  switch (colour) {
    case hxJpegColorRgb:
      return format >= hxDecPpRgb888Planer ? nullptr : "an RGB-coded JPEG decodes to the RGB formats (7 to 10) only";
    case hxJpegColorCmyk:
      return "a CMYK JPEG decodes to no output format";
    case hxJpegColorYcck:
      return "a YCCK JPEG decodes to no output format";
    default:
      return nullptr;
  }
}

std::string performance_text(long total_ms, uint64_t decoded, uint32_t thread_num, uint32_t decode_num,
                             uint32_t batch_size) {
  std::string text;
  uint64_t fps = 0;
  if (total_ms == 0)
    text = "==== warning:total_ms is 0, please check it ====\n";
  else
    fps = decoded * 1000 / static_cast<uint64_t>(total_ms);
  char line[256];
  std::snprintf(line, sizeof line,
                "[ Performance ] Codec thread number %d, decode %d frame per thread, batch size %d, test time %ld ms, "
                "FPS %d \n",
                static_cast<int>(thread_num), static_cast<int>(decode_num), static_cast<int>(batch_size), total_ms,
                static_cast<int>(fps));
  return text + line;
}

bool parse_commmand_line(int argc, const char* const argv[], params_t& params) {
  command_parser parser(argc, argv);
  bool version = false;
  parser.get_option(version, "--version", "-v", "Show jpeg decode testbench version.");
  parser.get_option(params.input, "--input", "-i", "Input file or directory(batch decode) name.", nullptr);
  parser.get_option(params.output, "--output", "-o", "Output file name.", nullptr);
  parser.get_option(params.output_dir, "--output-dir", "-O", "Specified the output directory.", nullptr);
  parser.get_option(params.batch_size, "--batch-size", "-b", "Batch decode size.", 0);
  parser.get_option(params.write_output, "--write-output", "-w", "Enable write output to file.", false);
  parser.get_option(params.thread_num, "--thread-num", "-t", "The number of multi-thread to decode.", 1);
  parser.get_option(params.output_format, "--output-format", "-f", "The decode ouput format.", 0);
  parser.get_option(params.decode_images, nullptr, "-n", "The total number of images specified to decode per thread.",
                    1);
  parser.get_option(params.device_id, "--device-id", "-d", "Select which device to deocde.", 0);
  parser.need_help_and_exit(0);
  if (!refuse_bad_arguments(parser)) return false;
  if (version) {
    std::printf("\n\t JPEG Decode Testbench Version: %d.%d \n\n", 1, 0);
    std::exit(0);
  }
  // Counts the workers, the engine's batches and the suffix table cannot take.
  if (params.thread_num < 0 || params.thread_num > kMaxThreads || params.batch_size < 0 ||
      params.batch_size > kMaxBatchSize || params.output_format < -1 || params.output_format > 10) {
    std::fprintf(stderr, "Invalid option value: thread number %d, batch size %d, output format %d\n", params.thread_num,
                 params.batch_size, params.output_format);
    return false;
  }
  if (params.output_format == hxDecPpPlanarOff || params.output_format == hxDecPpRgbOn) {
    std::fprintf(stderr,
                 "Invalid option value: output format %d is not one the tool takes (0, 1, 4 to 10; -1: 4 to 10 in "
                 "turn)\n",
                 params.output_format);
    return false;
  }
  if (params.decode_images < 0) {
    std::fprintf(stderr, "Invalid option value: images per thread %d\n", params.decode_images);
    return false;
  }
  return true;
}

int run_jpeg_decode_test(int argc, const char* const argv[]) {
  params_t params;
  try {
    if (!parse_commmand_line(argc, argv, params)) return 1;
  } catch (const std::bad_alloc&) {
    say_line("JPEG decode: out of memory reading the options, nothing decoded.");
    return 1;
  }
  int passes = 1;
  if (params.output_format == -1) {
    params.output_format = hxDecPpPlanarUnchanged;
    passes = 7;
  }
  // A device that does not exist is refused before any pass.
  if (const hxError_t e = hxSetDevice(params.device_id); e != hxSuccess) {
    std::fprintf(stderr, "Cannot select device %d: hxSetDevice failed with status %d\n", params.device_id,
                 static_cast<int>(e));
    return 1;
  }
  // Any failed pass fails the run: the status is the first failure's.
  int result = 0;
  for (int i = 0; i < passes; ++i) {
    statistic_fps timer(params);
    int pass = -1;
    try {
      pass = params.batch_size != 0 ? jpeg_batch_decode(params, timer.decoded_)
                                    : jpeg_single_decode(params, timer.decoded_);
    } catch (const std::bad_alloc&) {
      say_line("Pass stopped: out of memory.");  // its workers were joined before
    }
    if (result == 0) result = pass;
    ++params.output_format;
  }
  return result;
}
