// The room check, the open on a thread of its own watched by that thread's
// processor time, the cost table and the guarded encoder open.
#include "avshared/threaded_open.h"

#include "avshared/codec_facts.h"

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace avshared {
namespace {

std::mutex g_open_mu;  // one open at a time
std::mutex g_stuck_mu;
std::set<std::string>* g_stuck = nullptr;  // codecs whose open was left behind (under g_stuck_mu)
std::atomic<long long> g_bound_ms{10000};
std::atomic<OpenWatch> g_watch{nullptr};

bool stuck(const char* codec) {
  std::lock_guard<std::mutex> lk(g_stuck_mu);
  return g_stuck && g_stuck->count(codec);
}

void mark_stuck(const char* codec) noexcept {
  try {
    std::lock_guard<std::mutex> lk(g_stuck_mu);
    if (!g_stuck) g_stuck = new std::set<std::string>;
    g_stuck->insert(codec);
  } catch (...) {
    // No memory to remember it: the next open of this codec may wait on the
    // one left behind.
  }
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
};

void* wait_at_gate(void* p) {
  auto* g = static_cast<Gate*>(p);
  std::unique_lock<std::mutex> lk(g->mu);
  g->cv.wait(lk, [g] { return g->go; });
  return nullptr;
}

// The open, shared by the caller and the thread that runs it.
struct Job {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::string codec;
  std::function<int()> open;
};

// The processor time a thread has used, in ns; -1 when it cannot be read.
long long cpu_ns(bool have, clockid_t clock) {
  timespec ts;
  if (!have || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The value of `key` in a codec's own parameters ("a=1:b=2"), or "".
std::string param_of(const char* params, const char* key) {
  if (!params) return "";
  const std::string s = params, k = std::string(key) + "=";
  size_t at = 0;
  while (at <= s.size()) {
    const size_t end = std::min(s.find(':', at), s.size());
    if (s.compare(at, k.size(), k) == 0) return s.substr(at + k.size(), end - at - k.size());
    at = end + 1;
  }
  return "";
}

// A count of threads given in the parameters; `absent` when not given.
int threads_param(const std::string& v, int absent) {
  if (v.empty()) return absent;
  if (v == "none") return 0;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || *end || n < 0 || n > 1024) return absent;
  return static_cast<int>(n);
}

bool starts_threads(const EncoderFacts& f) { return f.open_threads > 0 || f.thread_params[0].key; }

int guarded_open(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) noexcept {
  try {
    errno = 0;
    const int rc = avcodec_open2(ctx, codec, options);
    // libx264 and libx265 fail their own open as AVERROR_EXTERNAL and
    // AVERROR_INVALIDDATA, whether a setting was refused or an allocation
    // failed; the failed allocation left ENOMEM behind.
    if ((rc == AVERROR_EXTERNAL || rc == AVERROR_INVALIDDATA) && errno == ENOMEM) return AVERROR(ENOMEM);
    // An encoder that opens without a parameter whose copy could not be had
    // (it only warns): such an open is not kept.
    const EncoderFacts* facts = encoder_facts(codec);
    if (rc == 0 && errno == ENOMEM && facts && facts->opens_without_a_failed_param) {
      avcodec_close(ctx);
      return AVERROR(ENOMEM);
    }
    return rc;
  } catch (...) {
    return AVERROR(ENOMEM);  // libx265 throws when its own allocation fails
  }
}

}  // namespace

bool threads_can_start(int threads) {
  if (threads <= 0) return true;
  Gate gate;
  std::vector<pthread_t> started;
  try {
    started.reserve(static_cast<size_t>(threads));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int i = 0; i < threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, wait_at_gate, &gate) != 0) break;
    started.push_back(t);
  }
  {
    std::lock_guard<std::mutex> lk(gate.mu);
    gate.go = true;
  }
  gate.cv.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  return started.size() == static_cast<size_t>(threads);
}

void set_open_bound_for_testing(std::chrono::milliseconds bound) { g_bound_ms.store(bound.count()); }

void set_open_watch_for_testing(OpenWatch watch) { g_watch.store(watch); }

bool threaded_open_cost(const char* codec, int width, int height, const char* params, ThreadedOpen& need) {
  const EncoderFacts* f = encoder_facts(codec);
  if (!f || !starts_threads(*f)) return false;
  const size_t pixels = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  need.codec = f->name;
  need.threads = f->open_threads;
  for (const ThreadParam& t : f->thread_params)
    if (t.key) need.threads += std::max(t.least, threads_param(param_of(params, t.key), processors));
  need.memory = f->open_memory + f->open_memory_per_pixel * pixels;
  need.stuck_open_blocks_others = f->stuck_open_blocks_others;
  return true;
}

