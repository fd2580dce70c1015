// What this process writes to its standard output or standard error (every
// thread and library of it, through stdio, iostreams or the descriptor) while
// a Capture of that stream is open: for the messages a function prints.
//
//   testkit::Capture out(testkit::Stream::out);
//   print_something();
//   EXPECT_EQ(out.text(), "something\n");
//
// text() ends the capture and gives what was written since it started; a
// capture still open when its object goes (an ASSERT returned before text())
// is ended there, its text dropped, so the next capture of that program
// starts as usual. When the test failed while the capture was open, the text
// is also written on to the real stream as the capture ends: a failure's
// message (GoogleTest prints it on standard output) and what the code printed
// with it are never lost. Streams are flushed at both ends. One capture per
// stream open at a time; a capture is neither copied nor moved.
#pragma once

#include <string>

namespace testkit {

enum class Stream { out, err };

class Capture {
 public:
  explicit Capture(Stream stream);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Ends the capture: everything written to the stream since it started.
  // Called again, the same text.
  std::string text();

 private:
  Stream stream_;
  int failures_before_;  // the test's failures when the capture started
  bool open_ = true;
  std::string text_;
};

}  // namespace testkit
