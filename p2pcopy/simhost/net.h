// A raw TCP client of the copy server on 127.0.0.1, speaking the wire records
// by hand, for the tests and the benchmark; and a listening socket of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "wire.h"

namespace simhost {

// A TCP socket of 127.0.0.1 listening at a port the kernel picks (*port), or -1.
int listen_any(int* port, int backlog = 64);

// A port of 127.0.0.1 that was free when asked.
int free_port();

// A blocking TCP connection to 127.0.0.1:port whose connect, sends and receives
// give up after `timeout_ms`; -1 when it cannot be made.
// The default bounds only a broken run: a loaded host (or a sanitizer build)
// may take seconds to answer. Callers that expect silence give a short one.
int dial(int port, int timeout_ms = 60000);

bool send_bytes(int s, const void* p, size_t n);
// All of `n` bytes, or false when the peer closed or kept silent.
bool recv_all(int s, void* p, size_t n);
// The whole response, or false when the server closed or kept silent.
bool read_response(int s, p2p_response* r);
// True when the server has closed the connection (end of stream within the time-out).
bool closed_by_server(int s);

p2p_request alloc_req(uint32_t device, uint64_t size, uint32_t sw = 0);
p2p_request check_req(uint8_t expected, uint32_t check = 1);

// One request and its response on an open connection.
bool ask(int s, const p2p_request& req, p2p_response* resp);

}  // namespace simhost
