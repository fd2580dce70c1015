// A configuration that cannot mean what it says ends the run: a malformed
// HX_FAULTS item, an item that could never fire, HX_TOPOLOGY naming a
// directory or an HX_LAZY_ALLOC that is no size makes every call fail, with a
// message, as a bad topology file does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "testkit/capture.h"

namespace {

TEST(FaultConfiguration, UnusableSettingsEndTheRun) {
  struct Row {
    const char* name;
    const char* var;
    const char* value;
    const char* says;  // in the message
  } rows[] = {
      {"malformed fault item", "HX_FAULTS", "hxMalloc:x", "HX_FAULTS"},
      {"fault code 0", "HX_FAULTS", "hxMalloc:1:0", "HX_FAULTS"},
      {"unknown call name", "HX_FAULTS", "hxMaloc:1", "HX_FAULTS"},
      {"topology is a directory", "HX_TOPOLOGY", "/tmp", "directory"},
      {"lazy threshold that is a word", "HX_LAZY_ALLOC", "abc", "HX_LAZY_ALLOC: 'abc' is not a size"},
      {"lazy threshold with a blank", "HX_LAZY_ALLOC", "1 G", "HX_LAZY_ALLOC: '1 G' is not a size"},
      {"negative lazy threshold", "HX_LAZY_ALLOC", "-1", "HX_LAZY_ALLOC: '-1' is not a size"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const char* old = std::getenv(r.var);
    const std::string saved = old ? old : "";
    ASSERT_EQ(setenv(r.var, r.value, 1), 0);
    testkit::Capture capture(testkit::Stream::err);
    EXPECT_EQ(hx::testing::reload_configuration(), hxErrorInitializationError);
    const std::string msg = capture.text();
    EXPECT_NE(msg.find(r.says), std::string::npos) << msg;
    if (r.var == std::string("HX_FAULTS")) {
      int n = 0;
      EXPECT_EQ(hxGetDeviceCount(&n), hxErrorInitializationError);
    }
    if (old)
      setenv(r.var, saved.c_str(), 1);
    else
      unsetenv(r.var);
    ASSERT_EQ(hx::testing::reload_configuration(), hxSuccess);
    int n = 0;
    EXPECT_EQ(hxGetDeviceCount(&n), hxSuccess);
  }
}

}  // namespace
