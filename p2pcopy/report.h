/*
 * The copy test's report directory, beneath the client and the server: where
 * their logs and result files go, $TESSEL_REPORT_DIR or /var/log/tessel
 * (its tessel_om directory must exist).
 */
#ifndef SDMAP2P_REPORT_H
#define SDMAP2P_REPORT_H

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The report directory of the last log opened (at most 127 characters). */
QV_EXPORT extern char g_log_dir[128];

/* Opens "<report dir>/tessel_om/<name>" for appending log lines (and sets
   g_log_dir); the descriptor, or -1 after a message on standard error. */
QV_HIDDEN int p2p_open_log(const char* name);

#ifdef __cplusplus
}

#include <unistd.h>

namespace copy_test {

// The report log `name`, opened by p2p_open_log, as the layer's log (log_fd)
// for as long as this lives; the caller's log is back when it goes.
class ReportLog {
 public:
  explicit ReportLog(const char* name) : saved_(log_fd), fd_(p2p_open_log(name)) {
    if (fd_ >= 0) log_fd = fd_;
  }
  ~ReportLog() {
    if (fd_ < 0) return;
    log_fd = saved_;
    close(fd_);
  }
  ReportLog(const ReportLog&) = delete;
  ReportLog& operator=(const ReportLog&) = delete;
  bool open() const { return fd_ >= 0; }

 private:
  int saved_, fd_;
};

}  // namespace copy_test
#endif

#endif
