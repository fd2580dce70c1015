/*
 * Client of the copy test: the entry the harness calls, the option check and
 * the local run between two GPUs of this host. The remote and full-address
 * runs against a copy server are in client_remote.h; the test codes, the
 * running means and the result files in client_run.h.
 */
#ifndef SDMAP2P_CLIENT_H
#define SDMAP2P_CLIENT_H

#include "client_remote.h"
#include "client_run.h"
#include "opt.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_EXPORT int start_client(p2p_options* opts);
QV_EXPORT int check_opts(p2p_options* opts);
QV_EXPORT void print_opts(p2p_options* opts);
QV_EXPORT int local_p2p_test(p2p_options* opts);
QV_EXPORT int check_local_devices_odunalink(int local, int peer, int reverse);

/* start_client, which also gives the copies per submission of the run's last
   submission through *copies: the count asked for (`times`), or fewer when
   the ring holds fewer. */
QV_HIDDEN int start_client_counted(p2p_options* opts, int* copies);

#ifdef __cplusplus
}
#endif

#endif
