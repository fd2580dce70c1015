// sdmap2p_client: one copy-test run on the simulated driver, as the harness
// calls it: defaults preset, the command line parsed, start_client called.
//
//   QUILLSIM_CONFIG=host.conf sdmap2p_client [copy-test options]
//
// Prints the test code and the means; the exit status is the test code.
#include <stdio.h>

#include <exception>
#include <memory>

#include "client.h"
#include "int-event.h"
#include "sim_host.h"

int main(int argc, char** argv) {
  p2p_options o = {};
  o.port = P2P_DEFAULT_PORT;
  o.times = P2P_DEFAULT_TIMES;
  o.size = P2P_DEFAULT_SIZE;
  full_addr_result results[64] = {};
  o.results = results;
  o.result_count = 64;
  parse_opts(argc, argv, &o);
  std::unique_ptr<simhost::SimHost> host;
  try {
    host = simhost::SimHost::from_env();
  } catch (const std::exception& e) {
    fprintf(stderr, "sdmap2p_client: %s\n", e.what());
    return 1;
  }
  int copies = 0;
  int code = start_client_counted(&o, &copies);
  event_page_exit();
  // The result is out before the simulator's tear-down, whatever that meets.
  if (copies > 0 && copies < o.times)
    printf("copies per submission lowered from %d to %d, what the ring holds: the means count those\n", o.times,
           copies);
  printf("test code %d, mean cost %llu us, mean rate %.2f MB/s\n", code, (unsigned long long)o.mean_cost, o.mean_rate);
  if (o.full_addr)
    for (int i = 0; i < o.result_count; ++i)
      printf("chunk %d: size %llu, cost %llu us, rate %.2f MB/s, code %d\n", i, (unsigned long long)results[i].size,
             (unsigned long long)results[i].cost, results[i].bandwidth, results[i].code);
  fflush(stdout);
  host.reset();
  // A code the exit status cannot carry (a server's own, say) still fails.
  return code == 0 ? 0 : (code > 0 && code < 256 ? code : 1);
}
