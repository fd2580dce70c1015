// The copy server's replies: a connection's requests read and answered, the
// buffers it asks for made within the memory budget and kept in the tree.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "server_parts.h"

#define QV_LOG_SRC "server_replies.cpp"

namespace copy_server {

namespace {

// This bounds each single wait for room to send. Every successful poll starts the bound afresh, so
// a peer that drains slowly can make one send_all take longer than this.
constexpr int kSendTimeoutMs = 10000;

// Sends all of `len` bytes on a non-blocking socket, waiting a bounded time for room.
bool send_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    // With MSG_NOSIGNAL, a peer that has gone makes send fail with an error rather than raise
    // SIGPIPE.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A poll that times out or fails falls through to the false return. So does a send that
    // returned 0 or any other error.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      if (poll(&pfd, 1, kSendTimeoutMs) > 0) continue;
    }
    return false;
  }
  return true;
}

// A zeroed response, freed when it goes.
class Response {
 public:
  // calloc zeroes the response, so every field a reply does not set goes out as 0.
  Response() : p_(static_cast<p2p_response*>(calloc(1, sizeof(p2p_response)))) {}
  ~Response() { free(p_); }
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  p2p_response* get() const { return p_; }
  p2p_response* operator->() const { return p_; }

 private:
  p2p_response* p_;
};

// A buffer made for a connection, with its share of the budget: given back
// when it goes, unless kept (handed to the connection's node).
class PendingBuffer {
 public:
  // alloc has already taken this buffer's budget share before constructing it. The destructor
  // hands that share back with bst_hold_bytes unless the buffer was kept.
  PendingBuffer(uint32_t device, uint64_t bytes)
      : device_(static_cast<int>(device)),
        bytes_(bytes),
        mem_(static_cast<device_memory*>(calloc(1, sizeof(device_memory)))),
        pages_(static_cast<shmem_page*>(calloc(SHMEM_PAGE_MAX, sizeof(shmem_page)))) {}
  // If the buffer was kept, the node owns everything and nothing is released. Otherwise the export
  // handle goes first, then the device memory and its address range (only if get_memory produced a
  // handle), then the host-side records and the budget share.
  ~PendingBuffer() {
    if (kept_) return;
    if (export_handle_) free_device_memory(export_handle_);
    if (mem_ && mem_->handle) {
      put_memory(mem_, device_, -1);
      put_va_at(mem_->gpu_va, mem_->size, XVM_APERTURE);
    }
    free(mem_);
    free(pages_);
    bst_hold_bytes(0 - bytes_);
  }
  PendingBuffer(const PendingBuffer&) = delete;
  PendingBuffer& operator=(const PendingBuffer&) = delete;

  // Device memory at an address range of its own: 0 or the failing step's result.
  int allocate(int switch_type) {
    if (!mem_ || !pages_) return -1;
    mem_->gpu_va = get_va(bytes_, XVM_APERTURE);
    mem_->size = bytes_;
    // switch_type 1 selects MEM_FLAGS_TEST_QUARN; any other value selects MEM_FLAGS_TEST.
    mem_->flags = switch_type == 1 ? MEM_FLAGS_TEST_QUARN : MEM_FLAGS_TEST;
    if (mem_->gpu_va == VA_INVALID) return -1;
    int ret = get_memory(mem_, device_, -1);
    // On failure the address range is returned here and the handle is zeroed, so the destructor
    // does not release either of them a second time.
    if (ret) {
      put_va_at(mem_->gpu_va, bytes_, XVM_APERTURE);
      mem_->handle = 0;
    }
    return ret;
  }
  // The page list of the buffer: 0 or the export's result.
  int export_pages(uint32_t* count) {
    // This fills at most SHMEM_PAGE_MAX entries and sets *count. The export handle is recorded so
    // that the destructor frees it if a later step fails.
    return get_memory_pas(qv_device[device_].gpu_id, mem_->handle, pages_, SHMEM_PAGE_MAX * sizeof(shmem_page), count,
                          &export_handle_);
  }
  device_memory* mem() const { return mem_; }
  shmem_page* pages() const { return pages_; }
  // The node holds the buffer and the budget share from now on.
  void keep_in(mem_node* node, uint64_t requested) {
    node->export_handle = export_handle_;
    node->device = static_cast<uint32_t>(device_);
    node->pages = pages_;
    node->buffer = mem_;
    // The node records the size the client asked for, not the page-rounded size. reply_copy_result
    // uses this value to limit its check.
    node->req_size = static_cast<uint32_t>(requested);
    node->has_memory = 1;
    kept_ = true;
  }

 private:
  int device_;
  uint64_t bytes_;
  device_memory* mem_;
  shmem_page* pages_;
  uint64_t export_handle_ = 0;
  bool kept_ = false;
};

