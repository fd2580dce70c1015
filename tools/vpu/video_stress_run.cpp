// A run of the video stress tool: every channel named, set up and started,
// the stdin command thread, the channels joined and the summary.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "video_stress.h"

namespace {

std::mutex clock_mutex;
std::function<time_t()> naming_clock;

time_t naming_now() {
  std::lock_guard<std::mutex> lk(clock_mutex);
  return naming_clock ? naming_clock() : time(nullptr);
}

const char* const kPlus56 = "++++++++++++++++++++++++++++++++++++++++++++++++++++++++";

// The channels of a run, owned by it.
using Channels = std::vector<std::unique_ptr<VpuPipelineStress>>;

// Joins every channel, prints the summary and deletes them; returns the
// number of channels whose output failed.
int join_channels(Channels& ch, RunControl& run, int64_t setup_start_ms) {
  int failures = 0;
  int rate0 = 0;
  for (const auto& c : ch) {
    VpuPipelineStress* h = c.get();
    if (h->th_put.joinable()) h->th_put.join();
    if (h->th_get.joinable()) h->th_get.join();
    if (h->th_wait.joinable()) h->th_wait.join();
    h->end_ts = steady_ms();  // the channel's work is done: the rate thread's wait is not part of it
    {
      std::lock_guard<std::mutex> lk(h->fps_mutex);
      h->fps_end = true;
    }
    h->fps_wake.notify_all();
    if (h->th_fps.joinable()) h->th_fps.join();
    if (h->case_id == 0) {
      const int64_t frames =
          g_video.test_mode == TEST_ONLY_VPUD ? h->vpud_handled_frame_num.load() : h->vpue_handled_frame_num.load();
      const int64_t dt = h->end_ts - h->start_ts.load();
      rate0 = dt > 0 && h->start_ts.load() != 0 ? static_cast<int>(frames * 1000 / dt) : 0;
    }
    if (h->refused_inputs.load() > 1)
      std::printf("channel %d: %u submissions refused in all\n", h->case_id, h->refused_inputs.load());
    if (h->output_failed.load()) ++failures;
    if (h->stream != nullptr) hxStreamDestroy(h->stream);
  }
  std::printf("\n%s\n", kPlus56);
  std::printf("total tasks finished in %lf sec with %d channels [channel0 fps: %d ]\r\n",
              static_cast<double>(steady_ms() - setup_start_ms) / 1000.0, static_cast<int>(ch.size()), rate0);
  std::printf("%s+\n", kPlus56);
  std::fflush(stdout);
  run.forget_channels();
  ch.clear();
  return failures;
}

}  // namespace

std::string make_output_name(int case_id, int pid, time_t now, test_mode_t mode, hxVPUCodecType format) {
  struct tm t {};
  gmtime_r(&now, &t);
  const char* ext = ".yuv";
  if (mode == TEST_ONLY_VPUE || mode == TEST_VPUD_VPUE_PIPELINE) {
    switch (format) {
      case hxVpuHevc:
        ext = ".265";
        break;
      case hxVpuH264:
        ext = ".264";
        break;
      case hxVpuAv1:
        ext = ".ivf";
        break;
      case hxVpuJpeg:
        ext = ".jpeg";
        break;
      default:
        std::printf("error encode type %d\n", format);
        return "";
    }
  }
  char name[256];
  std::snprintf(name, sizeof name, "%s.%s.%d_%02d%02d_%02d_%02d_%d_case%d%s", "codec_out", "vpu.pipeline",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour + 8, t.tm_min, pid, case_id, ext);
  return name;
}

void set_naming_clock(std::function<time_t()> clock) {
  std::lock_guard<std::mutex> lk(clock_mutex);
  naming_clock = std::move(clock);
}

CommandLine_test::CommandLine_test(std::shared_ptr<RunControl> run) : vpu_test(std::move(run)) {}

bool CommandLine_test::start() {
  try {
    thread1 = std::thread(command_thread, vpu_test);
    return true;
  } catch (const std::exception& e) {  // std::system_error: refused; std::bad_alloc: no memory for its state
    std::printf("cannot start the command thread (%s), stopping\n", e.what());
    std::fflush(stdout);
    vpu_test->stop_run();
    return false;
  }
}

void CommandLine_test::join() {
  if (!thread1.joinable()) return;
  // Without a submit thread left (every channel failed) nothing is there to stop.
  if (vpu_test->wait_command_end(!g_video.no_task_flag))
    thread1.join();
  else
    thread1.detach();  // the run ended on its own: nobody waits for a "stop" any more
}

void CommandLine_test::command_thread(std::shared_ptr<RunControl> vpu_test) {
  struct Ended {  // however the thread ends, the run's wait for it does too
    RunControl& run;
    ~Ended() { run.command_thread_ended(); }
  } ended{*vpu_test};
  std::string line;
  const char* stars = "****************************************************************************************";
  for (;;) {
    bool got = false;
    try {
      got = static_cast<bool>(std::getline(std::cin, line));
    } catch (const std::bad_alloc&) {  // a line longer than memory holds: nobody can be heard any more
      std::printf("command thread: out of memory reading a command, stopping\n");
      vpu_test->stop_run();
      return;
    }
    if (!got) {  // end of input: nobody can type "stop" any more
      vpu_test->force_stop_all();
      std::printf("command thread end \n");
      return;
    }
    if (line == "fps on") {
      show_fps_flag = true;
    } else if (line == "fps off") {
      show_fps_flag = false;
    } else if (line == "stop") {
      vpu_test->force_stop_all();
      std::printf("command thread end \n");
      std::fflush(stdout);
      return;
    } else if (line == "help") {
      std::printf("\n%s\n", stars);
      std::printf("              fps on\t: turn on fps \n");
      std::printf("              fps off\t: turn off fps \n");
      std::printf("              stop   \t: exit app \n");
      std::printf("%s\n", stars);
    } else {
      std::printf("cmd[%s] is not supoort, you can tap help \n", line.c_str());
    }
    std::fflush(stdout);
  }
}

