// The video decoder's output-buffer supply alone: its states and what moves
// it between them (buffers handed over, a request seen twice, a buffer too
// small while a picture waits, the configuration), what each picture takes
// (a caller's buffer, an engine-owned one, or a wait), give-back, the
// engine buffers' bound and their replacement, a stop, and an engine buffer
// that cannot be made. Pictures that wait do so on a thread of their own;
// the test waits for their request and their buffer with a bound.
#include "buffer_supply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "hx/hx_video_testing.h"

namespace {

using hxvid::BufferSupply;
using State = BufferSupply::State;
constexpr auto kBound = std::chrono::seconds(60);

// The instance the supply serves: whether it stops, and the requests it
// announced.
class FakeOwner : public BufferSupply::Owner {
 public:
  bool stopped = false;  // under the supply's lock
  bool buffers_unwanted() override { return stopped; }
  void ask_for_buffer(uint32_t bytes) override {
    std::lock_guard<std::mutex> lk(mu_);
    asks_.push_back(bytes);
    cv_.notify_all();
  }
  // The requests announced, once there are `n` of them (or after the bound).
  std::vector<uint32_t> asks(size_t n = 0) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kBound, [&] { return asks_.size() >= n; });
    return asks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> asks_;
};

struct Taken {
  bool ok = false;
  BufferSupply::Buf buf;
  int err = 0;
};

class BufferSupplyTest : public testing::Test {
 protected:
  void SetUp() override {
    hx::testing::clear_faults();
    ASSERT_EQ(hxSetDevice(0), hxSuccess);
    supply = std::make_unique<BufferSupply>(mu, cv, owner, 0);
  }
  void TearDown() override {
    stop();  // no picture is left waiting
    supply.reset();
    hx::testing::clear_faults();
    const auto left = hx::testing::video::outstanding();
    EXPECT_EQ(left.caller_buffers, 0);
    EXPECT_EQ(left.engine_buffers, 0);
    EXPECT_EQ(hx::testing::device_memory_in_use(0), 0u);
  }

  // A call made with the supply's lock held, as its owner makes it.
  template <class F>
  auto locked(F f) {
    std::lock_guard<std::mutex> lk(mu);
    return f(*supply);
  }
  State state() {
    return locked([](BufferSupply& s) { return s.state(); });
  }
  void hand(void* p, uint32_t len) {
    locked([&](BufferSupply& s) { s.hand(p, len, hxVpuHostMemory); });
  }
  Taken take(size_t size) {
    Taken t;
    t.ok = supply->acquire(size, t.buf, t.err);
    return t;
  }
  // A picture that takes its buffer on a thread of its own.
  std::future<Taken> take_later(size_t size) {
    return std::async(std::launch::async, [this, size] { return take(size); });
  }
  static Taken result(std::future<Taken>& f) {
    if (f.wait_for(kBound) != std::future_status::ready) return {};
    return f.get();
  }
  void stop() {
    locked([&](BufferSupply&) { return owner.stopped = true; });
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  FakeOwner owner;
  std::unique_ptr<BufferSupply> supply;
  unsigned char a[64], b[256], c[512];  // the caller's buffers
};

TEST_F(BufferSupplyTest, CallerBuffersGoToPicturesInTheOrderHandedWhenLargeEnough) {
  EXPECT_EQ(state(), State::kAwaitingCaller);
  hand(a, sizeof a);
  hand(b, sizeof b);
  EXPECT_EQ(state(), State::kCallerBuffers);
  EXPECT_TRUE(locked([&](BufferSupply& s) { return s.holds(a) && s.holds(b) && !s.holds(c); }));
  const Taken big = take(100);  // a is too small: b
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.buf.p, b);
  EXPECT_FALSE(big.buf.engine);
  const Taken small = take(10);
  ASSERT_TRUE(small.ok);
  EXPECT_EQ(small.buf.p, a);
  EXPECT_EQ(hx::testing::video::outstanding().caller_buffers, 0);
  // A buffer whose picture failed goes back to the caller's list.
  supply->give_back(big.buf);
  EXPECT_TRUE(locked([&](BufferSupply& s) { return s.holds(b); }));
  EXPECT_EQ(hx::testing::video::outstanding().caller_buffers, 1);
  EXPECT_TRUE(owner.asks().empty());
}

