// Client of the copy test: entry, option check, local run, remote and
// full-address runs, running means and result files.
#include "client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "report.h"
#include "sdma.h"

#define QV_LOG_SRC "client.cpp"

extern "C" {

int is_check = 0;
int p2p_recv_timeout_ms = 60000;

}  // extern "C"

namespace {

constexpr uint64_t kRingBytes = 0x200000;
constexpr uint64_t kFullAddrFirstChunk = 0x40000000;
constexpr uint64_t kFullAddrLastChunk = 0x400000;
constexpr int kRemoteCheckEvery = 100;
constexpr uint8_t kServerFill = 0x5A;

uint64_t page_round(uint64_t size) {
  uint64_t ps = static_cast<uint64_t>(host_page_size);
  return (size + ps - 1) / ps * ps;
}

// Compares the first bytes a copy wrote (at most 1,024) with `byte`; logs the first difference.
bool data_ok(const void* p, uint64_t size, uint8_t byte) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint64_t n = size < P2P_CHECK_BYTES ? size : P2P_CHECK_BYTES;
  for (uint64_t i = 0; i < n; ++i) {
    if (b[i] != byte) {
      QV_ERROR("ringbuf dest data incorrect, index %d, data 0x%x, expect 0x%x\n", static_cast<int>(i), b[i], byte);
      return false;
    }
  }
  return true;
}

bool result_path(char* out, size_t cap, const p2p_options* o) {
  int n = o->server ? snprintf(out, cap, "%s/tessel_om/from_%d_to_%s_%d", g_log_dir, o->local, o->server, o->peer)
                    : snprintf(out, cap, "%s/tessel_om/from_%d_to_%d", g_log_dir, o->local, o->peer);
  return n > 0 && static_cast<size_t>(n) < cap;
}

// The means of one run, updated after each successful submission.
struct Stats {
  int i = 0;
  float mean_cost = 0, mean_rate = 0;
  unsigned cadence = 0;
  uint64_t cost = 0;
  float rate = 0;

  // `copies`: those the submission made, which the rate counts.
  void add(uint64_t size, int copies) {
    ++i;
    cost = p2p_cost_us(&tv0, &tv1);
    rate = p2p_rate(size, copies, cost);
    mean_cost = p2p_mean_cost(mean_cost, i, cost);
    mean_rate = p2p_mean_rate(mean_rate, i, rate);
  }
  bool file_due() const { return cadence != 0 && static_cast<unsigned>(i) % cadence == 0; }
  void store(p2p_options* o) const {
    o->mean_cost = static_cast<uint64_t>(mean_cost);
    o->mean_rate = mean_rate;
  }
};

// A fresh ring per iteration, one timed submission, the ring destroyed: 0, 5
// or 7. `copies`: those submitted, fewer than `times` when the ring holds fewer.
int copy_once(int node, device_memory* src, device_memory* dst, uint64_t size, int times, int* copies) {
  ringbuf ring;
  if (create_local_ringbuf(&ring, node) != 0) return P2P_RING_FAILED;
  uint32_t submitted = 0;
  int ret = sdma_copy_loop_counted(&ring, src, dst, size, static_cast<uint32_t>(times), &submitted);
  if (submitted > 0) *copies = static_cast<int>(submitted);
  uint32_t qid = ring.queue ? ring.queue->queue_id : 0;
  destroy_ringbuf(&ring, node);
  if (ret) {
    QV_ERROR("Ringbuf failed to copy memory by sdma qid %d, loop %d.", qid, times);
    return P2P_COPY_FAILED;
  }
  return P2P_PASS;
}

void prepare_rings() {
  ringbuf_mem_gpu_va = get_va(static_cast<uint64_t>(host_page_size) + kRingBytes, XVM_APERTURE);
  set_ringbuf_queue_gpu_va();
}

void release_import(quill_import_shmem_args* imp) {
  if (!imp->handle) return;
  uint32_t id = imp->gpu_id;
  unmap_device_memory(imp->handle, &id, 1);
  free_device_memory(imp->handle);
  imp->handle = 0;
}

void set_timeouts(int sock) {
  struct timeval tv = {p2p_recv_timeout_ms / 1000, (p2p_recv_timeout_ms % 1000) * 1000};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool valid_ipv4(const char* text) {
  struct in_addr a;
  return text && inet_pton(AF_INET, text, &a) == 1;
}

// The runs behind the exported entry points. `copies` receives the copies per
// submission of the run's last submission; it is left alone when the run made none.
int local_run(p2p_options* o, int* copies);
int remote_run(p2p_options* o, int* copies);
int remote_once_run(p2p_options* o, int sock, int* copies);
int remote_copy_run(p2p_options* o, p2p_response* resp, p2p_request* req, int sock, int* copies);
int full_addr_run(p2p_options* o, int* copies);

}  // namespace

