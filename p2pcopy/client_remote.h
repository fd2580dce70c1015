/*
 * The copy client's remote side: requests and responses to a copy server,
 * and the remote and full-address runs against it.
 */
#ifndef SDMAP2P_CLIENT_REMOTE_H
#define SDMAP2P_CLIENT_REMOTE_H

#include "client_run.h"
#include "opt.h"
#include "wire.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_EXPORT int remote_p2p_test(p2p_options* opts);
QV_EXPORT int remote_p2p_once(p2p_options* opts, int socket);
QV_EXPORT int exec_remote_copy(p2p_options* opts, p2p_response* response, p2p_request* request, int socket);
QV_EXPORT int full_addr_test(p2p_options* opts);
QV_EXPORT int send_request(int socket, const p2p_request* request);
QV_EXPORT int recv_response(int socket, p2p_response* response);
QV_EXPORT void print_server_err_msg(int code);

/* Milliseconds a client waits for a connection, for a whole request to be sent
   and for a whole response before giving up. */
QV_HIDDEN extern int p2p_recv_timeout_ms;

#ifdef __cplusplus
}

namespace copy_client {

// The runs behind the exported entry points. `copies` receives the copies per
// submission of the run's last submission; it is left alone when the run made none.
int remote_run(p2p_options* o, int* copies);
int full_addr_run(p2p_options* o, int* copies);

}  // namespace copy_client

#endif

#endif
