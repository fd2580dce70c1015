/*
 * Checks NthCallFaults' counting and its later-item-wins rule, and the on, printing and ok results
 * of TraceSink for each kind of spec, plus appending to a reopened trace file.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "standin_trace/nth_call.h"
#include "standin_trace/trace_sink.h"

namespace {

TEST(NthCallFaults, CountsEachNamedCallAndTheLaterItemWins) {
  standin::NthCallFaults f;
  EXPECT_TRUE(f.empty());
  f.add("open", 2, 7);
  f.add("open", 3, 8);
  f.add("open", 3, 9);
  f.add("send", 1, 5);
  EXPECT_FALSE(f.empty());
  struct Row {
    const char* call;
    int code;
  } rows[] = {{"open", 0}, {"other", 0}, {"open", 7}, {"send", 5}, {"open", 9}, {"open", 0}, {"send", 0}};
  int k = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(k++) + ": " + r.call);
    EXPECT_EQ(f.count(r.call), r.code);
  }
  EXPECT_EQ(f.code_at("open", 2), 7);
  EXPECT_EQ(f.code_at("open", 3), 9);
  EXPECT_EQ(f.code_at("open", 4), 0);
  EXPECT_EQ(f.code_at("nothing", 1), 0);
  f.clear();
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.count("open"), 0);
}

TEST(TraceSink, OffOnStderrOrAFile) {
  char path[] = "/tmp/standin_trace_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Row {
    std::string spec;
    bool ok, on, printing;
  } rows[] = {
      {"", true, false, false},     {"0", true, false, false}, {"1", true, true, false},
      {"stderr", true, true, true}, {path, true, true, true},  {"/nonexistent-dir/trace", false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.spec);
    standin::TraceSink sink;
    EXPECT_EQ(sink.configure(r.spec), r.ok);
    EXPECT_EQ(sink.on(), r.on);
    EXPECT_EQ(sink.printing(), r.printing);
  }
  {
    standin::TraceSink sink;
    ASSERT_TRUE(sink.configure(path));
    sink.print("one %d\n", 1);
    sink.close();
    EXPECT_TRUE(sink.on());
    // After close() the sink is still on but has nowhere to print, so "lost" never reaches the
    // file.
    sink.print("lost\n");
    ASSERT_TRUE(sink.configure(path));  // appends
    sink.print("two %s\n", "2");
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The file was opened in append mode both times, so both lines are kept and "lost" is absent.
  EXPECT_EQ(text.str(), "one 1\ntwo 2\n");
  std::remove(path);
}

}  // namespace