OpenOutcome open_threaded(const ThreadedOpen& need, std::function<int()> open, int& rc) {
  rc = 0;
  std::lock_guard<std::mutex> one_at_a_time(g_open_mu);
  if (need.stuck_open_blocks_others && stuck(need.codec)) return OpenOutcome::NoRoom;
  {
    // The codec's memory and its threads' stacks must fit together.
    void* reserved = nullptr;
    if (need.memory) {
      reserved = mmap(nullptr, need.memory, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (reserved == MAP_FAILED) return OpenOutcome::NoRoom;
    }
    const bool room = threads_can_start(need.threads + 1);  // the opener's own thread too
    if (reserved) munmap(reserved, need.memory);
    if (!room) return OpenOutcome::NoRoom;
  }
  std::shared_ptr<Job> job;
  clockid_t clock{};
  bool have_clock = false;
  try {
    job = std::make_shared<Job>();
    job->codec = need.codec;
    job->open = std::move(open);
    std::thread opener([job] {
      const OpenWatch watch = g_watch.load();
      if (watch) watch(job->codec.c_str(), true);
      int r = -1;
      try {
        r = job->open();
      } catch (...) {
      }
      if (watch) watch(job->codec.c_str(), false);
      {
        std::lock_guard<std::mutex> lk(job->mu);
        job->rc = r;
        job->done = true;
      }
      job->cv.notify_all();
    });
    have_clock = pthread_getcpuclockid(opener.native_handle(), &clock) == 0;
    opener.detach();
  } catch (...) {
    return OpenOutcome::NoRoom;  // no memory for the job, or its thread did not start
  }
  // Waited for while its thread works. The clock is read with the job's lock
  // held while it is not done: its thread has not ended then.
  const auto bound = std::chrono::milliseconds(g_bound_ms.load());
  const auto step =
      std::clamp<std::chrono::milliseconds>(bound / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
  std::unique_lock<std::mutex> lk(job->mu);
  long long worked = cpu_ns(have_clock, clock);
  auto idle_since = std::chrono::steady_clock::now();
  while (!job->cv.wait_for(lk, step, [&] { return job->done; })) {
    const long long now_worked = cpu_ns(have_clock, clock);
    const auto now = std::chrono::steady_clock::now();
    if (now_worked != worked) {
      worked = now_worked;
      idle_since = now;
    } else if (now - idle_since >= bound) {
      if (need.stuck_open_blocks_others) mark_stuck(need.codec);
      return OpenOutcome::LeftBehind;
    }
  }
  rc = job->rc;
  return OpenOutcome::Ran;
}

void free_encoder_context(AVCodecContext** ctx) {
  if (!ctx || !*ctx) return;
  const AVCodec* codec = (*ctx)->codec;
  const EncoderFacts* facts = codec && av_codec_is_encoder(codec) ? encoder_facts(codec) : nullptr;
  std::unique_lock<std::mutex> turn(g_open_mu, std::defer_lock);
  if (facts && facts->closes_one_at_a_time_with_opens) turn.lock();
  avcodec_free_context(ctx);
}

OpenOutcome open_encoder(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options, int& rc) {
  rc = AVERROR(ENOMEM);
  const EncoderFacts* facts = encoder_facts(codec);
  if (!facts || !starts_threads(*facts)) {
    rc = guarded_open(ctx, codec, options);
    return OpenOutcome::Ran;
  }
  const char* key = facts->params_key;
  ThreadedOpen need;
  // The parameters the open is given, else those set on the context; none
  // readable (memory short): the processors' count of threads is reckoned.
  const AVDictionaryEntry* given = options ? av_dict_get(*options, key, nullptr, 0) : nullptr;
  uint8_t* set = nullptr;
  if (!given && ctx->priv_data && av_opt_get(ctx->priv_data, key, 0, &set) < 0) set = nullptr;
  threaded_open_cost(codec->name, ctx->width, ctx->height, given ? given->value : reinterpret_cast<const char*>(set),
                     need);
  av_free(set);
  // The options go with the open: an open left behind keeps them.
  std::shared_ptr<AVDictionary*> held;
  try {
    held = std::make_shared<AVDictionary*>(options ? *options : nullptr);
  } catch (const std::bad_alloc&) {
    return OpenOutcome::NoRoom;
  }
  if (options) *options = nullptr;
  OpenOutcome outcome = OpenOutcome::NoRoom;
  try {
    outcome = open_threaded(
        need, [ctx, codec, held]() -> int { return guarded_open(ctx, codec, held.get()); }, rc);
  } catch (...) {
    outcome = OpenOutcome::NoRoom;  // no memory for the open's function
  }
  if (outcome != OpenOutcome::Ran) rc = AVERROR(ENOMEM);
  if (outcome != OpenOutcome::LeftBehind && options) *options = *held;
  return outcome;
}

}  // namespace avshared
