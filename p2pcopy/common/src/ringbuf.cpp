// SDMA queues and ring buffers.
#include "ringbuf.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "platform.h"

#define QV_LOG_SRC "common/src/ringbuf.cpp"

extern "C" {

// The VA that create_queue gives to each ring's metadata page. It is set by
// set_ringbuf_queue_gpu_va.
uint64_t ringbug_queue_gpu_va = 0;
uint64_t ringbuf_mem_gpu_va = 0;
int enable_wptr = 0;

// Reserves one host page in the XVM aperture. Returns -1 when the allocator has none.
int set_ringbuf_queue_gpu_va(void) {
  ringbug_queue_gpu_va = get_va(static_cast<uint64_t>(host_page_size), XVM_APERTURE);
  return ringbug_queue_gpu_va == VA_INVALID ? -1 : 0;
}

// The metadata page is allocated with MEM_FLAGS_QUEUE, whose CPU-map bit makes get_memory fill
// cpu_addr. That address then serves as the queue descriptor.
int create_queue(ringbuf* ring, int node) {
  ring->metadata.flags = MEM_FLAGS_QUEUE;
  ring->metadata.size = static_cast<uint64_t>(host_page_size);
  ring->metadata.gpu_va = ringbug_queue_gpu_va;
  int ret = get_memory(&ring->metadata, node, -1);
  if (ret) {
    QV_ERROR("failed to alloc ring metadate: %d", ret);
    return ret;
  }
  ring->queue = static_cast<ringbuf_queue*>(ring->metadata.cpu_addr);
  return 0;
}

// Clears the fields that put_memory leaves set, so that destroy paths see the ring as released.
static void release_queue_memory(ringbuf* ring, int node, bool with_ring) {
  if (with_ring) {
    put_memory(&ring->ring, node, -1);
    ring->ring.cpu_addr = nullptr;
    ring->ring.handle = 0;
  }
  put_memory(&ring->metadata, node, -1);
  ring->metadata.cpu_addr = nullptr;
  ring->metadata.handle = 0;
  ring->queue = nullptr;
}

// The caller sets ring.gpu_va and ring.size beforehand. One page is added after the ring: the
// write pointer is at s, the read pointer at s+8 and the aux word at s+16. With s = 0x1000 and
// base a, wptr is at a+0x1000 and rptr at a+0x1008.
int create_normal_ringbuf(ringbuf* ring, int node) {
  int ret = create_queue(ring, node);
  if (ret) return ret;
  uint64_t a = ring->ring.gpu_va;
  uint64_t s = ring->ring.size;
  ring->ring.flags = MEM_FLAGS_QUEUE;
  ring->ring.size = s + static_cast<uint64_t>(host_page_size);
  ret = get_memory(&ring->ring, node, -1);
  if (ret) {
    QV_ERROR("failed to alloc memory: %d", ret);
    release_queue_memory(ring, node, false);
    return ret;
  }
  int gpu = get_gpu_id_by_node_id(node);
  if (gpu == -1) {
    release_queue_memory(ring, node, true);
    return -1;
  }
  quill_create_queue_args args = {};
  args.ring_base_address = a;
  args.write_pointer_address = a + s;
  args.read_pointer_address = a + s + 8;
  args.aux_address = a + s + 16;
  args.ring_size = static_cast<uint32_t>(s);
  args.gpu_id = static_cast<uint32_t>(gpu);
  args.queue_type = ring->type;
  args.queue_word60 = 1;
  args.queue_word64 = 0;
  args.queue_word136 = 1;
  // The three queue parameters are sent only when queue_param2 is nonzero.
  if (ring->queue_param2) {
    args.queue_param0 = ring->queue_param0;
    args.queue_param1 = ring->queue_param1;
    args.queue_param2 = ring->queue_param2;
  }
  ret = quill_ioctl(quill_fd, QUILL_IOC_CREATE_QUEUE, &args);
  if (ret) {
    // On ETIMEDOUT the function returns 110 without logging, as submit_packet does.
    if (errno == ETIMEDOUT) {
      ret = 110;
    } else {
      QV_ERROR("failed to create ringbuf: %d", ret);
    }
    release_queue_memory(ring, node, true);
    return ret;
  }
  uint64_t dbs = static_cast<uint64_t>(doorbell_page_size);
  // With a doorbell page of 0x1000 and an offset of 0x3008, the page at 0x3000 is mapped and the
  // doorbell sits 8 bytes into it.
  uint64_t base = args.doorbell_offset & ~(dbs - 1);
  void* db = qv_sys_mmap(nullptr, dbs, PROT_READ | PROT_WRITE, MAP_SHARED, quill_fd, static_cast<off_t>(base));
  if (db == MAP_FAILED) {
    QV_ERROR("failed to mmap doorbell.");
    // The queue is destroyed before its memory is released, so the driver never keeps a queue
    // whose ring is gone.
    quill_destroy_queue_args d = {};
    d.queue_id = args.queue_id;
    d.destroy_word = ring->destroy_word;
    quill_ioctl(quill_fd, QUILL_IOC_DESTROY_QUEUE, &d);
    release_queue_memory(ring, node, true);
    return -1;
  }
  ringbuf_queue* q = ring->queue;
  q->queue_id = args.queue_id;
  q->doorbell_offset = args.doorbell_offset;
  q->doorbell = reinterpret_cast<volatile uint64_t*>(static_cast<char*>(db) + (args.doorbell_offset - base));
  q->ring_size = s;
  q->wptr = reinterpret_cast<volatile uint64_t*>(static_cast<char*>(ring->ring.cpu_addr) + s);
  q->rptr = reinterpret_cast<volatile uint64_t*>(static_cast<char*>(ring->ring.cpu_addr) + s + 8);
  q->gpu_id = static_cast<uint32_t>(gpu);
  q->ring_id = args.ring_id;
  q->engine_id = args.engine_id;
  q->vmid = args.vmid;
  *q->wptr = 0;
  *q->rptr = 0;
  return 0;
}

// Creates only the queue descriptor page. The ring size and GPU come from the globals page_size
// and gpu_id, not from the node.
int create_ccx_ringbuf(ringbuf* ring, int node) {
  int ret = create_queue(ring, node);
  if (ret) return ret;
  quill_create_queue_args args = {};
  args.ring_size = static_cast<uint32_t>(page_size);
  args.gpu_id = gpu_id;
  args.queue_type = ring->type;
  args.queue_word60 = 1;
  ret = quill_ioctl(quill_fd, QUILL_IOC_CREATE_QUEUE, &args);
  if (ret) {
    release_queue_memory(ring, node, false);
    return ret;
  }
  ring->ccx_queue_id = args.queue_id;
  ring->ccx_doorbell_offset = args.doorbell_offset;
  // The descriptor names the queue too, so destroy_ringbuf destroys the right
  // one; no ring memory and no doorbell mapping belong to a ccx ring.
  ringbuf_queue* q = ring->queue;
  uint64_t dbs = doorbell_page_size > 0 ? static_cast<uint64_t>(doorbell_page_size) : 1;
  q->queue_id = args.queue_id;
  q->doorbell_offset = args.doorbell_offset;
  // doorbell holds the offset modulo the doorbell page size rather than an address.
  // destroy_ringbuf compares it against that remainder and finds no mapping to undo. A zero page
  // size falls back to 1, which gives 0.
  q->doorbell = reinterpret_cast<volatile uint64_t*>(args.doorbell_offset % dbs);
  // A ring_size of 0 tells destroy_ringbuf to release only the metadata page.
  q->ring_size = 0;
  QV_INFO("reading vm info:");
  // The driver's VM information is copied to stdout only when running as root and the file opens.
  if (qv_sys_is_root()) {
    // Show the driver's VM information by reading it directly (no shell involved).
    FILE* f = qv_sys_fopen(QUILL_DEBUG_VM_PATH, "r");
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
      fflush(stdout);
      fclose(f);
    }
  }
  return 0;
}

