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
// AVP_TRACE: "1" records in memory; "stderr" or a file path also prints.
#include <cstdio>
#include <cstdlib>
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
  standin::NthCallFaults send;  // "send": n -> error
};

struct State {
  std::mutex lock;
  Faults faults;
  standin::TraceSink trace_sink;
  std::vector<std::string> trace;
};

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool ParseLong(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

bool ParseItem(const std::string& raw, Faults* f) {
  std::string item = Trim(raw);
  if (item.empty() || item[0] == '#') return true;
  std::vector<std::string> parts;
  std::stringstream ss(item);
  for (std::string p; std::getline(ss, p, ':');) parts.push_back(Trim(p));
  long n = 0;
  if (parts[0] == "notype" && parts.size() == 1) {
    f->no_type = true;
  } else if (parts[0] == "device" && parts.size() == 2 && ParseLong(parts[1], &n) && n >= 0) {
    f->device.insert(static_cast<int>(n));
  } else if (parts[0] == "open" && parts.size() == 2 && !parts[1].empty()) {
    f->open.insert(parts[1]);
  } else if (parts[0] == "send" && (parts.size() == 2 || parts.size() == 3) && ParseLong(parts[1], &n) && n > 0) {
    int err = AVERROR(EAGAIN);
    long e = 0;
    if (parts.size() == 3 && parts[2] != "eagain") {
      if (!ParseLong(parts[2], &e) || e <= 0) return false;
      err = AVERROR(static_cast<int>(e));
    }
    f->send.add("send", static_cast<uint64_t>(n), err);
  } else {
    return false;
  }
  return true;
}

bool ParseSpec(const std::string& spec, char sep, Faults* f) {
  std::stringstream ss(spec);
  for (std::string item; std::getline(ss, item, sep);)
    if (!ParseItem(item, f)) return false;
  return true;
}

State& St() {
  static State* s = [] {
    auto* st = new State;
    if (const char* env = std::getenv("AVP_FAULTS")) {
      if (!ParseSpec(env, ';', &st->faults)) {
        std::fprintf(stderr, "avplatform: bad AVP_FAULTS \"%s\", no faults set\n", env);
        st->faults = Faults{};
      }
    }
    if (const char* file = std::getenv("AVP_FAULTS_FILE")) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      if (!in || !ParseSpec(text.str(), '\n', &st->faults)) {
        std::fprintf(stderr, "avplatform: cannot use AVP_FAULTS_FILE \"%s\", no faults set\n", file);
        st->faults = Faults{};
      }
    }
    // A trace file that cannot be opened leaves the trace in memory only.
    if (const char* t = std::getenv("AVP_TRACE")) st->trace_sink.configure(t);
    return st;
  }();
  return *s;
}

}  // namespace

bool FaultNoDeviceType() {
  State& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  return s.faults.no_type;
}

bool FaultDeviceCreate(int card) {
  State& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  return s.faults.device.count(card) != 0;
}

bool FaultOpen(const std::string& name) {
  State& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  return s.faults.open.count(name) != 0;
}

int FaultSend(long n) {
  State& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  return n > 0 ? s.faults.send.code_at("send", static_cast<uint64_t>(n)) : 0;
}

void Trace(const std::string& call, const std::string& subject, int result) {
  State& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.trace_sink.on()) return;
  std::string line = call + " " + subject + " -> " + std::to_string(result);
  s.trace.push_back(line);
  s.trace_sink.print("avplatform: %s\n", line.c_str());
}

std::string ErrText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

namespace testing {

bool setFaults(const std::string& spec) {
  Faults f;
  bool ok = ParseSpec(spec, ';', &f);
  State& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  s.faults = ok ? f : Faults{};
  return ok;
}

void clearFaults() { setFaults(""); }

void enableTrace(bool on) {
  State& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  s.trace_sink.enable(on);
}

std::vector<std::string> traceLines() {
  State& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  return s.trace;
}

void clearTrace() {
  State& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  s.trace.clear();
}

}  // namespace testing
}  // namespace avp
