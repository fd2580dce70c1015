// The copy library's platform seam bound to the simulated driver `quillsim`,
// for the layer's tests, the demo, the benchmark and the copy server's driver
// program. The library itself never sees the simulator: only this adapter
// knows both sides.
#pragma once

#include <memory>

#include "platform.h"
#include "quillsim/quillsim.h"

namespace simhost {

// Every call of the seam forwarded to the simulator's process side.
class SimSeam {
 public:
  explicit SimSeam(quillsim::Simulator& sim);
  const qv_platform* platform() const { return &ops_; }

 private:
  qv_platform ops_{};
};

// One simulated host for this process: the simulator of a configuration, with
// the layer's seam bound to it for as long as this object lives.
//
// A server process on a simulated host:
//
//   QUILLSIM_CONFIG=server.conf ./my_server      // the file names `host 1`
//   auto host = simhost::SimHost::from_env();    // then start_server(port)
//
// and a client in another process with a configuration of another `host`
// number and the same `shared_dir` reaches the server's GPU memory through the
// physical addresses the server hands out.
class SimHost {
 public:
  explicit SimHost(quillsim::Config cfg);
  ~SimHost();  // the seam goes back to the C library before the simulator goes
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // The configuration file named by QUILLSIM_CONFIG (two GPUs when unset).
  // Throws std::runtime_error naming the file and line of a bad setting.
  static std::unique_ptr<SimHost> from_env();

  quillsim::Simulator& sim() { return *sim_; }
  const qv_platform* platform() const { return seam_.platform(); }

 private:
  std::unique_ptr<quillsim::Simulator> sim_;
  SimSeam seam_;
};

}  // namespace simhost
