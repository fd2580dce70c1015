// The watch of FFmpeg's send and receive calls (testkit/codec_calls.h): the
// program's own definitions of the four calls (and of avcodec_free_context)
// come before libavcodec's in the process's lookup, and hand each call on to
// libavcodec's (RTLD_NEXT).
#include "testkit/codec_calls.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace testkit {
namespace {

struct Watch {
  std::mutex mu;
  FailedForMemory failed = nullptr;
  std::set<const AVCodecContext*> broken;  // contexts whose call failed for memory
  CodecCalls seen;
  long fail_receive_in = 0;  // the receive (counted down) that answers fail_receive_rc
  int fail_receive_rc = 0;
};

Watch& watch() {
  static Watch* w = new Watch;  // outlives the codecs' last calls at exit
  return *w;
}

template <class Fn>
Fn real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) std::abort();  // libavcodec is not loaded after the program
  return reinterpret_cast<Fn>(f);
}

// Notes a call on `ctx` before it is handed on (called again after a
// failure?) and its answer after.
void before(const AVCodecContext* ctx) {
  Watch& w = watch();
  std::lock_guard<std::mutex> lk(w.mu);
  ++w.seen.calls;
  if (!w.broken.count(ctx)) return;
  ++w.seen.after_failure;
  const std::string name = ctx && ctx->codec ? ctx->codec->name : "?";
  if (w.seen.called_again.find(name) == std::string::npos)
    w.seen.called_again += (w.seen.called_again.empty() ? "" : " ") + name;
}

int after(const AVCodecContext* ctx, int rc) {
  Watch& w = watch();
  std::lock_guard<std::mutex> lk(w.mu);
  if (w.failed && w.failed(ctx ? ctx->codec : nullptr, rc)) {
    ++w.seen.failed;
    w.broken.insert(ctx);
  }
  return rc;
}

// True (and `rc` the answer) when this receive is the planted failure.
bool planted_receive_failure(int& rc) {
  Watch& w = watch();
  std::lock_guard<std::mutex> lk(w.mu);
  if (w.fail_receive_in <= 0 || --w.fail_receive_in > 0) return false;
  rc = w.fail_receive_rc;
  return true;
}

}  // namespace

void fail_receive_packet(long nth, int rc) {
  Watch& w = watch();
  std::lock_guard<std::mutex> lk(w.mu);
  w.fail_receive_in = nth;
  w.fail_receive_rc = rc;
}

void watch_codec_calls(FailedForMemory failed) {
  Watch& w = watch();
  std::lock_guard<std::mutex> lk(w.mu);
  w.failed = failed;
  w.broken.clear();
  w.seen = CodecCalls{};
}

CodecCalls codec_calls() {
  Watch& w = watch();
  std::lock_guard<std::mutex> lk(w.mu);
  return w.seen;
}

}  // namespace testkit

extern "C" {

int avcodec_send_frame(AVCodecContext* ctx, const AVFrame* frame) {
  static const auto next = testkit::real<int (*)(AVCodecContext*, const AVFrame*)>("avcodec_send_frame");
  testkit::before(ctx);
  return testkit::after(ctx, next(ctx, frame));
}

int avcodec_receive_packet(AVCodecContext* ctx, AVPacket* pkt) {
  static const auto next = testkit::real<int (*)(AVCodecContext*, AVPacket*)>("avcodec_receive_packet");
  testkit::before(ctx);
  if (int rc = 0; testkit::planted_receive_failure(rc)) return testkit::after(ctx, rc);
  return testkit::after(ctx, next(ctx, pkt));
}

int avcodec_send_packet(AVCodecContext* ctx, const AVPacket* pkt) {
  static const auto next = testkit::real<int (*)(AVCodecContext*, const AVPacket*)>("avcodec_send_packet");
  testkit::before(ctx);
  return testkit::after(ctx, next(ctx, pkt));
}

// A context freed is forgotten: a new one may come at its address.
void avcodec_free_context(AVCodecContext** ctx) {
  static const auto next = testkit::real<void (*)(AVCodecContext**)>("avcodec_free_context");
  if (ctx && *ctx) {
    testkit::Watch& w = testkit::watch();
    std::lock_guard<std::mutex> lk(w.mu);
    w.broken.erase(*ctx);
  }
  next(ctx);
}

int avcodec_receive_frame(AVCodecContext* ctx, AVFrame* frame) {
  static const auto next = testkit::real<int (*)(AVCodecContext*, AVFrame*)>("avcodec_receive_frame");
  testkit::before(ctx);
  return testkit::after(ctx, next(ctx, frame));
}

}  // extern "C"
