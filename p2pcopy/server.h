/*
 * Copy server of the copy test: it serves the wire protocol (wire.h) with
 * one record per connection in a tree (bst.h).
 */
#ifndef SDMAP2P_SERVER_H
#define SDMAP2P_SERVER_H

#include <netinet/in.h>

#include "bst.h"
#include "wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where and how much the server serves. */
typedef struct p2p_server_config {
  const char* bind_addr; /* IPv4 address text; null: any address */
  int port;
  int max_connections; /* 0: what the descriptor limit leaves room for */
  uint64_t max_memory; /* bytes of device memory held for all clients; 0: none */
  /* Called once the server listens and serves (address text, port); null: none. */
  void (*on_ready)(const char* address, int port);
  /* Milliseconds a connection may stay silent before its first whole request
     (each byte it sends starts them afresh); it is closed then, and its slot
     freed. 0: P2P_FIRST_REQUEST_MS. */
  int first_request_ms;
} p2p_server_config;

/* The bound on a silent connection's first request unless the configuration gives one. */
#define P2P_FIRST_REQUEST_MS 5000

QV_EXPORT extern mem_node* mem_tree;
QV_EXPORT extern pthread_mutex_t tree_mutex;
QV_EXPORT extern uint8_t is_working;
QV_EXPORT extern int g_tcp_sockfd;
QV_EXPORT extern int g_epollfd;

QV_EXPORT int start_server(int port);
QV_EXPORT int start_server_ex(const p2p_server_config* cfg);
QV_EXPORT int init_tcp_socket(struct sockaddr_in* addr, int port);
QV_EXPORT int init_epoll_fd(int listen_fd);
QV_EXPORT void* connect_client(void* arg);
QV_EXPORT void* handle_message(void* conn);
QV_EXPORT int reply_device_mem(int socket, int device, int size);
QV_EXPORT int reply_copy_result(int socket, int check, uint8_t expected);
QV_EXPORT int reply_err_msg(int socket, int code);
QV_EXPORT int reply2client(int socket, const p2p_response* resp);
QV_EXPORT void slow_exit(int sig);
QV_EXPORT int resigter_signal(void);

/* start_server_ex, which also tells through *log_opened whether it could open
   its log (0: the run ended before, after saying so on standard error). */
QV_HIDDEN int start_server_logged(const p2p_server_config* cfg, int* log_opened);

/* In-process serving of one connection, for tests and fuzzing (not exported):
 * `fd`, a connected non-blocking stream socket, is accepted as the event loop
 * accepts a client and served as the loop serves it for as long as requests
 * are readable, then dropped (the socket is closed). The layer must be set up
 * (test_init) and g_epollfd open; `cfg` gives the limits (its address and
 * port are not used). 0, or -1 when the connection was refused. */
QV_HIDDEN int p2p_serve_connection(const p2p_server_config* cfg, int fd);

#ifdef __cplusplus
}
#endif

#endif