// Reads what has arrived of the next request. 1: a whole request is in
// `req`; 0: not yet (the connection stays); -1: drop the connection.
int receive_request(Conn* c, p2p_request* req) {
  // Request bytes accumulate in c->rx across calls, because the socket is non-blocking and a
  // request may arrive in pieces.
  while (c->rx_len < sizeof(p2p_request)) {
    ssize_t n = recv(c->fd, c->rx + c->rx_len, sizeof(p2p_request) - c->rx_len, 0);
    if (n > 0) {
      c->rx_len += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more is readable yet: the partial request stays in rx and the connection is kept.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QV_INFO("Receive empty, tid: %lu, errno: %d, sockfd: %d", tid(), errno, c->fd);
      return 0;
    }
    // recv returning 0 means the peer closed its end.
    if (n < 0) {
      QV_ERROR("connnet errors, tid: %lu, errno: %d, sockfd: %d, release fd", tid(), errno, c->fd);
    } else {
      QV_INFO("Connection closed by peer, tid: %lu", tid());
    }
    return -1;
  }
  memcpy(req, c->rx, sizeof *req);
  // Resetting rx_len readies the buffer for the next request. Setting requested takes the
  // connection out of the silent() sweep for good.
  c->rx_len = 0;
  c->requested.store(true, std::memory_order_release);
  return 1;
}

}  // namespace

int Replies::alloc(int sock, uint32_t device, uint64_t size, int switch_type) {
  uint64_t ps = static_cast<uint64_t>(host_page_size);
  // The size is rounded up to whole host pages. For example, with a page size of 4096, a size of
  // 5000 gives 8192 bytes.
  uint64_t bytes = (size + ps - 1) / ps * ps;
  enum { kTaken, kNoRecord, kHeld, kOverBudget } share = kTaken;
  {
    // The budget check and the hold happen under one tree lock, so two workers cannot both pass
    // the check with only room for one. A connection that already holds memory is refused a second
    // buffer.
    Lock lock(tree_mutex);
    mem_node* node = search_node(mem_tree, sock);
    if (!node)
      share = kNoRecord;
    else if (node->has_memory)
      share = kHeld;
    else if (budget_ && bst_held_bytes() + bytes > budget_)
      share = kOverBudget;
    else
      bst_hold_bytes(bytes);
  }
  switch (share) {
    case kTaken:
      break;
    case kNoRecord:
      QV_ERROR("can not find the mem node with fd: %d in the tree", sock);
      reply_err_msg(sock, P2P_ERR_NO_RECORD);
      return -1;
    case kHeld:
      QV_ERROR("fd: %d already holds device memory, a second allocation is refused", sock);
      reply_err_msg(sock, P2P_ERR_MEMORY);
      return -1;
    case kOverBudget:
      QV_ERROR("alloc devices memory failed, socketfd: %d, deviceId: %d, server budget 0x%llx bytes exceeded", sock,
               device, (unsigned long long)budget_);
      reply_err_msg(sock, P2P_ERR_MEMORY);
      return -1;
  }

  // From here on, every early return destroys buf, which gives back the budget share and anything
  // allocated.
  PendingBuffer buf(device, bytes);
  if (buf.allocate(switch_type) != 0) {
    QV_ERROR("alloc devices memory failed, socketfd: %d, deviceId: %d", sock, device);
    reply_err_msg(sock, P2P_ERR_MEMORY);
    return -1;
  }
  uint32_t count = 0;
  if (buf.export_pages(&count) != 0) {
    QV_ERROR("export devices memory failed, socketfd: %d, deviceId: %d", sock, device);
    reply_err_msg(sock, P2P_ERR_MEMORY);
    return -1;
  }
  QV_INFO("devide_mem.gpu_va = 0x%llx, fd: %d", (unsigned long long)buf.mem()->gpu_va, sock);
  // The whole rounded buffer is filled with 0x5A before its pages are sent to the client.
  memset(buf.mem()->cpu_addr, 0x5A, bytes);

  const shmem_page* pages = buf.pages();
  bool kept = false;
  {
    // The device work above ran without the tree lock held. The node is therefore looked up again
    // and must still exist without memory before the buffer is handed over.
    Lock lock(tree_mutex);
    mem_node* node = search_node(mem_tree, sock);
    if (node && !node->has_memory) {
      buf.keep_in(node, size);
      kept = true;
    }
  }
  if (!kept) {
    QV_ERROR("can not find the mem node with fd: %d in the tree", sock);
    reply_err_msg(sock, P2P_ERR_NO_RECORD);
    return -1;
  }
  // The buffer has been kept by this point, so if the reply fails the memory stays with the node.
  Response resp;
  if (!resp.get()) return -1;
  memcpy(resp->pages, pages, SHMEM_PAGE_MAX * sizeof(shmem_page));
  resp->page_count = count;
  resp->device_count = static_cast<uint32_t>(qv_nums);
  resp->err_code = 0;
  if (reply2client(sock, resp.get())) {
    QV_ERROR("reply to client failed, fd: %d", sock);
    return -1;
  }
  return 0;
}

