#include "testkit/capture.h"

#include <gtest/gtest.h>

namespace testkit {

// GoogleTest's own capture (a temporary file put in place of the descriptor);
// reached here only, so that the tests depend on the kit's name for it.
Capture::Capture(Stream stream) : stream_(stream) {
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
  }
  return text_;
}

}  // namespace testkit
