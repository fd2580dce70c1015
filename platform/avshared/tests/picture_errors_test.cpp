// Which logged errors belong to which picture: before and during a send they
// mark the next picture, during a failed call they are said by the failure,
// with a dropped state they go, after the last picture they fail the end.
#include "avshared/picture_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_context.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using avshared_test::FakeContext;

// One step of a decoder's life, and what the bookkeeping answers after it
// (for picture and end steps).
enum class Step { kLog, kOpened, kSend, kFailed, kPicture, kDropped, kEnd };
struct Expect {
  Step step;
  bool marked = false;  // kPicture and kEnd: errors were logged for it
};

TEST(PictureErrors, EachLoggedErrorMarksThePictureItBelongsTo) {
  const int old = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
  using S = Step;
  struct Row {
    const char* label;
    std::vector<Expect> steps;
  } rows[] = {
      {"clean pictures", {{S::kOpened}, {S::kSend}, {S::kPicture, false}, {S::kSend}, {S::kPicture, false}}},
      {"what the open logged belongs to no picture",
       {{S::kLog}, {S::kOpened}, {S::kSend}, {S::kPicture, false}, {S::kEnd, false}}},
      {"logged while a packet was taken: the next picture",
       {{S::kOpened}, {S::kSend}, {S::kLog}, {S::kPicture, true}, {S::kSend}, {S::kPicture, false}}},
      {"logged before a send that then fails: still the next picture's",
       {{S::kOpened}, {S::kLog}, {S::kSend}, {S::kLog}, {S::kFailed}, {S::kPicture, true}, {S::kPicture, false}}},
      {"logged during a failed send only: said by the failure",
       {{S::kOpened}, {S::kSend}, {S::kLog}, {S::kFailed}, {S::kPicture, false}}},
      {"dropped state takes its errors along",
       {{S::kOpened}, {S::kLog}, {S::kSend}, {S::kLog}, {S::kDropped}, {S::kPicture, false}}},
      {"logged after the last picture fails the end",
       {{S::kOpened}, {S::kSend}, {S::kPicture, false}, {S::kSend}, {S::kLog}, {S::kEnd, true}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeContext ctx;
    avshared::PictureErrors errors(&ctx);
    ASSERT_TRUE(errors.ok());
    int k = 0;
    for (const Expect& e : r.steps) {
      SCOPED_TRACE("step " + std::to_string(k++));
      switch (e.step) {
        case S::kLog:
          av_log(&ctx, AV_LOG_ERROR, "concealed a slice\n");
          av_log(&ctx, AV_LOG_WARNING, "a warning marks nothing\n");
          break;
        case S::kOpened:
          errors.opened();
          break;
        case S::kSend:
          errors.before_send();
          break;
        case S::kFailed:
          errors.failed();
          break;
        case S::kPicture:
          EXPECT_EQ(errors.picture(), e.marked);
          break;
        case S::kDropped:
          errors.dropped();
          break;
        case S::kEnd:
          EXPECT_EQ(errors.after_last(), e.marked);
          break;
      }
    }
  }
  // Another context's errors (a parser's own) mark nothing; a reset watch
  // nothing either.
  FakeContext ctx, parser;
  avshared::PictureErrors errors(&ctx);
  errors.before_send();
  av_log(&parser, AV_LOG_ERROR, "missing picture in access unit\n");
  EXPECT_FALSE(errors.picture());
  errors.reset();
  EXPECT_FALSE(errors.ok());
  av_log(&ctx, AV_LOG_ERROR, "after the end\n");
  EXPECT_FALSE(errors.after_last());
  av_log_set_level(old);
}

}  // namespace