// Types 0 and 1 build a normal ring, and types 4 to 7 build a ccx ring. Types 2, 3 and values
// above 7 return -1.
int create_ringbuf(ringbuf* ring, int node) {
  if (!ring) return -1;
  if (ring->type < 2) return create_normal_ringbuf(ring, node);
  if (ring->type >= 4 && ring->type <= 7) return create_ccx_ringbuf(ring, node);
  QV_ERROR("Unsupported ring buffer type %d", ring->type);
  return -1;
}

// The doorbell page is unmapped only when the pointer differs from the offset remainder. The
// pointer is then set back to the remainder, so a repeated call does not unmap again. If the
// destroy request fails, its code is returned and the memory is kept.
int destroy_ringbuf(ringbuf* ring, int node) {
  if (!ring || !ring->queue) return -1;
  ringbuf_queue* q = ring->queue;
  uint64_t dbs = static_cast<uint64_t>(doorbell_page_size);
  uint64_t rem = dbs ? q->doorbell_offset % dbs : 0;
  if (reinterpret_cast<uint64_t>(q->doorbell) != rem) {
    qv_sys_munmap(reinterpret_cast<char*>(const_cast<uint64_t*>(q->doorbell)) - rem, dbs);
    q->doorbell = reinterpret_cast<volatile uint64_t*>(rem);
  }
  quill_destroy_queue_args args = {};
  args.queue_id = q->queue_id;
  args.destroy_word = ring->destroy_word;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_DESTROY_QUEUE, &args);
  if (ret) return ret;
  release_queue_memory(ring, node, q->ring_size != 0);
  return 0;
}

// length_dw counts whole dwords, so 30 bytes is sent as 7 and the last 2 bytes are dropped.
// ETIMEDOUT returns 110 without logging.
int submit_packet(uint32_t queue_id, uint64_t packet_va, uint32_t bytes) {
  quill_submit_packet_args args = {};
  args.queue_id = queue_id;
  args.length_dw = bytes / 4;
  args.packet_address = packet_va;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_SUBMIT_PACKET, &args);
  if (ret) {
    if (errno == ETIMEDOUT) return 110;
    QV_ERROR("failed to submit packet: %d, errno = %d", ret, errno);
  }
  return ret;
}

// Failures always come back negative: a result of 5 returns -5, and -3 stays -3.
int set_sdma_ringbuf_wptr(uint32_t ring_id, uint32_t engine_id, uint32_t gpu, uint64_t wptr) {
  quill_set_sdma_wptr_args args = {};
  args.gpu_id = gpu;
  args.engine_id = engine_id;
  args.ring_id = ring_id;
  args.wptr = wptr;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_SET_SDMA_WPTR, &args);
  if (ret) {
    QV_ERROR("set_sdma_ringbuf_wptr ioc err, ret %d", ret);
    return ret < 0 ? ret : -ret;
  }
  return 0;
}

}  // extern "C"
