/*
 * Wire protocol and copy server of the copy test.
 *
 * A client asks the server for a buffer on one of its GPUs, receives the
 * buffer's physical page list, imports it on its own GPU and copies into (or
 * out of) it; now and then it asks the server to compare the buffer's first
 * bytes with what it wrote. Both records travel as raw little-endian bytes.
 */
#ifndef SDMAP2P_SERVER_H
#define SDMAP2P_SERVER_H

#include <netinet/in.h>

#include "bst.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct p2p_request {
  uint32_t device;   /* index of the GPU in the server's device table */
  uint32_t reserved; /* 0 */
  uint64_t size;     /* bytes (allocation) */
  uint32_t check;    /* non-zero lets a check request compare */
  uint32_t switch_type;
  uint32_t type;    /* P2P_REQ_ALLOC or P2P_REQ_CHECK */
  uint8_t expected; /* check requests: the byte the client wrote */
  uint8_t reserved29[3];
} p2p_request;

typedef struct p2p_response {
  struct shmem_page pages[SHMEM_PAGE_MAX];
  uint32_t page_count;
  uint32_t device_count;
  uint32_t err_code;
  uint32_t check_failed;
} p2p_response;

#define P2P_REQ_ALLOC 0u
#define P2P_REQ_CHECK 1u

/* Error codes of a response (the client's test codes of the same meaning). */
#define P2P_ERR_DEVICE 2u
#define P2P_ERR_MEMORY 6u
#define P2P_ERR_NO_RECORD 13u

/* Largest buffer one request may ask for. */
#define P2P_MAX_REQUEST_SIZE 0x7FFFF000ull
/* Bytes of a buffer a check compares at most. */
#define P2P_CHECK_BYTES 1024u

/* Where and how much the server serves. */
typedef struct p2p_server_config {
  const char* bind_addr; /* IPv4 address text; null: any address */
  int port;
  int max_connections; /* 0: what the descriptor limit leaves room for */
  uint64_t max_memory; /* bytes of device memory held for all clients; 0: none */
} p2p_server_config;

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

/* In-process serving of one connection, for tests and fuzzing (not exported):
 * `fd`, a connected non-blocking stream socket, is accepted as the event loop
 * accepts a client and served as the loop serves it for as long as requests
 * are readable, then dropped (the socket is closed). The layer must be set up
 * (test_init) and g_epollfd open; `cfg` gives the limits (its address and
 * port are not used). 0, or -1 when the connection was refused. */
QV_HIDDEN int p2p_serve_connection(const p2p_server_config* cfg, int fd);

#ifdef __cplusplus
}
static_assert(sizeof(p2p_request) == 32);
static_assert(offsetof(p2p_request, size) == 8);
static_assert(offsetof(p2p_request, check) == 16);
static_assert(offsetof(p2p_request, switch_type) == 20);
static_assert(offsetof(p2p_request, type) == 24);
static_assert(offsetof(p2p_request, expected) == 28);
static_assert(sizeof(p2p_response) == 2064);
static_assert(offsetof(p2p_response, page_count) == 2048);
static_assert(offsetof(p2p_response, device_count) == 2052);
static_assert(offsetof(p2p_response, err_code) == 2056);
static_assert(offsetof(p2p_response, check_failed) == 2060);
#endif

#endif
