// Fault injection and trace of the FFmpeg platform layer.
//
// AVP_FAULTS (or the lines of the file named by AVP_FAULTS_FILE), items
// separated by ';' (or one per line, '#' comments):
//   notype                 the device type "oduna" is missing
//   device:<card>          creating a device context on <card> fails
//   open:<name>            opening codec <name> fails
//   send:<n>[:eagain|:<errno>]
//                          the n-th send on every codec context answers
//                          EAGAIN (the default) or AVERROR(errno)
//   receive:<n>[:eagain|:<errno>]
//                          the n-th receive of a picture from every platform
//                          decoder answers so, as the codec's own answer
//                          would (ENOMEM: the codec is not called again)
// A plan from the environment that cannot be used (an item that does not
// parse or names no platform codec, a file that cannot be read) fails every
// call the layer gates, as a bad HX_FAULTS does in the runtime.
// AVP_TRACE: "1" records in memory; "stderr" or a file path also prints.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "avplatform/avp_testing.h"
#include "internal.h"
#include "standin_trace/nth_call.h"
#include "standin_trace/trace_sink.h"

extern "C" {
#include <libavutil/error.h>
}

namespace avp {
namespace {

struct Faults {
  bool no_type = false;
  std::set<int> device;
  std::set<std::string> open;
  standin::NthCallFaults send;     // "send": n -> error
  standin::NthCallFaults receive;  // "receive": n -> error
  // The plan from the environment could not be used: every gated call
  // fails, so a mistyped fault test cannot pass as an ordinary run.
  bool refuse_all = false;
};

struct State {
  std::mutex lock;
  Faults faults;
  standin::TraceSink trace_sink;
  std::vector<std::string> trace;
};

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool parse_long(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

bool parse_item(const std::string& raw, Faults* f) {
  std::string item = trim(raw);
  if (item.empty() || item[0] == '#') return true;
  std::vector<std::string> parts;
  std::stringstream ss(item);
  for (std::string p; std::getline(ss, p, ':');) parts.push_back(trim(p));
  long n = 0;
  if (parts[0] == "notype" && parts.size() == 1) {
    f->no_type = true;
  } else if (parts[0] == "device" && parts.size() == 2 && parse_long(parts[1], &n) && n >= 0) {
    f->device.insert(static_cast<int>(n));
  } else if (parts[0] == "open" && parts.size() == 2 && is_platform_codec(parts[1])) {
    f->open.insert(parts[1]);
  } else if ((parts[0] == "send" || parts[0] == "receive") && (parts.size() == 2 || parts.size() == 3) &&
             parse_long(parts[1], &n) && n > 0) {
    int err = AVERROR(EAGAIN);
    long e = 0;
    if (parts.size() == 3 && parts[2] != "eagain") {
      if (!parse_long(parts[2], &e) || e <= 0) return false;
      err = AVERROR(static_cast<int>(e));
    }
    (parts[0] == "send" ? f->send : f->receive).add(parts[0].c_str(), static_cast<uint64_t>(n), err);
  } else {
    return false;
  }
  return true;
}

// Parses the items of `spec` into `f`. On the first bad item returns false
// with the item in `bad` and its place (1-based; the line in a file) in `at`.
bool parse_spec(const std::string& spec, char sep, Faults* f, std::string* bad = nullptr, int* at = nullptr) {
  std::stringstream ss(spec);
  int n = 0;
  for (std::string item; std::getline(ss, item, sep);) {
    ++n;
    if (parse_item(item, f)) continue;
    if (bad) *bad = trim(item);
    if (at) *at = n;
    return false;
  }
  return true;
}

// The plan of AVP_FAULTS, then of the file AVP_FAULTS_FILE names (both may be
// given). One that cannot be used is said on standard error and refuses
// every gated call.
Faults plan_from_env() {
  Faults f;
  std::string why;  // empty: the plan is usable
  std::string bad;
  int line = 0;
  if (const char* env = std::getenv("AVP_FAULTS"); env && !parse_spec(env, ';', &f, &bad)) {
    why = "AVP_FAULTS: bad fault item '" + bad + "'";
  } else if (const char* file = std::getenv("AVP_FAULTS_FILE")) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::error_code ec;
    if (!in || std::filesystem::is_directory(file, ec))
      why = "AVP_FAULTS_FILE " + std::string(file) + ": cannot read it";
    else if (!parse_spec(text.str(), '\n', &f, &bad, &line))
      why = "AVP_FAULTS_FILE " + std::string(file) + " line " + std::to_string(line) + ": bad fault item '" + bad + "'";
  }
  if (why.empty()) return f;
  std::fprintf(stderr, "avplatform: %s; every platform call fails\n", why.c_str());
  Faults refused;
  refused.refuse_all = true;
  return refused;
}

State& state() {
  static State* s = [] {
    auto* st = new State;
    st->faults = plan_from_env();
    // A trace file that cannot be opened leaves the trace in memory only.
    if (const char* t = std::getenv("AVP_TRACE")) st->trace_sink.configure(t);
    return st;
  }();
  return *s;
}

}  // namespace

bool fault_no_device_type() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.faults.refuse_all || s.faults.no_type;
}

bool fault_device_create(int card) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.faults.refuse_all || s.faults.device.count(card) != 0;
}

bool fault_open(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.faults.refuse_all || s.faults.open.count(name) != 0;
}

int fault_send(long n) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (n <= 0) return 0;
  return s.faults.refuse_all ? AVERROR_EXTERNAL : s.faults.send.code_at("send", static_cast<uint64_t>(n));
}

int fault_receive(long n) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (n <= 0) return 0;
  return s.faults.refuse_all ? AVERROR_EXTERNAL : s.faults.receive.code_at("receive", static_cast<uint64_t>(n));
}

void trace_call(const char* call, const char* subject, int result) noexcept {
  try {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.trace_sink.on()) return;
    try {
      std::string line = std::string(call) + " " + subject + " -> " + std::to_string(result);
      s.trace.push_back(line);
      s.trace_sink.print("avplatform: %s\n", line.c_str());
    } catch (const std::bad_alloc&) {
      s.trace_sink.stop_for_memory("avplatform");
    }
  } catch (...) {
    // No state to be had: nothing to trace into.
  }
}

namespace testing {

int set_faults(const std::string& spec) {
  Faults f;
  bool ok = parse_spec(spec, ';', &f);
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.faults = ok ? f : Faults{};
  return ok ? 0 : AVERROR(EINVAL);
}

void clear_faults() { set_faults(""); }

void enable_trace(bool on) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.trace_sink.enable(on);
}

std::vector<std::string> trace_lines() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.trace;
}

void clear_trace() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.trace.clear();
}

}  // namespace testing
}  // namespace avp