extern "C" {

// ---- running figures ---------------------------------------------------------

uint64_t p2p_cost_us(const struct timespec* t0, const struct timespec* t1) {
  int64_t us = (static_cast<int64_t>(t1->tv_sec) - t0->tv_sec) * 1000000 + (t1->tv_nsec - t0->tv_nsec) / 1000;
  return static_cast<uint64_t>(us);
}

float p2p_rate(uint64_t size, int times, uint64_t cost_us) {
  float bytes = static_cast<float>(size) * static_cast<float>(times);
  // A submission faster than the clock's microsecond still took some time.
  float cost = static_cast<float>(cost_us ? cost_us : 1);
  return static_cast<float>(static_cast<double>(bytes) / 1.048576 / static_cast<double>(cost));
}

float p2p_mean_cost(float mean, int i, uint64_t cost_us) {
  double m = static_cast<double>(mean) / i * (i - 1) + static_cast<double>(cost_us) / i;
  return static_cast<float>(m);
}

float p2p_mean_rate(float mean, int i, float rate) {
  float fi = static_cast<float>(i);
  return mean / fi * static_cast<float>(i - 1) + rate / fi;
}

unsigned p2p_cadence(int times) { return times ? 10000u / static_cast<unsigned>(times) : 0u; }

// ---- files ---------------------------------------------------------------------

void update_result_file(const char* path, uint64_t mean_cost, int iterations, float mean_rate) {
  // Truncated only under the lock, so a reader holding it never sees the file empty.
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    QV_ERROR("open %s failed", path);
    return;
  }
  if (flock(fd, LOCK_EX) != 0) {
    QV_ERROR("flock %s failed", path);
    close(fd);
    return;
  }
  char line[128];
  int n = snprintf(line, sizeof line, "%llu %.2f %d\n", (unsigned long long)mean_cost, mean_rate, iterations);
  if (ftruncate(fd, 0) != 0 || write(fd, line, static_cast<size_t>(n)) != n) {
    QV_ERROR("write %s failed", path);
    close(fd);
    return;
  }
  if (flock(fd, LOCK_UN) != 0) QV_ERROR("funlock %s failed", path);
  close(fd);
}

// ---- entry and options ---------------------------------------------------------

int check_opts(p2p_options* o) {
  if (o->local < 0 || o->local >= qv_nums) {
    QV_ERROR("You shoud specify local deivice ID from 0 to %d.", qv_nums - 1);
    return P2P_BAD_DEVICE;
  }
  if (o->peer < 0 || (!o->server && o->peer >= qv_nums)) {
    QV_ERROR("You shoud specify peer deivice ID from 0 to %d.", qv_nums - 1);
    return P2P_BAD_DEVICE;
  }
  if (!o->full_addr && (o->size == 0 || o->size > P2P_MAX_SIZE)) {
    QV_ERROR("You shoud specify copy data size as (0, 1024] MB.");
    return P2P_BAD_SIZE;
  }
  if (o->times < 0) {
    QV_ERROR("You shoud specify copy times as a number from 0 up, not %d.", o->times);
    return P2P_BAD_SIZE;
  }
  if (o->check > 0) is_check = 1;
  switch_mode = o->switch_type;
  if (switch_mode == 2 && o->remote_base == 0) {
    QV_ERROR("You shoud specify remote base with t halvo switch.");
    return P2P_NO_REMOTE_BASE;
  }
  return P2P_PASS;
}

void print_opts(p2p_options* o) {
  QV_INFO("......start test with options......");
  if (!o->reverse) {
    QV_INFO("src device: local id %d", o->local);
    if (o->server)
      QV_INFO("dest device: remote %s:%d id %d", o->server, o->port, o->peer);
    else
      QV_INFO("dest device: local id %d", o->peer);
  } else if (o->server) {
    QV_INFO("src device: remote %s:%d id %d", o->server, o->port, o->peer);
    QV_INFO("dest device: local id %d", o->local);
  } else {
    QV_INFO("src device: local id %d", o->peer);
    QV_INFO("dest device: local id %d", o->local);
  }
  QV_INFO("copy size: %ld loop times: %d", static_cast<long>(o->size), o->times);
  QV_INFO("...................");
}

