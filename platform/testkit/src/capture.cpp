#include "testkit/capture.h"

#include <gtest/gtest.h>

namespace testkit {

// GoogleTest's own capture (a temporary file put in place of the descriptor);
// reached here only, so that the tests depend on the kit's name for it.
void capture_stdout() { ::testing::internal::CaptureStdout(); }
std::string captured_stdout() { return ::testing::internal::GetCapturedStdout(); }
void capture_stderr() { ::testing::internal::CaptureStderr(); }
std::string captured_stderr() { return ::testing::internal::GetCapturedStderr(); }

}  // namespace testkit
