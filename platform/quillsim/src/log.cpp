// quillsim log: the requests served (while asked for) and the engines' refusals.
#include <cstdarg>

#include "internal.h"

namespace quillsim {

// Reads the flag under the same mutex that add and requests take, so a concurrent set_on is seen
// whole.
bool RequestLog::on() const {
  std::lock_guard<std::mutex> g(mu_);
  return on_;
}

void RequestLog::set_on(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  on_ = on;
  // Turning the log off frees its storage by swapping with an empty vector, not just clearing it,
  // so turning it back on starts from an empty log.
  if (!on) std::vector<Request>().swap(log_);
}

// Copies the output bytes before taking the lock. A request that arrives while the log is off is
// dropped, and so is one that cannot be copied for lack of memory.
void RequestLog::add(Request rq, const void* out, size_t out_size) noexcept {
  try {
    if (out && out_size) rq.out.assign(static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + out_size);
    std::lock_guard<std::mutex> g(mu_);
    if (on_) log_.push_back(std::move(rq));
  } catch (const std::bad_alloc&) {
  }
}

// Throws when the log is off instead of returning an empty list, so a caller can tell "not
// logging" from "nothing logged". With all set, code is ignored.
std::vector<Request> RequestLog::requests(bool all, unsigned long code) const {
  std::lock_guard<std::mutex> g(mu_);
  if (!on_)
    throw std::logic_error("quillsim: the request log is off (Config::log_requests or Simulator::log_requests)");
  if (all) return log_;
  std::vector<Request> out;
  for (const Request& r : log_)
    if (r.code == code) out.push_back(r);
  return out;
}

void RequestLog::clear() {
  std::lock_guard<std::mutex> g(mu_);
  log_.clear();
}

void RequestLog::engine_add(const char* format, ...) noexcept {
  char line[256];
  va_list ap;
  va_start(ap, format);
  // vsnprintf truncates to the 256-byte stack buffer and still terminates it, so a long line is
  // cut short rather than failing.
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(mu_);
  try {
    // Engine lines are kept even while the request log is off; an allocation failure drops the
    // line.
    engine_.emplace_back(line);
  } catch (const std::bad_alloc&) {
  }
}

std::vector<std::string> RequestLog::engine_lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return engine_;
}

}  // namespace quillsim
