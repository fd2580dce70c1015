// Object pools: reuse order, what runs on hand-out and return, and deleters
// running on other threads (this file is also built under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "codecperf/object_pool.h"

namespace {

struct Counters {
  std::atomic<int> constructed{0}, destroyed{0}, created{0}, released{0};
};

// A plain pooled object: built with arguments every time.
struct Plain {
  Plain(Counters* counters, int v) : c(counters), value(v) { c->constructed++; }
  ~Plain() { c->destroyed++; }
  Counters* c;
  int value;
};

// An object with a lasting resource the constructor leaves alone.
Counters g_nocons;
struct Lasting {
  Lasting() : per_use(7) { g_nocons.constructed++; }
  ~Lasting() { g_nocons.destroyed++; }
  int per_use;
  int* resource;  // set by the create callback, kept across reuse
};

// An object built once per block with format and size.
Counters g_live;
struct Live {
  Live(int f, int w, int h) : format(f), width(w), height(h), buffer(new int[16]) { g_live.constructed++; }
  ~Live() {
    delete[] buffer;
    g_live.destroyed++;
  }
  int format, width, height;
  int* buffer;
};

TEST(ObjectPool, HandsOutTheMostRecentlyReturnedBlockFirst) {
  Counters c;
  ObjectPool<Plain> pool;
  auto a = pool.CreateSharedObject(&c, 1);
  auto b = pool.CreateSharedObject(&c, 2);
  Plain* pa = a.get();
  Plain* pb = b.get();
  a.reset();
  b.reset();  // b returned last
  EXPECT_EQ(pool.FreeCount(), 2u);
  auto x = pool.CreateSharedObject(&c, 3);
  EXPECT_EQ(x.get(), pb);
  EXPECT_EQ(x->value, 3);
  auto y = pool.CreateSharedObject(&c, 4);
  EXPECT_EQ(y.get(), pa);
  EXPECT_EQ(c.constructed, 4);
  EXPECT_EQ(c.destroyed, 2);
  x.reset();
  y.reset();
  EXPECT_EQ(c.destroyed, 4);
}

TEST(ObjectPoolNoCons, CreateCallbackOncePerBlockConstructorEveryTime) {
  g_nocons.constructed = g_nocons.destroyed = g_nocons.created = g_nocons.released = 0;
  {
    ObjectPoolNoCons<Lasting> pool(
        [](Lasting* l) {
          l->resource = new int(42);
          g_nocons.created++;
        },
        [](Lasting* l) {
          delete l->resource;
          g_nocons.released++;
        });
    auto a = pool.CreateSharedObject();
    int* res = a->resource;
    a->per_use = 99;
    *a->resource = 5;
    Lasting* block = a.get();
    a.reset();
    EXPECT_EQ(g_nocons.destroyed, 1);
    auto b = pool.CreateSharedObject();
    EXPECT_EQ(b.get(), block);
    EXPECT_EQ(b->resource, res) << "the lasting resource survives reuse";
    EXPECT_EQ(*b->resource, 5);
    EXPECT_EQ(b->per_use, 7) << "per-use state is built afresh";
    EXPECT_EQ(g_nocons.created, 1);
    auto c = pool.CreateSharedObject();
    EXPECT_EQ(g_nocons.created, 2);
  }
  EXPECT_EQ(g_nocons.released, 2) << "pool destruction releases every pooled block";
}

TEST(ObjPoolNocons, ReusesTheLiveObjectAndClearDestroysIt) {
  g_live.constructed = g_live.destroyed = 0;
  {
    ObjPool_nocons<Live> pool;
    auto a = pool.CreateSharedObject(1, 320, 240);
    int* buf = a->buffer;
    Live* obj = a.get();
    a.reset();
    EXPECT_EQ(g_live.destroyed, 0) << "returning runs no destructor";
    auto b = pool.CreateSharedObject(9, 9, 9);
    EXPECT_EQ(b.get(), obj);
    EXPECT_EQ(b->buffer, buf);
    EXPECT_EQ(b->width, 320) << "a pooled object is handed out as it is";
    EXPECT_EQ(g_live.constructed, 1);
    b.reset();
    pool.Clear();
    EXPECT_EQ(g_live.destroyed, 1);
    EXPECT_EQ(pool.FreeCount(), 0u);
    auto c = pool.CreateSharedObject(2, 16, 16);
  }
  EXPECT_EQ(g_live.constructed, 2);
  EXPECT_EQ(g_live.destroyed, 2);
}

// Producers hand objects to consumer threads, which drop them: every deleter
// runs on a thread other than the one that took the object.
TEST(Pools, DeletersRunOnOtherThreads) {
  constexpr int kThreads = 4, kRounds = 300;
  Counters c;
  ObjectPool<Plain> plain;
  ObjectPoolNoCons<Lasting> lasting([](Lasting* l) { l->resource = new int(0); },
                                    [](Lasting* l) { delete l->resource; });
  ObjPool_nocons<Live> live;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        auto p = plain.CreateSharedObject(&c, i);
        auto l = lasting.CreateSharedObject();
        auto v = live.CreateSharedObject(t, i, i);
        (*l->resource)++;
        v->buffer[0] = i;
        // Hand the three to another thread, which lets go of them.
        std::thread([p = std::move(p), l = std::move(l), v = std::move(v)]() mutable {
          p.reset();
          l.reset();
          v.reset();
        }).join();
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.constructed, kThreads * kRounds);
  EXPECT_EQ(c.destroyed, kThreads * kRounds);
  EXPECT_LE(plain.FreeCount(), static_cast<size_t>(kThreads));
  EXPECT_LE(live.FreeCount(), static_cast<size_t>(kThreads));
}

// Many threads take and drop at once; no block is ever handed out twice.
TEST(Pools, NoBlockIsOutTwice) {
  ObjectPool<Plain> pool;
  Counters c;
  std::mutex m;
  std::set<Plain*> out;
  bool twice = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        auto p = pool.CreateSharedObject(&c, i);
        {
          std::lock_guard<std::mutex> g(m);
          if (!out.insert(p.get()).second) twice = true;
        }
        {
          std::lock_guard<std::mutex> g(m);
          out.erase(p.get());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(twice);
}

}  // namespace