// A picture without a buffer asks (the request is pending before it is
// announced) and waits; a buffer too small for it is refused and it goes on
// waiting, since a caller that never handed one over may still hand one.
TEST_F(BufferSupplyTest, APictureWithoutABufferAsksAndTakesTheOneHandedOver) {
  EXPECT_FALSE(locked([](BufferSupply& s) { return s.refuses(1); }));  // nothing waits
  std::future<Taken> waiting = take_later(200);
  ASSERT_EQ(owner.asks(1), std::vector<uint32_t>{200});
  EXPECT_EQ(locked([](BufferSupply& s) { return s.pending(); }), 200u);
  EXPECT_TRUE(locked([](BufferSupply& s) { return s.refuses(sizeof a); }));
  EXPECT_EQ(state(), State::kAwaitingCaller);
  EXPECT_FALSE(locked([&](BufferSupply& s) { return s.holds(a); }));  // refused: not kept
  hand(b, sizeof b);
  const Taken t = result(waiting);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.buf.p, b);
  EXPECT_EQ(locked([](BufferSupply& s) { return s.pending(); }), 0u);
  EXPECT_EQ(state(), State::kCallerBuffers);
  EXPECT_EQ(owner.asks().size(), 1u);
}

// A caller that handed buffers over, then one too small while a picture
// waits: the picture takes an engine-owned buffer, and so do the next ones
// that find none of the caller's, until the caller hands one over again.
TEST_F(BufferSupplyTest, OutgrownCallerBuffersGiveWayToEngineBuffers) {
  hand(a, sizeof a);
  ASSERT_TRUE(take(sizeof a).ok);
  std::future<Taken> waiting = take_later(200);
  ASSERT_EQ(owner.asks(1).size(), 1u);
  EXPECT_TRUE(locked([&](BufferSupply& s) { return s.refuses(sizeof a); }));
  EXPECT_EQ(state(), State::kOutgrown);
  const Taken t = result(waiting);
  ASSERT_TRUE(t.ok);
  EXPECT_TRUE(t.buf.engine);
  EXPECT_EQ(t.buf.len, 200u);
  EXPECT_EQ(t.buf.memtype, uint32_t{hxVpuDeviceMemory});
  // The next picture that finds no caller's buffer does not ask.
  const Taken next = take(100);
  ASSERT_TRUE(next.ok);
  EXPECT_TRUE(next.buf.engine);
  EXPECT_EQ(owner.asks().size(), 1u);
  // A buffer handed over again is taken again.
  hand(c, sizeof c);
  EXPECT_EQ(state(), State::kCallerBuffers);
  const Taken caller = take(300);
  ASSERT_TRUE(caller.ok);
  EXPECT_EQ(caller.buf.p, c);
  for (const Taken* e : {&t, &next}) locked([&](BufferSupply& s) { s.take_back_engine_buffer(e->buf.p, e->buf.len); });
  EXPECT_EQ(locked([](BufferSupply& s) { return s.engine_buffers(); }), 2u);
}

// Buffers handed over but all too small: the picture takes an engine-owned
// one without asking; theirs stay for smaller pictures.
TEST_F(BufferSupplyTest, EngineBufferWhenNoCallerBufferFits) {
  hand(a, sizeof a);
  const Taken t = take(100);
  ASSERT_TRUE(t.ok);
  EXPECT_TRUE(t.buf.engine);
  EXPECT_TRUE(owner.asks().empty());
  EXPECT_TRUE(locked([&](BufferSupply& s) { return s.holds(a); }));
  EXPECT_EQ(state(), State::kCallerBuffers);
  supply->give_back(t.buf);  // an engine buffer goes back to the engine's list
  const Taken again = take(100);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.buf.p, t.buf.p);
  EXPECT_EQ(locked([](BufferSupply& s) { return s.engine_buffers(); }), 1u);
  supply->give_back(again.buf);
}