namespace {

// The raw pictures of an encoding channel, as its case's name gives them
// (read when the list was walked, else here): false, after the channel
// failed with a line, when the name gives none the tool can load.
bool take_raw_picture(VpuPipelineStress* h) {
  CaseParam& c = *h->case_param;
  read_raw_case(c);
  const hxVPUEncParamterType& p = c.raw.picture;
  if (c.raw.state != RawCase::usable) {
    h->setup_failed = true;
    if (c.raw.state == RawCase::bad_name)
      report_channel_failure(h, c.raw.why);
    else
      report_channel_failuref(h, "error, yuv format not support! (pixel type %u, %ux%u)", p.pixfmt, p.width, p.height);
    return false;
  }
  // Refused before any frame buffer is allocated: the picture's bytes fit 32 bits.
  if (p.width > kMaxRawSide || p.height > kMaxRawSide) {
    h->setup_failed = true;
    report_channel_failuref(h, "raw pictures of %ux%u are beyond %ux%u", p.width, p.height, kMaxRawSide, kMaxRawSide);
    return false;
  }
  h->cfg = p;
  h->one_frame_size = static_cast<uint32_t>(raw_frame_bytes(p.pixfmt, p.width, p.height));
  return true;
}

// Names, configures and starts channel i of the run; false when the run
// cannot start any more channels. Throws std::bad_alloc when memory runs out
// (nothing of the channel is started then).
bool start_channel(Channels& ch, RunControl& run, int i, int count) {
  const test_mode_t m = g_video.test_mode;
  ch.push_back(std::make_unique<VpuPipelineStress>(i, &arg.param[i], run));  // room reserved
  VpuPipelineStress* h = ch.back().get();
  run.enlist(h->force_stop_flag);  // room reserved
  const std::string name = make_output_name(i, static_cast<int>(getpid()), naming_now(), m, g_video.vpue_output_format);
  std::snprintf(h->file_output, sizeof h->file_output, "%s", name.c_str());
  if ((m == TEST_ONLY_VPUE || m == TEST_VPUE_VPUD_PIPELINE) && !take_raw_picture(h))
    return true;  // the channel failed before it started
  if (!select_channel_device(h) || !setup_call_ok(h, "hxStreamCreate", hxStreamCreate(&h->stream)))
    return true;  // the channel failed before it started
  h->display_fps = (i == 0 || i == count - 1) && g_video.power_test_flag != POWER_ON ? 1 : 0;
  if (!g_video.no_task_flag) {
    if (!start_channel_thread(h, h->th_put, VpuPipelineStress::sendThread, "submit")) return false;
    run.submit_thread_started();  // the thread may have ended already: the count then comes back to its balance
  }
  if (h->display_fps && !start_channel_thread(h, h->th_fps, VpuPipelineStress::timer_thread, "rate")) return false;
  if (g_video.safe_ability_check_flag && (m == TEST_ONLY_VPUE || m == TEST_ONLY_VPUD)) {
    auto& mu = m == TEST_ONLY_VPUE ? h->vpue_mutex_frame : h->vpud_mutex_frame;
    auto& cv = m == TEST_ONLY_VPUE ? h->vpue_condition_frame : h->vpud_condition_frame;
    std::unique_lock<std::recursive_mutex> lk(mu);
    if (h->total_frame_num.load() == 0) cv.wait_for(lk, std::chrono::seconds(10));
  }
  return true;
}

}  // namespace

int VpuStress(int count) {
  const int64_t setup_start = steady_ms();
  count = std::min(count, static_cast<int>(kMaxInputFiles));
  // Shared with the command thread, which may outlive the run (below).
  std::shared_ptr<RunControl> run;
  Channels ch;
  try {
    run = std::make_shared<RunControl>(static_cast<size_t>(count));
    ch.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    std::printf("cannot allocate the run's table of %d channels, stopping\n", count);
    std::fflush(stdout);
    return 1;
  }
  int lost = 0;  // channels that could not be had
  for (int i = 0; i < count && !run->run_stopped(); ++i) {
    try {
      if (!start_channel(ch, *run, i, count)) break;
    } catch (const std::bad_alloc&) {
      // Nothing of this channel runs: the ones started finish or stop.
      if (ch.size() > static_cast<size_t>(i)) {
        ch.back()->output_failed = true;
        std::printf("channel %d: out of memory setting it up, stopping\n", i);
      } else {
        ++lost;
        std::printf("channel %d: cannot allocate %zu bytes for it, stopping\n", i, sizeof(VpuPipelineStress));
      }
      std::fflush(stdout);
      run->stop_run();
      break;
    }
  }
  CommandLine_test command(run);
  const bool commands_ok = !(g_video.stress_flag || g_video.no_task_flag) || command.start();
  command.join();
  return join_channels(ch, *run, setup_start) + lost + (commands_ok ? 0 : 1);
}