int start_client(p2p_options* o) {
  int copies = 0;
  return start_client_counted(o, &copies);
}

int start_client_counted(p2p_options* o, int* copies) {
  *copies = o->times;
  copy_test::ReportLog log("tessel_om_client.log");
  if (!log.open()) return -1;
  QV_INFO("initializing test, switch mode: %d...", o->switch_type);
  int code;
  int ret = test_init();
  if (ret) {
    QV_ERROR("initialize test failed: %d", ret);
    code = P2P_INIT_FAILED;
  } else {
    QV_INFO("initializing finish");
    code = check_opts(o);
    if (code == P2P_PASS) {
      print_opts(o);
      if (!o->server)
        code = local_run(o, copies);
      else if (!o->full_addr)
        code = remote_run(o, copies);
      else
        code = full_addr_run(o, copies);
    }
  }
  test_exit();
  QV_INFO("p2p test with sdma %s!", code == P2P_PASS ? "PASSED" : "FAILED");
  return code;
}

int create_local_ringbuf(ringbuf* ring, int node) {
  QV_INFO("Start to create sdma queue");
  memset(ring, 0, sizeof *ring);
  ring->ring.gpu_va = ringbuf_mem_gpu_va;
  ring->ring.size = kRingBytes;
  ring->type = 1;
  int ret = create_ringbuf(ring, node);
  if (ret) {
    QV_ERROR("Failed to create sdma queue %d", ret);
    return ret;
  }
  QV_INFO("Create local ringbuf success");
  return 0;
}

int check_local_devices_odunalink(int local, int peer, int reverse) {
  return reverse ? gpus_support_qvlink(peer, local) : gpus_support_qvlink(local, peer);
}

// ---- local run -------------------------------------------------------------------

int local_p2p_test(p2p_options* o) {
  int copies = o->times;
  return local_run(o, &copies);
}

}  // extern "C"

namespace {

int local_run(p2p_options* o, int* copies_out) {
  char path[PATH_MAX];
  if (!result_path(path, sizeof path, o)) return P2P_BAD_DEVICE;
  unlink(path);
  uint64_t bytes = page_round(o->size);
  if (switch_mode == 0 && !check_local_devices_odunalink(o->local, o->peer, o->reverse)) {
    QV_ERROR("Local device %d and %d are not linked with odunalink", o->local, o->peer);
    return P2P_NO_LINK;
  }
  card_id = o->local;
  device_memory lm = {}, pm = {};
  if (alloc_device_mem(&lm, o->local, bytes) != 0) return P2P_NO_MEMORY;
  QV_INFO("Get device_mem.gpu_va = 0x%llx", (unsigned long long)lm.gpu_va);
  if (alloc_device_mem(&pm, o->peer, bytes) != 0) {
    put_memory(&lm, o->local, -1);
    return P2P_NO_MEMORY;
  }
  QV_INFO("Get peer_mem.gpu_va = 0x%llx", (unsigned long long)pm.gpu_va);

  int code = P2P_PASS;
  uint64_t export_handle = 0;
  quill_import_shmem_args imp = {};
  shmem_page* list = static_cast<shmem_page*>(calloc(SHMEM_PAGE_MAX, sizeof(shmem_page)));
  // The peer's pages, seen by the local GPU at the peer buffer's own address
  // (a buffer of the local GPU itself is mapped there already).
  if (o->local != o->peer) {
    uint32_t count = 0;
    if (!list || get_memory_pas(qv_device[o->peer].gpu_id, pm.handle, list, SHMEM_PAGE_MAX * sizeof(shmem_page), &count,
                                &export_handle) != 0) {
      QV_ERROR("export peer device memory failed");
      code = P2P_NO_MEMORY;
    } else {
      imp.va_addr = pm.gpu_va;
      imp.gpu_id = qv_device[o->local].gpu_id;
      imp.count = count;
      imp.list_ptr = reinterpret_cast<uint64_t>(list);
      if (import_shmem(&imp) != 0) {
        QV_ERROR("import peer device memory failed");
        code = P2P_NO_MEMORY;
      }
    }
  }

  Stats st;
  int& copies = *copies_out;  // per submission: what the ring took of them
  if (code == P2P_PASS) {
    device_memory *src = o->reverse ? &pm : &lm, *dst = o->reverse ? &lm : &pm;
    int src_id = o->reverse ? o->peer : o->local, dst_id = o->reverse ? o->local : o->peer;
    QV_INFO("Test sdma p2p memory copy from local device(%d) to local device(%d)", src_id, dst_id);
    srand(static_cast<unsigned>(time(nullptr)));
    memset(dst->cpu_addr, kServerFill, bytes);
    prepare_rings();
    st.cadence = p2p_cadence(o->times);
    for (;;) {
      uint8_t byte = static_cast<uint8_t>(rand() % 256);
      memset(src->cpu_addr, byte, bytes);
      code = copy_once(o->local, src, dst, o->size, o->times, &copies);
      if (code) break;
      if (is_check) {
        if (!data_ok(dst->cpu_addr, o->size, byte)) {
          code = P2P_CHECK_FAILED;
          break;
        }
        QV_INFO("check copy result ok");
      }
      st.add(o->size, copies);
      QV_INFO(
          "local sdma p2p test, local %d, peer %d, copy_type: %d, size %llu Bytes, loop:%d, cost:%lluus, "
          "bandwidth:%.2fMB/s, times: %d",
          o->local, o->peer, o->reverse, (unsigned long long)o->size, copies, (unsigned long long)st.cost, st.rate,
          st.i);
      if (st.file_due()) {
        QV_INFO("update result file %s, duration: %lluus, bandwidth:%.2fMB/s, total times: %d", path,
                (unsigned long long)st.cost, st.rate, st.i);
        update_result_file(path, static_cast<uint64_t>(st.mean_cost), st.i, st.mean_rate);
      }
      if (!o->endless) break;
    }
  }
  st.store(o);
  QV_INFO(
      "local sdma p2p test, local %d, peer %d, copy_type: %d, size %llu Bytes, loop:%d, cost:%lluus, "
      "bandwidth:%.2fMB/s",
      o->local, o->peer, o->reverse, (unsigned long long)o->size, copies, (unsigned long long)o->mean_cost,
      o->mean_rate);

  release_import(&imp);
  if (export_handle) free_device_memory(export_handle);
  free(list);
  put_memory(&pm, o->peer, -1);
  put_memory(&lm, o->local, -1);
  return code;
}

}  // namespace

