// The stop and wake state of one run of the video stress tool, beneath the
// run and its channels: the channels the "stop" command reaches, whether the
// run has ended, the submit threads still running and whether the command
// thread is done. The run creates it and hands it to its channels and its
// command thread, which call it; it knows a channel only by its stop flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class RunControl {
 public:
  // Room for `channels` channels: enlisting that many allocates nothing.
  explicit RunControl(size_t channels = 0) { stop_flags_.reserve(channels); }
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // A channel's stop flag joins those "stop" reaches; it is set at once when
  // the run has ended already.
  void enlist(std::atomic<uint32_t>& stop_flag);
  // Forgets every channel (before the channels are deleted).
  void forget_channels();

  // Stops every channel (the stdin "stop" command).
  void force_stop_all();
  // Ends the whole run: every channel stops, none is started any more and the
  // wait for commands ends (a thread that could not start).
  void stop_run();
  bool run_stopped() const;

  // A submit thread was started; it calls submit_thread_ended as it ends
  // (possibly first: the count then comes back to its balance). With none
  // left, the wait for commands ends.
  void submit_thread_started();
  void submit_thread_ended();
  // The command thread is done, however it ended.
  void command_thread_ended();

  // Waits until the command thread is done (true), or the run has ended, or,
  // when `submitters_end_it`, no submit thread is left (false).
  bool wait_command_end(bool submitters_end_it);

 private:
  // A leaf lock: nothing else is taken while it is held.
  mutable std::mutex mutex_;
  std::condition_variable wake_;                    // any of the fields below changed
  std::vector<std::atomic<uint32_t>*> stop_flags_;  // the channels "stop" reaches
  bool stopped_ = false;                            // the run ends: no channel starts any more
  bool command_ended_ = false;                      // the command thread is done
  int live_submitters_ = 0;                         // submit threads not yet ended
};
