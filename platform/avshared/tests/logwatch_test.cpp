// The error count of a watched context, the chain to FFmpeg's own printing,
// and the end of a watch.
#include "avshared/logwatch.h"
#include "testkit/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_context.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using avshared_test::FakeContext;

class LevelGuard {
 public:
  explicit LevelGuard(int level) : old_(av_log_get_level()) { av_log_set_level(level); }
  ~LevelGuard() { av_log_set_level(old_); }

 private:
  int old_;
};

TEST(AvLogWatch, CountsErrorsOfTheWatchedContextOnly) {
  LevelGuard quiet(AV_LOG_QUIET);
  FakeContext a, b;
  avshared::Watch w(&a);
  ASSERT_TRUE(w.ok());
  struct Row {
    const char* label;
    void* ctx;
    int level;
    uint64_t counted;
  } rows[] = {
      {"error on the watched context", &a, AV_LOG_ERROR, 1}, {"fatal on the watched context", &a, AV_LOG_FATAL, 1},
      {"panic on the watched context", &a, AV_LOG_PANIC, 1}, {"warning on the watched context", &a, AV_LOG_WARNING, 0},
      {"info on the watched context", &a, AV_LOG_INFO, 0},   {"quiet on the watched context", &a, AV_LOG_QUIET, 0},
      {"error on another context", &b, AV_LOG_ERROR, 0},     {"error with no context", nullptr, AV_LOG_ERROR, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const uint64_t before = w.count();
    av_log(r.ctx, r.level, "%s\n", r.label);
    EXPECT_EQ(w.count() - before, r.counted);
  }
  EXPECT_EQ(w.take(), 3u);
  EXPECT_EQ(w.take(), 0u);
  av_log(&a, AV_LOG_ERROR, "one more\n");
  EXPECT_EQ(w.take(), 1u);
  EXPECT_EQ(w.count(), 4u);
}

// A context that logs through others of its own (an input whose reader
// logs on its private context, made after the watch began): their errors
// count as the context's, and the words are kept.
struct Owner {
  FakeContext self;
  FakeContext* reader = nullptr;  // made later
};

int owner_members(const void* ctx, const void** out, int room) {
  const auto* o = static_cast<const Owner*>(ctx);
  if (room < 1 || !o->reader) return 0;
  out[0] = o->reader;
  return 1;
}

TEST(AvLogWatch, CountsErrorsOfTheContextsMembers) {
  LevelGuard quiet(AV_LOG_QUIET);
  Owner owner;
  FakeContext reader, other;
  avshared::Watch w(&owner, owner_members);
  ASSERT_TRUE(w.ok());
  av_log(&reader, AV_LOG_ERROR, "before it is a member\n");
  EXPECT_EQ(w.count(), 0u);
  owner.reader = &reader;
  struct Row {
    const char* label;
    void* ctx;
    int level;
    uint64_t counted;
  } rows[] = {
      {"error on the context", &owner, AV_LOG_ERROR, 1},
      {"error on its member", &reader, AV_LOG_ERROR, 1},
      {"warning on its member", &reader, AV_LOG_WARNING, 0},
      {"error on another context", &other, AV_LOG_ERROR, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const uint64_t before = w.count();
    av_log(r.ctx, r.level, "%s\n", r.label);
    EXPECT_EQ(w.count() - before, r.counted);
  }
  char words[avshared::kWordsKept];
  av_log(&reader, AV_LOG_ERROR, "Failed to get packet\n");
  EXPECT_STREQ(w.latest(words, sizeof words), "Failed to get packet");
  // A plain watch of another context does not count the member's errors.
  avshared::Watch plain(&other);
  av_log(&reader, AV_LOG_ERROR, "not the other's\n");
  EXPECT_EQ(plain.count(), 0u);
  w.reset();
  av_log(&reader, AV_LOG_ERROR, "after the end\n");
  EXPECT_EQ(w.count(), 0u);
}

// The words of the latest error logged on the context, for a caller that
// says the failure in FFmpeg's own words.
TEST(AvLogWatch, KeepsTheWordsOfTheLatestError) {
  LevelGuard quiet(AV_LOG_QUIET);
  FakeContext a, b;
  avshared::Watch w(&a);
  ASSERT_TRUE(w.ok());
  char words[avshared::kWordsKept];
  EXPECT_STREQ(w.latest(words, sizeof words), "") << "nothing logged yet";
  const std::string longer(2 * avshared::kWordsKept, 'x');
  struct Row {
    const char* label;
    void* ctx;
    int level;
    std::string text;
    std::string kept;
  } rows[] = {
      {"an error's words, without the line's end", &a, AV_LOG_ERROR, "File ended prematurely\n",
       "File ended prematurely"},
      {"a warning keeps the error's", &a, AV_LOG_WARNING, "a warning\n", "File ended prematurely"},
      {"another context's error keeps them", &b, AV_LOG_ERROR, "elsewhere\n", "File ended prematurely"},
      {"a later error replaces them", &a, AV_LOG_FATAL, "Invalid EBML number\r\n", "Invalid EBML number"},
      {"words too long are cut", &a, AV_LOG_ERROR, longer, longer.substr(0, avshared::kWordsKept - 1)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    av_log(r.ctx, r.level, "%s", r.text.c_str());
    EXPECT_EQ(std::string(w.latest(words, sizeof words)), r.kept);
  }
  char small[5];
  EXPECT_STREQ(w.latest(small, sizeof small), "xxxx") << "cut to the caller's room";
  // A new watch in a slot given back starts without words.
  w.reset();
  avshared::Watch again(&b);
  EXPECT_STREQ(again.latest(words, sizeof words), "");
}

TEST(AvLogWatch, MessagesArePrintedAsBefore) {
  LevelGuard level(AV_LOG_ERROR);
  FakeContext a;
  avshared::Watch w(&a);
  ASSERT_TRUE(w.ok());
  testkit::Capture capture(testkit::Stream::err);
  av_log(&a, AV_LOG_ERROR, "printed error line\n");
  av_log(&a, AV_LOG_WARNING, "warning under the level\n");
  const std::string err = capture.text();
  EXPECT_NE(err.find("printed error line"), std::string::npos) << err;
  EXPECT_EQ(err.find("warning under the level"), std::string::npos) << err;
  EXPECT_EQ(w.count(), 1u);
}

TEST(AvLogWatch, EndedWatchCountsNothingAndFreesItsSlot) {
  LevelGuard quiet(AV_LOG_QUIET);
  FakeContext a;
  {
    avshared::Watch w(&a);
    av_log(&a, AV_LOG_ERROR, "seen\n");
    EXPECT_EQ(w.count(), 1u);
    w.reset();
    EXPECT_FALSE(w.ok());
    av_log(&a, AV_LOG_ERROR, "not seen\n");
    EXPECT_EQ(w.count(), 0u);
  }
  // A new watch of the same context starts from zero; every slot can be
  // taken again once given back.
  avshared::Watch again(&a);
  EXPECT_EQ(again.count(), 0u);
  std::vector<avshared::Watch> all;
  all.reserve(avshared::kSlots);
  std::vector<FakeContext> ctxs(avshared::kSlots);
  for (int i = 0; i + 1 < avshared::kSlots; ++i) {
    all.emplace_back(&ctxs[i]);
    ASSERT_TRUE(all.back().ok()) << i;
  }
  avshared::Watch none(&ctxs.back());
  EXPECT_FALSE(none.ok());
  all.pop_back();
  avshared::Watch freed(&ctxs.back());
  EXPECT_TRUE(freed.ok());
  all.clear();
  // Two watches of one context (a context freed and one made at its address
  // before the old watch ended) both count.
  avshared::Watch moved(std::move(again));
  EXPECT_FALSE(again.ok());
  avshared::Watch second(&a);
  ASSERT_TRUE(second.ok());
  av_log(&a, AV_LOG_ERROR, "both\n");
  EXPECT_EQ(moved.count(), 1u);
  EXPECT_EQ(second.count(), 1u);
}

TEST(AvLogWatch, CountsFromManyThreads) {
  LevelGuard quiet(AV_LOG_QUIET);
  FakeContext a;
  avshared::Watch w(&a);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 250; ++i) av_log(&a, AV_LOG_ERROR, "error %d\n", i);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(w.count(), 1000u);
}

}  // namespace