extern "C" {

// ---- requests ----------------------------------------------------------------------

int send_request(int sock, const p2p_request* req) {
  p2p_request copy;
  memcpy(&copy, req, sizeof copy);
  const char* p = reinterpret_cast<const char*>(&copy);
  size_t left = sizeof copy;
  while (left > 0) {
    ssize_t n = send(sock, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      QV_ERROR("Send request failed");
      return 1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int recv_response(int sock, p2p_response* resp) {
  char* p = reinterpret_cast<char*>(resp);
  size_t got = 0;
  while (got < sizeof *resp) {
    ssize_t n = recv(sock, p + got, sizeof *resp - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      QV_ERROR("Receive message failed or remote socket closed");
      return 1;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

void print_server_err_msg(int code) {
  if (code == P2P_BAD_DEVICE)
    QV_ERROR("Invalid server device id, max peer device id");
  else if (code == P2P_NO_MEMORY)
    QV_ERROR("Malloc device memory failed");
}

// ---- remote runs -------------------------------------------------------------------

int remote_p2p_test(p2p_options* o) {
  int copies = o->times;
  return remote_run(o, &copies);
}

int remote_p2p_once(p2p_options* o, int sock) {
  int copies = o->times;
  return remote_once_run(o, sock, &copies);
}

int exec_remote_copy(p2p_options* o, p2p_response* resp, p2p_request* req, int sock) {
  int copies = o->times;
  return remote_copy_run(o, resp, req, sock, &copies);
}

int full_addr_test(p2p_options* o) {
  int copies = o->times;
  return full_addr_run(o, &copies);
}

}  // extern "C"

namespace {

int remote_run(p2p_options* o, int* copies) {
  QV_INFO("start remote dma, local device: %d, remote device: %d, server: %s", o->local, o->peer,
          o->server ? o->server : "");
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    QV_ERROR("TCP socket creation failed");
    return P2P_SOCKET_FAILED;
  }
  QV_INFO("create socket success, fd: %d", sock);
  int code = remote_once_run(o, sock, copies);
  if (code) QV_ERROR("remote p2p test failed, %d\n", code);
  close(sock);
  return code;
}

int remote_once_run(p2p_options* o, int sock, int* copies) {
  QV_INFO("start remote dma, local device: %d, remote device: %d, server: %s", o->local, o->peer,
          o->server ? o->server : "");
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  if (!o->server || inet_pton(AF_INET, o->server, &addr.sin_addr) != 1 || o->port <= 0 || o->port > 65535) {
    QV_ERROR("Invalid address/ Address not supported");
    return P2P_SOCKET_FAILED;
  }
  addr.sin_port = htons(static_cast<uint16_t>(o->port));
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    QV_ERROR("Connection to server failed, errno: %d", errno);
    return P2P_CONNECT_FAILED;
  }
  set_timeouts(sock);
  QV_INFO("connect to remote server %s ok, fd: %d, local device: %d", o->server, sock, o->local);
  p2p_request req = {};
  req.device = static_cast<uint32_t>(o->peer);
  req.size = o->size;
  req.check = static_cast<uint32_t>(is_check);
  req.switch_type = static_cast<uint32_t>(switch_mode);
  req.type = P2P_REQ_ALLOC;
  if (send_request(sock, &req)) return P2P_TRANSFER_FAILED;
  QV_INFO("send mem request to server %s, fd: %d, local device: %d", o->server, sock, o->local);
  p2p_response* resp = static_cast<p2p_response*>(calloc(1, sizeof(p2p_response)));
  if (!resp) return P2P_NO_MEMORY;
  int code = P2P_PASS;
  if (recv_response(sock, resp)) {
    code = P2P_TRANSFER_FAILED;
  } else {
    QV_INFO("Receive server message, err_code: %d, device num: %d, mem num: %d, fd: %d, local device: %d",
            resp->err_code, resp->device_count, resp->page_count, sock, o->local);
    uint64_t covered = 0;
    for (uint32_t k = 0; k < resp->page_count && k < SHMEM_PAGE_MAX; ++k) covered += resp->pages[k].size;
    if (resp->err_code != 0) {
      // The server's code is the run's code, whatever it is.
      print_server_err_msg(static_cast<int>(resp->err_code));
      code = static_cast<int>(resp->err_code);
    } else if (resp->page_count < 1 || resp->page_count > SHMEM_PAGE_MAX || covered < o->size) {
      QV_ERROR("server page list of %u entries covers 0x%llx of 0x%llx bytes", resp->page_count,
               (unsigned long long)covered, (unsigned long long)o->size);
      code = P2P_TRANSFER_FAILED;
    } else {
      code = remote_copy_run(o, resp, &req, sock, copies);
      if (code) QV_ERROR("Execute remote dma copy failed");
    }
  }
  free(resp);
  return code;
}

int remote_copy_run(p2p_options* o, p2p_response* resp, p2p_request* req, int sock, int* copies_out) {
  char path[PATH_MAX];
  // The server text names the result file: only a dotted address may.
  if (!valid_ipv4(o->server) || !result_path(path, sizeof path, o)) return P2P_SOCKET_FAILED;
  unlink(path);
  card_id = o->local;
  device_memory lm = {};
  if (alloc_device_mem(&lm, o->local, o->size) != 0) return P2P_NO_MEMORY;
  QV_INFO("Get device_mem.gpu_va = 0x%llx, local device: %d", (unsigned long long)lm.gpu_va, o->local);

  int code = P2P_PASS;
  quill_import_shmem_args imp = {};
  imp.va_addr = get_va(o->size, XVM_APERTURE);
  imp.gpu_id = qv_device[o->local].gpu_id;
  imp.count = resp->page_count;
  imp.list_ptr = reinterpret_cast<uint64_t>(resp->pages);
  if (o->switch_type == 2) {
    imp.flags = IMPORT_FLAGS_HALVO;
    imp.remote_base = o->remote_base;
  }
  if (imp.va_addr == VA_INVALID || import_shmem(&imp) != 0) {
    QV_ERROR("import remote device memory failed");
    code = P2P_NO_MEMORY;
  }
  device_memory view = {};  // the server's buffer as the local GPU sees it; no processor mapping
  view.gpu_va = imp.va_addr;
  view.size = o->size;

  Stats st;
  int& copies = *copies_out;  // per submission: what the ring took of them
  if (code == P2P_PASS) {
    device_memory *src = o->reverse ? &view : &lm, *dst = o->reverse ? &lm : &view;
    if (!o->reverse)
      QV_INFO("Test sdma p2p memory copy from local device(%d) to remote device(%d), server(%s)", o->local, o->peer,
              o->server);
    else
      QV_INFO("Test sdma p2p memory copy from remote device(%d), server(%s) to local device(%d)", o->peer, o->server,
              o->local);
    prepare_rings();
    st.cadence = p2p_cadence(o->times);
    srand(static_cast<unsigned>(time(nullptr)));
    p2p_request check = *req;
    check.type = P2P_REQ_CHECK;
    for (;;) {
      uint8_t byte = static_cast<uint8_t>(rand() % 256);
      if (!o->reverse) memset(lm.cpu_addr, byte, o->size);
      code = copy_once(o->local, src, dst, o->size, o->times, &copies);
      if (code) break;
      if (o->check > 0 && st.i % kRemoteCheckEvery == 0) {
        if (o->reverse) {
          // The source is the server's buffer, which holds its fill.
          if (!data_ok(lm.cpu_addr, o->size, kServerFill)) {
            code = P2P_CHECK_FAILED;
            break;
          }
        } else {
          check.expected = byte;
          if (send_request(sock, &check)) {
            code = P2P_TRANSFER_FAILED;
            break;
          }
          QV_INFO("send check request to server %s, fd: %d, local device: %d, times: %d, src_data: %d", o->server, sock,
                  o->local, st.i, byte);
          if (recv_response(sock, resp)) {
            code = P2P_TRANSFER_FAILED;
            break;
          }
          if (resp->err_code != 0) {
            QV_ERROR("server answered the check with error code %u", resp->err_code);
            code = static_cast<int>(resp->err_code);
            break;
          }
          if (resp->check_failed) {
            code = P2P_CHECK_FAILED;
            break;
          }
        }
      }
      st.add(o->size, copies);
      QV_INFO(
          "remote sdma p2p test, local %d, peer %d, remote %s copy_type: %d, size %llu Bytes, loop:%d, cost:%lluus, "
          "bandwidth:%.2fMB/s, times: %d",
          o->local, o->peer, o->server, o->reverse, (unsigned long long)o->size, copies, (unsigned long long)st.cost,
          st.rate, st.i);
      if (st.file_due()) update_result_file(path, static_cast<uint64_t>(st.mean_cost), st.i, st.mean_rate);
      if (!o->endless) break;
    }
  }
  st.store(o);
  QV_INFO(
      "cluster sdma p2p test, local %d, peer %d, remote %s, copy_type: %d, size %llu Bytes, loop:%d, cost:%lluus, "
      "bandwidth:%.2fMB/s",
      o->local, o->peer, o->server, o->reverse, (unsigned long long)o->size, copies, (unsigned long long)o->mean_cost,
      o->mean_rate);
  release_import(&imp);
  put_memory(&lm, o->local, -1);
  return code;
}

int full_addr_run(p2p_options* o, int* copies) {
  int cap = o->results && o->result_count > 0 ? o->result_count : 0;
  int* socks = static_cast<int*>(calloc(static_cast<size_t>(cap) + 1, sizeof(int)));
  if (!socks) return P2P_SOCKET_FAILED;
  uint64_t saved_size = o->size;
  uint64_t chunk = kFullAddrFirstChunk;
  int entries = 0, code = P2P_PASS;
  while (chunk >= kFullAddrLastChunk) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
      QV_ERROR("TCP socket creation failed");
      code = P2P_SOCKET_FAILED;
      break;
    }
    QV_INFO("create socket success, fd: %d", sock);
    if (entries >= cap) {
      QV_ERROR("socket fd list full ......");
      close(sock);
      code = P2P_SOCKET_FAILED;
      break;
    }
    o->size = chunk;
    o->mean_cost = 0;
    o->mean_rate = 0;
    code = remote_once_run(o, sock, copies);
    if (code == P2P_NO_MEMORY) {
      QV_ERROR("remote p2p test failed, %d, size: %d, src device: %d, dst device: %d\n", code, static_cast<int>(chunk),
               o->local, o->peer);
      close(sock);
      chunk /= 2;
      continue;
    }
    o->results[entries] = full_addr_result{chunk, o->mean_cost, o->mean_rate, code};
    socks[entries++] = sock;  // the connection holds the server's chunk until the sweep ends
    if (code != P2P_PASS) {
      QV_ERROR("remote p2p test failed, ret: %d, stop full addr test\n", code);
      break;
    }
  }
  o->result_count = entries;
  for (int k = 0; k < entries; ++k) close(socks[k]);
  free(socks);
  o->size = saved_size;
  return code;
}

}  // namespace
