// codecmill loads both FFmpeg-facing layers: the platform layer (avplatform)
// and the runtime's video engine (hxvideo). Their encoders that start threads
// of their own open one at a time in the whole process, through the one copy
// of the open in avshared.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "avplatform/avplatform.h"
#include "avshared/threaded_open.h"
#include "hx/hx_video.h"
#include "vpu_driver.h"

namespace {

std::atomic<int> g_inside{0}, g_most{0}, g_begun{0};

void Watch(const char*, bool begins) {
  if (!begins) {
    --g_inside;
    return;
  }
  ++g_begun;
  const int now = ++g_inside;
  int seen = g_most.load();
  while (now > seen && !g_most.compare_exchange_weak(seen, now)) {
  }
}

// SVT-AV1 through the platform layer.
int OpenThroughTheLayer() {
  const AvpCodec* codec = avp_find_encoder_by_name("av1_qvenc");
  AVCodecContext* ctx = avp_codec_alloc_context3(codec);
  if (!ctx) return AVERROR(ENOMEM);
  ctx->width = 320;
  ctx->height = 240;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  const int ret = avp_codec_open2(ctx, codec, nullptr);
  avp_codec_free_context(&ctx);
  return ret;
}

// libx265 through the video engine (it opens in the configuration).
int OpenThroughTheEngine() {
  hxVPUInst inst = nullptr;
  if (hxVpueOpen(&inst) != hxSuccess) return -1;
  hxVPUEncParamterType c = vpu_driver::encoder_config(hxVpuHevc, 320, 240);
  const hxError_t e = hxVpueCtrl(inst, hxSetEncAll, &c);
  hxVpueClose(inst);
  return e;
}

TEST(SharedOpen, BothLayersOpenOneAtATimeInTheProcess) {
  g_inside = g_most = g_begun = 0;
  avshared::set_open_watch_for_testing(Watch);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<int> got(4, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return go; });
      }
      got[i] = i % 2 ? OpenThroughTheEngine() : OpenThroughTheLayer();
    });
  {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  avshared::set_open_watch_for_testing(nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], 0) << (i % 2 ? "the engine" : "the layer") << " " << i;
  EXPECT_EQ(g_begun.load(), 4);  // every open, of both layers, went through the one copy
  EXPECT_EQ(g_most.load(), 1);
}

}  // namespace
