// The video engine test tool: environment, option walk, dies of the device,
// then the single googletest case whose body starts the chosen run.
#include "video_entry.h"

#include <gtest/gtest.h>
#include <mcheck.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "dma_stress.h"
#include "video_options.h"
#include "video_stress.h"

namespace {

// SIGINT stays blocked in every thread; this thread takes it and does the
// handler's work (prints, runtime calls) outside signal context. False, after
// a line, when the thread cannot start.
bool start_sigint_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  signal(SIGINT, SIG_DFL);  // an ignored SIGINT would never reach sigwait
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) signal_int(sig);
      }
    }).detach();
    return true;
  } catch (const std::exception& e) {  // std::system_error: refused; std::bad_alloc: no memory for its state
    std::printf("cannot start the interrupt thread (%s), stopping\n", e.what());
    std::fflush(stdout);
    return false;
  }
}

}  // namespace

void vidrig_video_defaults() {
  g_video = video_settings{};
  arg.id = 0;
  arg.file_count = 0;
  show_fps_flag = false;
}

int vidrig_video_test_body() {
  const video_settings& o = g_video;
  const bool copy_or_alloc = o.dma_perf_test_flag || o.dma_test_flag || o.memory_test_flag;
  if (!copy_or_alloc && (!o.command_mode_flag || arg.file_count == 0)) {
    std::printf("No command or no file, Please usage: vidrig -h\n");
    std::fflush(stdout);
    std::exit(1);
  }
  if (const hxError_t e = select_device(o); e != hxSuccess) {
    std::printf("%s\n", failed_call(selects_die(o) ? "hxSetSubDevice" : "hxSetDevice", e).c_str());
    std::printf("error, device %d unusable\n", o.device_id);
    std::fflush(stdout);
    std::exit(1);
  }
  if (o.dma_perf_test_flag) return DmaPerfSweep();
  if (o.dma_test_flag) return DmaTestStress(static_cast<int32_t>(o.concurrency_num), o.test_times, 4194304);
  if (o.memory_test_flag) return MallocfTestStress(static_cast<int32_t>(o.concurrency_num), o.test_times, 4194304);
  return VpuStress(static_cast<int>(arg.file_count));
}

int vidrig_video_main(int argc, char* argv[]) {
  if (const char* flag = std::getenv("SDK_DEBUG_FLAG")) {
    const unsigned long v = std::strtoul(flag, nullptr, 10);
    if (v & DISPLAY_FPS) {
      std::printf("sdk debug flag 0x%x\n", static_cast<unsigned>(v));
      show_fps_flag = true;
    }
  }
  if (argc < 2) {
    std::printf("example: exe [-vpue][-vpud] file1 file2 ... fileN\n");
    std::printf(
        "vpue bitrate control example: vidrig -vpue -h264 -bitrateWindow88 -fps_numer25 -fps_denom1 "
        "-bps12800000 -qpmax45 -qpmin10 -rc_mode3 -ctbRc2 -picRc2 -gopsize50 file1 \n");
    return 0;
  }
  switch (video_option_walk(argc, argv, g_video, arg)) {
    case walk_status::exit_ok:
      return 0;
    case walk_status::exit_fail:
      return 1;
    case walk_status::run:
      break;
  }
  if (g_video.power_test_flag == POWER_ON && !start_sigint_thread()) return 1;
  int dies = 0;
  if (hxGetSubDeviceCount(static_cast<int>(g_video.device_id), &dies) != hxSuccess) {
    std::printf("get device %d sub device count error\n", g_video.device_id);
  } else {
    g_video.die_count = dies;
    std::printf("device id:%d, sub device count:%d\n", g_video.device_id, dies);
  }
  std::fflush(stdout);
  testing::InitGoogleTest(&argc, argv);
  if (g_video.mcheck_flag) mtrace();
  const int result = RUN_ALL_TESTS();
  if (g_video.mcheck_flag) muntrace();
  return result;
}
