// The stop and wake state of one run of the video stress tool.
#include "video_stress_control.h"

void RunControl::enlist(std::atomic<uint32_t>& stop_flag) {
  std::lock_guard<std::mutex> lk(mutex_);
  stop_flags_.push_back(&stop_flag);
  // A channel that enlists after stop_run is stopped straight away, so it cannot miss the end of
  // the run.
  if (stopped_) stop_flag = 1;
}

void RunControl::forget_channels() {
  std::lock_guard<std::mutex> lk(mutex_);
  stop_flags_.clear();
}

void RunControl::force_stop_all() {
  std::lock_guard<std::mutex> lk(mutex_);
  for (std::atomic<uint32_t>* flag : stop_flags_) *flag = 1;
}

void RunControl::stop_run() {
  std::lock_guard<std::mutex> lk(mutex_);
  stopped_ = true;
  // Unlike force_stop_all, this also marks the run ended and wakes wait_command_end.
  for (std::atomic<uint32_t>* flag : stop_flags_) *flag = 1;
  wake_.notify_all();
}

bool RunControl::run_stopped() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return stopped_;
}

void RunControl::submit_thread_started() {
  std::lock_guard<std::mutex> lk(mutex_);
  ++live_submitters_;
}

void RunControl::submit_thread_ended() {
  std::lock_guard<std::mutex> lk(mutex_);
  // The count can briefly go below zero when a thread ends before its start is counted; the wait
  // tests for <= 0.
  --live_submitters_;
  wake_.notify_all();
}

void RunControl::command_thread_ended() {
  std::lock_guard<std::mutex> lk(mutex_);
  command_ended_ = true;
  wake_.notify_all();
}

bool RunControl::wait_command_end(bool submitters_end_it) {
  std::unique_lock<std::mutex> lk(mutex_);
  wake_.wait(lk, [&] { return command_ended_ || stopped_ || (submitters_end_it && live_submitters_ <= 0); });
  // True only when the command thread ended, so the caller knows whether it is there to join.
  return command_ended_;
}
