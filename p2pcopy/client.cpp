// Client of the copy test: entry, option check and the local run between two
// GPUs of this host; the remote runs are in client_remote.cpp, what every run
// shares in client_run.cpp.
#include "client.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "report.h"
#include "sdma.h"

#define QV_LOG_SRC "client.cpp"

namespace {

// Rounds up to a whole number of host pages. Example: with a 4096-byte page, 5000 gives
// (5000+4095)/4096*4096 = 8192; 8192 stays 8192; 0 stays 0.
uint64_t page_round(uint64_t size) {
  uint64_t ps = static_cast<uint64_t>(host_page_size);
  return (size + ps - 1) / ps * ps;
}

// The local run behind local_p2p_test. `copies` receives the copies per
// submission of the run's last submission; it is left alone when the run made none.
int local_run(p2p_options* o, int* copies);

}  // namespace

using copy_client::full_addr_run;
using copy_client::remote_run;

extern "C" {

// ---- entry and options ---------------------------------------------------------

int check_opts(p2p_options* o) {
  // Checks run in order and the first failure's code is returned, so later checks and their global
  // settings are skipped.
  if (o->local < 0 || o->local >= qv_nums) {
    QV_ERROR("You shoud specify local deivice ID from 0 to %d.", qv_nums - 1);
    return P2P_BAD_DEVICE;
  }
  // The peer's upper bound is checked only for a local run; with a server, the peer id names a
  // device on the server's host.
  if (o->peer < 0 || (!o->server && o->peer >= qv_nums)) {
    QV_ERROR("You shoud specify peer deivice ID from 0 to %d.", qv_nums - 1);
    return P2P_BAD_DEVICE;
  }
  // A full-address run sets its own chunk sizes, so the size option is not checked for it.
  if (!o->full_addr && (o->size == 0 || o->size > P2P_MAX_SIZE)) {
    QV_ERROR("You shoud specify copy data size as (0, 1024] MB.");
    return P2P_BAD_SIZE;
  }
  if (o->times < 0) {
    QV_ERROR("You shoud specify copy times as a number from 0 up, not %d.", o->times);
    return P2P_BAD_SIZE;
  }
  // Sets globals the runs read: is_check is only ever raised here, and switch_mode is stored
  // before the remote-base check, so it keeps the new mode even when that check fails.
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
  // With reverse set, the peer is reported as the source and the local device as the destination.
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
  // The log is opened before test_init; if it fails, -1 is returned without touching the driver or
  // test_exit.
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
      // Without a server the run is local; with one, full_addr picks the chunk sweep over a single
      // remote run.
      if (!o->server)
        code = local_run(o, copies);
      else if (!o->full_addr)
        code = remote_run(o, copies);
      else
        code = full_addr_run(o, copies);
    }
  }
  // Reached on every path after test_init, including when test_init failed.
  test_exit();
  QV_INFO("p2p test with sdma %s!", code == P2P_PASS ? "PASSED" : "FAILED");
  return code;
}

int check_local_devices_odunalink(int local, int peer, int reverse) {
  // Reverse swaps the argument order, so the link is checked in the direction the copy goes.
  return reverse ? gpus_support_qvlink(peer, local) : gpus_support_qvlink(local, peer);
}

// ---- local run -------------------------------------------------------------------

int local_p2p_test(p2p_options* o) {
  // Preset to `times` for the same reason as in start_client_counted; the count is then discarded.
  int copies = o->times;
  return local_run(o, &copies);
}

}  // extern "C"

namespace {

using namespace copy_client;

int local_run(p2p_options* o, int* copies_out) {
  char path[PATH_MAX];
  if (!result_path(path, sizeof path, o)) return P2P_BAD_DEVICE;
  // Any earlier result file is removed, so the file holds only this run's figures.
  unlink(path);
  // Allocations are page-rounded while each copy and check uses the exact o->size.
  uint64_t bytes = page_round(o->size);
  // The link check applies only to switch mode 0; other modes go ahead without it.
  if (switch_mode == 0 && !check_local_devices_odunalink(o->local, o->peer, o->reverse)) {
    QV_ERROR("Local device %d and %d are not linked with odunalink", o->local, o->peer);
    return P2P_NO_LINK;
  }
  card_id = o->local;
  device_memory lm = {}, pm = {};
  if (alloc_device_mem(&lm, o->local, bytes) != 0) return P2P_NO_MEMORY;
  QV_INFO("Get device_mem.gpu_va = 0x%llx", (unsigned long long)lm.gpu_va);
  if (alloc_device_mem(&pm, o->peer, bytes) != 0) {
    // On the peer allocation failing, the local buffer already taken is given back before
    // returning.
    put_memory(&lm, o->local, -1);
    return P2P_NO_MEMORY;
  }
  QV_INFO("Get peer_mem.gpu_va = 0x%llx", (unsigned long long)pm.gpu_va);

  int code = P2P_PASS;
  uint64_t export_handle = 0;
  quill_import_shmem_args imp = {};
  // The list is needed only when the devices differ; its null result is tested just in that
  // branch.
  shmem_page* list = static_cast<shmem_page*>(calloc(SHMEM_PAGE_MAX, sizeof(shmem_page)));
  // The peer's pages, seen by the local GPU at the peer buffer's own address
  // (a buffer of the local GPU itself is mapped there already).
  if (o->local != o->peer) {
    uint32_t count = 0;
    // Exports the peer buffer's pages into `list`, filling `count` and the handle that must later
    // be freed.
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
    // Reverse swaps which buffer is the source; src_id and dst_id follow for the log line.
    device_memory *src = o->reverse ? &pm : &lm, *dst = o->reverse ? &lm : &pm;
    int src_id = o->reverse ? o->peer : o->local, dst_id = o->reverse ? o->local : o->peer;
    QV_INFO("Test sdma p2p memory copy from local device(%d) to local device(%d)", src_id, dst_id);
    srand(static_cast<unsigned>(time(nullptr)));
    // The destination starts with kServerFill, so the first check compares against data the copy
    // wrote rather than leftovers.
    memset(dst->cpu_addr, kServerFill, bytes);
    prepare_rings();
    st.cadence = p2p_cadence(o->times);
    for (;;) {
      // A fresh random byte each pass means a check cannot pass on a previous pass's data.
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
      // `copies` is what copy_once reported for this pass, so the means count the copies the ring
      // actually took.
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
      // Without endless, exactly one pass is made.
      if (!o->endless) break;
    }
  }
  // The means are stored into the options on every path, including after a failure.
  st.store(o);
  QV_INFO(
      "local sdma p2p test, local %d, peer %d, copy_type: %d, size %llu Bytes, loop:%d, cost:%lluus, "
      "bandwidth:%.2fMB/s",
      o->local, o->peer, o->reverse, (unsigned long long)o->size, copies, (unsigned long long)o->mean_cost,
      o->mean_rate);

  // Teardown runs on every path, in reverse order of acquisition.
  release_import(&imp);
  if (export_handle) free_device_memory(export_handle);
  free(list);
  put_memory(&pm, o->peer, -1);
  put_memory(&lm, o->local, -1);
  return code;
}

}  // namespace