int Replies::serve(Conn* c) {
  p2p_request req;
  int got = receive_request(c, &req);
  // A return of 0 (partial request) or -1 (drop) goes straight back to the loop.
  if (got <= 0) return got;
  // Every request type other than P2P_REQ_ALLOC is answered as a copy check.
  if (req.type != P2P_REQ_ALLOC) {
    QV_INFO("Received check msg: device id: %d, src_data: %hhu, sockfd: %d, tid: %lu", req.device, req.expected, c->fd,
            tid());
    return reply_copy_result(c->fd, static_cast<int>(req.check), req.expected) == 0 ? 0 : -1;
  }
  QV_INFO("Received alloc msg: device id: %d data size: %ld, sockfd: %d, tid: %lu", req.device,
          static_cast<long>(req.size), c->fd, tid());
  // The device number is checked against qv_nums before alloc uses it to index qv_device.
  if (req.device >= static_cast<uint32_t>(qv_nums)) {
    QV_ERROR("Invalid request device id %d.", req.device);
    reply_err_msg(c->fd, P2P_ERR_DEVICE);
    return -1;
  }
  // A size of 0, or one above P2P_MAX_REQUEST_SIZE, is refused before any budget is taken.
  if (req.size == 0 || req.size > P2P_MAX_REQUEST_SIZE) {
    QV_ERROR("Invalid request data size %llu.", (unsigned long long)req.size);
    reply_err_msg(c->fd, P2P_ERR_MEMORY);
    return -1;
  }
  QV_INFO("Alloc device memory with switch mode %d, tid: %lu", req.switch_type, tid());
  int ret = alloc(c->fd, req.device, req.size, static_cast<int>(req.switch_type));
  if (ret) QV_ERROR("reply device mem failed, ret: %d", ret);
  return ret;
}

}  // namespace copy_server

extern "C" {

using copy_server::Lock;
using copy_server::Response;

int reply2client(int sock, const p2p_response* resp) {
  if (!copy_server::send_all(sock, resp, sizeof *resp)) {
    QV_ERROR("Send message failed");
    return -1;
  }
  return 0;
}

// An error reply carries only the device count and the code; its pages and page count are zero.
int reply_err_msg(int sock, int code) {
  Response resp;
  if (!resp.get()) return -1;
  resp->device_count = static_cast<uint32_t>(qv_nums);
  resp->err_code = static_cast<uint32_t>(code);
  return reply2client(sock, resp.get());
}

int reply_copy_result(int sock, int check, uint8_t expected) {
  // The tree lock is held while the node's buffer is read, so the buffer cannot be released during
  // the check. The lock is released before sending, so a slow peer never holds it up.
  pthread_mutex_lock(&tree_mutex);
  mem_node* node = search_node(mem_tree, sock);
  if (!node || !node->has_memory || !node->buffer) {
    pthread_mutex_unlock(&tree_mutex);
    if (!node)
      QV_ERROR("can not find the mem node with fd: %d in the tree", sock);
    else
      QV_ERROR("no device memory for fd: %d, check before allocation", sock);
    reply_err_msg(sock, P2P_ERR_NO_RECORD);
    return -1;
  }
  Response resp;
  if (!resp.get()) {
    pthread_mutex_unlock(&tree_mutex);
    return -1;
  }
  // With check 0, the reply goes out without comparing any bytes. A failed comparison is reported
  // through check_failed, while err_code stays 0.
  if (check) {
    // The client copied req_size bytes; only those can hold its byte.
    uint32_t n = node->req_size < P2P_CHECK_BYTES ? node->req_size : P2P_CHECK_BYTES;
    // At most P2P_CHECK_BYTES bytes are compared, or fewer when req_size is smaller. For example,
    // a req_size of 10 compares only the first 10 bytes.
    const uint8_t* b = static_cast<const uint8_t*>(node->buffer->cpu_addr);
    uint32_t i = 0;
    while (i < n && b[i] == expected) ++i;
    if (i < n) {
      QV_ERROR("ringbuf dest data incorrect, index %d, data 0x%x, expect 0x%x, tid: %lu\n", i, b[i], expected,
               copy_server::tid());
      resp->check_failed = 1;
    } else {
      QV_INFO("check copy mem succeed, fd: %d, tid: %lu", sock, copy_server::tid());
    }
  }
  pthread_mutex_unlock(&tree_mutex);
  return reply2client(sock, resp.get());
}

}  // extern "C"
