// The copy test's report directory and the opening of its log files.
#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {

char g_log_dir[128] = {};

int p2p_open_log(const char* name) {
  const char* dir = getenv("TESSEL_REPORT_DIR");
  if (!dir) dir = "/var/log/tessel";
  // A directory name of 128 or more characters is refused before g_log_dir is written, so on this
  // failure g_log_dir keeps the directory of the last log opened.
  if (strlen(dir) >= sizeof g_log_dir) {
    fprintf(stderr, "snprintf error: %s\n", strerror(ENAMETOOLONG));
    return -1;
  }
  snprintf(g_log_dir, sizeof g_log_dir, "%s", dir);
  char path[PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/tessel_om/%s", g_log_dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    fprintf(stderr, "snprintf error: %s\n", strerror(n < 0 ? errno : ENAMETOOLONG));
    return -1;
  }
  // O_CREAT creates the log file with mode 0600, but the tessel_om directory must already exist.
  // O_APPEND makes each write go to the end of the file.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "open log file failed: %s: %s\n", path, strerror(errno));
    return -1;
  }
  return fd;
}

}  // extern "C"
