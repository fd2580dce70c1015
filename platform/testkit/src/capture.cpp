#include "testkit/capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace testkit {

namespace {

// Failures reported so far to the test that runs (or to the suite or the
// program outside a test). Failures a test expects of a statement
// (EXPECT_FATAL_FAILURE) are caught before they reach it.
int failures_so_far() {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  const ::testing::TestResult* result = &unit.ad_hoc_test_result();
  if (const ::testing::TestInfo* test = unit.current_test_info())
    result = test->result();
  else if (const ::testing::TestSuite* suite = unit.current_test_suite())
    result = &suite->ad_hoc_test_result();
  int failed = 0;
  for (int k = 0; k < result->total_part_count(); ++k) failed += result->GetTestPartResult(k).failed() ? 1 : 0;
  return failed;
}

}  // namespace

// GoogleTest's own capture (a temporary file put in place of the descriptor);
// reached here only, so that the tests depend on the kit's name for it.
Capture::Capture(Stream stream) : stream_(stream), failures_before_(failures_so_far()) {
  if (stream_ == Stream::out)
    ::testing::internal::CaptureStdout();
  else
    ::testing::internal::CaptureStderr();
}

Capture::~Capture() {
  if (!open_) return;
  try {
    (void)text();
  } catch (...) {  // no memory for the text: the stream is back all the same
  }
}

std::string Capture::text() {
  if (open_) {
    open_ = false;
    text_ =
        stream_ == Stream::out ? ::testing::internal::GetCapturedStdout() : ::testing::internal::GetCapturedStderr();
    // A failure while the stream was captured printed its message into the
    // capture (GoogleTest reports on standard output): the text goes on to
    // the stream as well, so the failure and what came with it are seen.
    if (failures_so_far() > failures_before_) {
      FILE* real = stream_ == Stream::out ? stdout : stderr;
      std::fwrite(text_.data(), 1, text_.size(), real);
      std::fflush(real);
    }
  }
  return text_;
}

}  // namespace testkit
