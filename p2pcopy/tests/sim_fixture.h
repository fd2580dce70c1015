// Test fixture: the driver layer bound to a fresh simulated driver.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common.h"
#include "int-event.h"
#include "memory.h"
#include "platform.h"
#include "quillsim/quillsim.h"
#include "ringbuf.h"
#include "sdma.h"
#include "sim_host.h"

namespace sdmatest {

// Layer globals back to their load-time values.
inline void reset_layer_globals() {
  quill_fd = -1;
  qv_device = nullptr;
  qv_nums = 0;
  card_id = 0;
  gpu_id = drm_id = 0;
  host_page_size = doorbell_page_size = 0;
  xvm_start = xvm_end = 0;
  k900_private_hidden_start = k900_private_hidden_end = 0;
  mem_xtt_total = mem_vis_vram_total = mem_vram_total = 0;
  ringbug_queue_gpu_va = ringbuf_mem_gpu_va = 0;
  enable_wptr = 0;
  switch_mode = 0;
  auto_reset = 1;
  va_allocator_reset();
  unsetenv("QUILL_CARD_ID");
}

class SimTest : public ::testing::Test {
 protected:
  quillsim::Config cfg;
  std::unique_ptr<quillsim::Simulator> sim;
  std::unique_ptr<simhost::SimSeam> seam;
  FILE* logf = nullptr;

  void SetUp() override {
    cfg.topo = quillsim::two_gpus(32ull << 20);  // the cross-process test builds the same
    cfg.timeout_scale = 0.05;  // 60 s waits become 3 s; tests that expect a time-out scale further down
    cfg.log_requests = true;   // the tests read the driver's request log
  }

  // Builds the simulator from `cfg` and binds the layer to it.
  void start() {
    sim = std::make_unique<quillsim::Simulator>(cfg);
    seam = std::make_unique<simhost::SimSeam>(*sim);
    qv_platform_bind(seam->platform());
    reset_layer_globals();
    logf = tmpfile();
    ASSERT_NE(logf, nullptr);
    log_fd = fileno(logf);
  }

  // A fresh simulator from the (changed) `cfg`, everything of the old one released.
  void restart() {
    event_page_exit();
    test_exit();
    qv_platform_bind(nullptr);
    seam.reset();
    sim.reset();
    if (logf) fclose(logf);
    logf = nullptr;
    start();
  }

  void start_and_init() {
    start();
    ASSERT_EQ(test_init(), 0) << log_text();
  }

  void TearDown() override {
    if (sim) {
      event_page_exit();
      test_exit();
      qv_platform_bind(nullptr);
      seam.reset();
      sim.reset();
    }
    log_fd = 0;
    if (logf) fclose(logf);
    logf = nullptr;
  }

  std::string log_text() const {
    if (!logf) return {};
    fflush(logf);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fileno(logf), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

  std::string path(const std::string& p) const { return sim->root() + p; }
  void write(const std::string& p, const std::string& text) const {
    std::ofstream f(path(p));
    f << text;
  }
  std::string nodes() const { return std::string(QUILL_NODES_DIR); }

  template <class T>
  static T record(const std::vector<uint8_t>& bytes) {
    T t{};
    memcpy(&t, bytes.data(), std::min(bytes.size(), sizeof t));
    return t;
  }
};

}  // namespace sdmatest
