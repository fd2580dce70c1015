/*
 * Client of the copy test: the entry the harness calls, the option check,
 * the local run between two GPUs of this host, the remote and full-address
 * runs against a copy server, the running means and the result files.
 */
#ifndef SDMAP2P_CLIENT_H
#define SDMAP2P_CLIENT_H

#include <time.h>

#include "opt.h"
#include "report.h"
#include "ringbuf.h"
#include "wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Test codes of start_client and the runs. */
enum p2p_code {
  P2P_PASS = 0,
  P2P_INIT_FAILED = 1,
  P2P_BAD_DEVICE = 2,
  P2P_NO_LINK = 3,
  P2P_BAD_SIZE = 4,
  P2P_RING_FAILED = 5,
  P2P_NO_MEMORY = 6,
  P2P_COPY_FAILED = 7,
  P2P_SOCKET_FAILED = 8,
  P2P_CONNECT_FAILED = 9,
  P2P_TRANSFER_FAILED = 10,
  P2P_CHECK_FAILED = 11,
  P2P_NO_REMOTE_BASE = 12,
  P2P_NO_RECORD = 13,
};

QV_EXPORT extern int is_check;

QV_EXPORT int start_client(p2p_options* opts);
QV_EXPORT int check_opts(p2p_options* opts);
QV_EXPORT void print_opts(p2p_options* opts);
QV_EXPORT int local_p2p_test(p2p_options* opts);
QV_EXPORT void update_result_file(const char* path, uint64_t mean_cost, int iterations, float mean_rate);
QV_EXPORT int create_local_ringbuf(ringbuf* ring, int node);
QV_EXPORT int check_local_devices_odunalink(int local, int peer, int reverse);

QV_EXPORT int remote_p2p_test(p2p_options* opts);
QV_EXPORT int remote_p2p_once(p2p_options* opts, int socket);
QV_EXPORT int exec_remote_copy(p2p_options* opts, p2p_response* response, p2p_request* request, int socket);
QV_EXPORT int full_addr_test(p2p_options* opts);
QV_EXPORT int send_request(int socket, const p2p_request* request);
QV_EXPORT int recv_response(int socket, p2p_response* response);
QV_EXPORT void print_server_err_msg(int code);

/* start_client, which also gives the copies per submission of the run's last
   submission through *copies: the count asked for (`times`), or fewer when
   the ring holds fewer. */
QV_HIDDEN int start_client_counted(p2p_options* opts, int* copies);

/* Milliseconds a client waits for one response before giving up. */
QV_HIDDEN extern int p2p_recv_timeout_ms;

/* The running figures of a copy run. */
QV_HIDDEN uint64_t p2p_cost_us(const struct timespec* t0, const struct timespec* t1);
QV_HIDDEN float p2p_rate(uint64_t size, int times, uint64_t cost_us);
QV_HIDDEN float p2p_mean_cost(float mean, int i, uint64_t cost_us);
QV_HIDDEN float p2p_mean_rate(float mean, int i, float rate);
QV_HIDDEN unsigned p2p_cadence(int times);

#ifdef __cplusplus
}
#endif

#endif