// The two ways into kEngineOwned, for good: the configuration, and a caller
// that never handed a buffer over and saw the request twice from outside
// the callbacks (a sighting from inside one does not count).
TEST_F(BufferSupplyTest, EngineOwnedByConfigurationOrByACallerThatNeverHands) {
  struct Row {
    const char* label;
    bool configured;
  } rows[] = {{"configured", true}, {"asked twice", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    supply = std::make_unique<BufferSupply>(mu, cv, owner, 0);
    locked([&](BufferSupply& s) { s.configure(r.configured); });
    Taken t;
    if (r.configured) {
      EXPECT_EQ(state(), State::kEngineOwned);
      t = take(100);
    } else {
      const size_t asked = owner.asks().size();
      std::future<Taken> waiting = take_later(100);
      ASSERT_EQ(owner.asks(asked + 1).size(), asked + 1);
      locked([](BufferSupply& s) { s.request_seen(true); });
      locked([](BufferSupply& s) { s.request_seen(false); });
      EXPECT_EQ(state(), State::kAwaitingCaller);
      locked([](BufferSupply& s) { s.request_seen(true); });
      EXPECT_EQ(state(), State::kEngineOwned);
      t = result(waiting);
    }
    ASSERT_TRUE(t.ok);
    EXPECT_TRUE(t.buf.engine);
    // Buffers handed over now are kept, but pictures take engine buffers.
    hand(b, sizeof b);
    EXPECT_EQ(state(), State::kEngineOwned);
    const Taken next = take(100);
    ASSERT_TRUE(next.ok);
    EXPECT_TRUE(next.buf.engine);
    EXPECT_NE(next.buf.p, t.buf.p);
    locked([&](BufferSupply& s) {
      s.take_back_engine_buffer(t.buf.p, t.buf.len);
      s.take_back_engine_buffer(next.buf.p, next.buf.len);
    });
  }
}

// An engine buffer taken back serves the next picture it fits; one too
// small for it is replaced (released, a larger one made in its place).
TEST_F(BufferSupplyTest, EngineBuffersAreReusedAndReplacedWhenTooSmall) {
  locked([](BufferSupply& s) { s.configure(true); });
  const Taken first = take(100);
  ASSERT_TRUE(first.ok);
  locked([&](BufferSupply& s) { s.take_back_engine_buffer(first.buf.p, first.buf.len); });
  const Taken same = take(80);
  ASSERT_TRUE(same.ok);
  EXPECT_EQ(same.buf.p, first.buf.p);
  locked([&](BufferSupply& s) { s.take_back_engine_buffer(same.buf.p, same.buf.len); });
  const Taken larger = take(4096);
  ASSERT_TRUE(larger.ok);
  EXPECT_EQ(larger.buf.len, 4096u);
  EXPECT_EQ(locked([](BufferSupply& s) { return s.engine_buffers(); }), 1u);
  EXPECT_EQ(hx::testing::video::outstanding().engine_buffers, 1);
  locked([&](BufferSupply& s) { s.take_back_engine_buffer(larger.buf.p, larger.buf.len); });
}

// With every engine buffer in use a picture waits for one to come back,
// and takes that one.
TEST_F(BufferSupplyTest, AtMostSixteenEngineBuffers) {
  locked([](BufferSupply& s) { s.configure(true); });
  std::vector<Taken> in_use;
  for (size_t i = 0; i < BufferSupply::kMaxEngineBuffers; ++i) {
    in_use.push_back(take(64));
    ASSERT_TRUE(in_use.back().ok);
  }
  std::future<Taken> waiting = take_later(64);
  locked([&](BufferSupply& s) { s.take_back_engine_buffer(in_use[3].buf.p, in_use[3].buf.len); });
  cv.notify_all();  // as the owner does when an output comes back
  const Taken t = result(waiting);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.buf.p, in_use[3].buf.p);
  EXPECT_EQ(locked([](BufferSupply& s) { return s.engine_buffers(); }), BufferSupply::kMaxEngineBuffers);
  in_use[3] = t;
  for (const Taken& e : in_use) locked([&](BufferSupply& s) { s.take_back_engine_buffer(e.buf.p, e.buf.len); });
}

// A stop ends the wait without a buffer; so does an engine buffer that
// cannot be made, with the out-of-memory code.
TEST_F(BufferSupplyTest, AStopOrAnEngineBufferThatCannotBeMadeEndsTheWait) {
  std::future<Taken> waiting = take_later(100);
  ASSERT_EQ(owner.asks(1).size(), 1u);
  stop();
  const Taken stopped = result(waiting);
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.err, 0);

  locked([&](BufferSupply& s) {
    owner.stopped = false;
    s.configure(true);
  });
  ASSERT_EQ(hx::testing::set_faults("hxVpuAlloc:1"), hxSuccess);
  const Taken refused = take(100);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.err, hxErrorNoMemory);
  EXPECT_EQ(locked([](BufferSupply& s) { return s.engine_buffers(); }), 0u);
  const Taken next = take(100);  // the next one is made
  ASSERT_TRUE(next.ok);
  supply->give_back(next.buf);
}

}  // namespace
