// SDMA packets, submission and the copy paths.
#include "sdma.h"

#include <string.h>
#include <time.h>

#include "int-event.h"
#include "platform.h"

#define QV_LOG_SRC "common/src/sdma.cpp"

extern "C" {

// Monotonic timestamps set by the loop and poll paths: tv0 is taken just before the engines are
// let go and tv1 just after the wait returns.
struct timespec tv0 = {0, 0}, tv1 = {0, 0};

}  // extern "C"

namespace {

// Writes a packet at the cursor and moves the cursor past it.
template <class Packet>
void put(void** cursor, const Packet& packet) {
  // memcpy lets the cursor sit at any byte, so the packet type places no alignment demand on it.
  memcpy(*cursor, &packet, sizeof packet);
  *cursor = static_cast<uint8_t*>(*cursor) + sizeof packet;
}

// Write cursor of a ring: the ring's base plus its write pointer. The ring
// record's own `cpu_addr` never moves, so put_memory unmaps what was mapped.
void* ring_cursor(ringbuf* ring) { return static_cast<char*>(ring->ring.cpu_addr) + *ring->queue->wptr; }

// Bytes left between the write pointer and the ring's end. Packets never wrap to the start, so
// nothing fits once the pointer reaches ring_size; ring_size 4096 with wptr 4000 gives 96.
uint64_t ring_free(const ringbuf* ring) {
  uint64_t s = ring->queue->ring_size, w = *ring->queue->wptr;
  return w < s ? s - w : 0;
}

// This is checked before ring_free, ring_cursor or advance dereference these pointers.
bool ring_usable(const ringbuf* ring) { return ring && ring->queue && ring->ring.cpu_addr && ring->queue->wptr; }

// Publishes the packets written since `start`: the write pointer moves by their bytes.
void advance(ringbuf* ring, void* start, void* cursor) {
  *ring->queue->wptr =
      *ring->queue->wptr + static_cast<uint64_t>(static_cast<char*>(cursor) - static_cast<char*>(start));
}

void ring_doorbell(ringbuf* ring) {
  // The release store orders the packet bytes written through the cursor before the new write
  // pointer reaches the doorbell.
  __atomic_store_n(const_cast<uint64_t*>(ring->queue->doorbell), *ring->queue->wptr, __ATOMIC_RELEASE);
}

// Only sdma_copy and the indirect path use this; the loop and poll paths ring the doorbell
// directly, so enable_wptr does not change them.
void hand_over(ringbuf* ring) {
  ringbuf_queue* q = ring->queue;
  if (enable_wptr == 1) {
    QV_INFO("Use wptr to trigger sdma, engine id = %d, ringbuf id = %d, gpu_id = %d, wptr = %lld", q->engine_id,
            q->ring_id, gpu_id, (long long)*q->wptr);
    if (set_sdma_ringbuf_wptr(q->ring_id, q->engine_id, gpu_id, *q->wptr)) QV_ERROR("Set_sdma_ringbuf_wptr failed");
  } else {
    ring_doorbell(ring);
  }
}

// Each event owns an 8-byte slot at 8 × id in the event page, so event 3 sits at gpu_va + 24; the
// result is 0 when there is no event page.
uint64_t event_slot_va(uint32_t event_id) { return event_page ? event_page->gpu_va + 8ull * event_id : 0; }

// A copy packet's length word holds the byte count - 1 in 32 bits: larger
// copies are written as several packets of at most this many bytes each.
constexpr uint64_t kCopyPacketMaxBytes = 0x80000000ull;

// Rounds up and gives 0 for size 0; a copy of 5 GiB takes 3 packets of 2, 2 and 1 GiB.
uint64_t packets_per_copy(uint64_t size) { return (size + kCopyPacketMaxBytes - 1) / kCopyPacketMaxBytes; }

// Writes one copy of `size` bytes as packets that each fit their length word.
void copy_packets(void** cursor, uint64_t dst, uint64_t src, uint64_t size) {
  for (uint64_t off = 0; off < size; off += kCopyPacketMaxBytes) {
    // The last packet takes the remainder, and n never exceeds 2 GiB, so it fits the 32-bit byte
    // count.
    uint64_t n = size - off < kCopyPacketMaxBytes ? size - off : kCopyPacketMaxBytes;
    sdma_copy_cmd_prepare(cursor, dst + off, src + off, static_cast<uint32_t>(n));
  }
}

// Copies of `size` bytes that fit in `free_bytes` together with `reserved` other bytes.
uint64_t copies_that_fit(uint64_t free_bytes, uint64_t reserved, uint64_t size) {
  uint64_t k = packets_per_copy(size);
  uint64_t cap = sdma_copy_capacity(free_bytes, reserved);
  // cap counts single packets, so dividing by the packets of one copy gives whole copies: 10 free
  // packet slots and a 3 GiB copy (2 packets) give 5. For size 0 every slot counts.
  return k == 0 ? cap : cap / k;
}

// The copies of a submission: `count`, or what the ring holds when that is fewer (said in the log).
uint32_t copies_to_submit(uint32_t count, uint64_t fit) {
  if (count <= fit) return count;
  QV_INFO("copy count %u lowered to %u, what the ring holds", count, static_cast<uint32_t>(fit));
  // This is reached only when fit is below count, so the value fits in 32 bits.
  return static_cast<uint32_t>(fit);
}

// Releases a scratch buffer of the card together with its address range.
void release_scratch(device_memory* m) {
  put_memory(m, card_id, -1);
  put_va_at(m->gpu_va, m->size, XVM_APERTURE);
}

}  // namespace

extern "C" {

uint32_t sdma_copy_capacity(uint64_t free_bytes, uint64_t reserved) {
  // Nothing fits once the reserved bytes take all that is free, and the result is clamped to the
  // largest 32-bit count.
  if (free_bytes <= reserved) return 0;
  uint64_t n = (free_bytes - reserved) / SDMA_COPY_PKT_BYTES;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

void sdma_copy_cmd_prepare(void** cursor, uint64_t dst, uint64_t src, uint32_t bytes) {
  // The length field holds bytes - 1, which would wrap for 0, so no packet is written then.
  if (bytes == 0) return;
  sdma_copy_packet p{};
  p.op = SDMA_OP_COPY;
  p.count = bytes - 1;
  p.src = src;
  p.dst = dst;
  put(cursor, p);
}

void sdma_copy_cmd_prepare_loop(void** cursor, uint64_t dst, uint64_t src, uint32_t bytes, uint32_t n) {
  if (bytes == 0) return;
  // Writes n identical packets to the same addresses; n of 0 writes nothing.
  for (uint32_t i = 0; i < n; ++i) sdma_copy_cmd_prepare(cursor, dst, src, bytes);
}

void sdma_fence_cmd_prepare(void** cursor, uint64_t address, uint32_t value) {
  sdma_fence_packet p{};
  p.op = SDMA_OP_FENCE;
  p.address = address;
  p.value = value;
  put(cursor, p);
}

void sdma_interrupt_cmd_sync(void** cursor, uint32_t context) {
  sdma_trap_packet p{};
  p.op = SDMA_OP_TRAP;
  // Bits of context outside SDMA_TRAP_CONTEXT_MASK are dropped.
  p.context = context & SDMA_TRAP_CONTEXT_MASK;
  put(cursor, p);
}

void sdma_poll_cmd_prepare(void** cursor, uint64_t address, uint32_t reference) {
  sdma_poll_packet p{};
  p.op = SDMA_OP_POLL;
  p.func = SDMA_POLL_FUNC;
  p.address = address;
  // SDMA_POLL_FUNC compares all 32 bits of the word at address with reference, retrying every
  // SDMA_POLL_INTERVAL up to SDMA_POLL_RETRY_COUNT times; the poll path holds its rings on the
  // start word this way.
  p.mask = 0xFFFFFFFFu;
  p.reference = reference;
  p.interval = SDMA_POLL_INTERVAL;
  p.retry_count = SDMA_POLL_RETRY_COUNT;
  put(cursor, p);
}

void sdma_interrupt_with_pasid(void** cursor, uint32_t event_id, uint32_t context) {
  // The fence comes first, so the event's slot holds its id before the trap raises the interrupt.
  sdma_fence_cmd_prepare(cursor, event_slot_va(event_id), event_id);
  sdma_interrupt_cmd_sync(cursor, context);
}

void sdma_interrupt_with_event_id(void** cursor, uint32_t event_id) {
  // The event id doubles as the trap context.
  sdma_interrupt_with_pasid(cursor, event_id, event_id);
}

void build_indirect_buffer_command(void** cursor, uint64_t buffer_va, uint32_t length, uint32_t vmid) {
  // A length of 0 writes no packet; the vmid and length fields are packed by their helpers.
  if (length == 0) return;
  sdma_indirect_packet p{};
  p.op = SDMA_OP_INDIRECT;
  p.vmid = sdma_indirect_vmid_field(vmid);
  p.buffer = buffer_va;
  p.length = sdma_indirect_length_field(length);
  put(cursor, p);
}

int sdma_copy(ringbuf* ring, device_memory* src, device_memory* dst, uint64_t size) {
  if (!ring_usable(ring) || !src || !dst) return -1;
  // The ring needs room for at least one copy packet plus the fence and trap, and for every packet
  // of the whole copy. Nothing is written when either check fails.
  if (ring_free(ring) < SDMA_COPY_PKT_BYTES + SDMA_COMPLETION_BYTES ||
      copies_that_fit(ring_free(ring), SDMA_COMPLETION_BYTES, size) < 1) {
    QV_ERROR("ring buffer has no room for the copy");
    return -1;
  }
  uint32_t id = 0;
  // The event is made before anything enters the ring, so a failure here leaves the ring
  // untouched.
  int ret = create_event(&id, 0);
  if (ret) return ret;
  void *start = ring_cursor(ring), *cur = start;
  copy_packets(&cur, dst->gpu_va, src->gpu_va, size);
  // The trap carries the queue's context_id, while the loop, poll and indirect paths pass the
  // event id instead.
  sdma_interrupt_with_pasid(&cur, id, ring->queue->context_id);
  // The write pointer moves before hand_over, which sends its new value to the engine.
  advance(ring, start, cur);
  hand_over(ring);
  ret = wait_event(id);
  if (ret == 0) QV_INFO("wait event passed");
  // The event is destroyed whatever the wait returned, and the call returns wait_event's result.
  destroy_event(id);
  return ret;
}

int sdma_copy_use_indirect_buffer(ringbuf* ring, device_memory* src, device_memory* dst, uint64_t size) {
  if (!ring_usable(ring) || !src || !dst) return -1;
  if (ring_free(ring) < SDMA_INDIRECT_PKT_BYTES) {
    QV_ERROR("ring buffer has no room for the copy");
    return -1;
  }
  // The copy packets and completion must fit the 8 pages of the indirect buffer; the ring itself
  // needs room for only one indirect packet.
  if (copies_that_fit(8ull * static_cast<uint64_t>(page_size), SDMA_COMPLETION_BYTES, size) < 1) {
    QV_ERROR("copy of 0x%llx bytes does not fit an indirect buffer", (unsigned long long)size);
    return -1;
  }
  device_memory ib = {};
  // The range taken is 16 pages plus one host page, while only 8 pages are backed. put_va_at finds
  // a range only by its exact address and rounded size, so every release passes this same larger
  // size.
  ib.gpu_va = get_va(16ull * static_cast<uint64_t>(page_size) + static_cast<uint64_t>(host_page_size), XVM_APERTURE);
  if (ib.gpu_va == VA_INVALID) return -1;
  ib.size = 8ull * static_cast<uint64_t>(page_size);
  ib.flags = MEM_FLAGS_QUEUE;
  int ret = get_memory(&ib, card_id, -1);
  if (ret) {
    QV_ERROR("failed to alloc memory: %d", ret);
    put_va_at(ib.gpu_va, 16ull * static_cast<uint64_t>(page_size) + static_cast<uint64_t>(host_page_size),
              XVM_APERTURE);
    return ret;
  }
  auto release_ib = [&] {
    put_memory(&ib, card_id, -1);
    put_va_at(ib.gpu_va, 16ull * static_cast<uint64_t>(page_size) + static_cast<uint64_t>(host_page_size),
              XVM_APERTURE);
  };
  uint32_t id = 0;
  ret = create_event(&id, 0);
  if (ret) {
    release_ib();
    return ret;
  }
  void* ib_cur = ib.cpu_addr;
  copy_packets(&ib_cur, dst->gpu_va, src->gpu_va, size);
  // Completion sits inside the indirect buffer after the copies, so the event fires once the
  // engine has run the whole buffer.
  sdma_interrupt_with_event_id(&ib_cur, id);
  // Bytes written into the buffer, at most its 8 pages; the indirect packet carries this length.
  uint32_t ib_bytes = static_cast<uint32_t>(static_cast<char*>(ib_cur) - static_cast<char*>(ib.cpu_addr));
  void *start = ring_cursor(ring), *cur = start;
  build_indirect_buffer_command(&cur, ib.gpu_va, ib_bytes, ring->queue->vmid);
  advance(ring, start, cur);
  hand_over(ring);
  ret = wait_event(id);
  if (ret == 0) QV_INFO("wait event passed");
  destroy_event(id);
  // The engine may still read a buffer whose wait failed: keep it then.
  if (ret == 0) release_ib();
  return ret;
}

int sdma_copy_loop_counted(ringbuf* ring, device_memory* src, device_memory* dst, uint64_t size, uint32_t count,
                           uint32_t* submitted) {
  *submitted = 0;
  if (!ring_usable(ring) || !src || !dst) return -1;
  // Every copy packet, the fence and the trap must fit before the ring's end.
  uint64_t cap = copies_that_fit(ring_free(ring), SDMA_COMPLETION_BYTES, size);
  // A count or size of 0 still goes ahead and submits only the fence and trap. The call fails when
  // the ring lacks room for those, or when copies are asked for and not one fits.
  if (ring_free(ring) < SDMA_COMPLETION_BYTES || (count > 0 && size > 0 && cap == 0)) {
    QV_ERROR("ring buffer has no room for the copy");
    return -1;
  }
  // A count that is too large is lowered to what fits rather than refused.
  uint32_t n = copies_to_submit(count, cap);
  *submitted = n;
  uint32_t id = 0;
  int ret = create_event(&id, 0);
  if (ret) return ret;
  QV_INFO("event_id:%d", id);
  void *start = ring_cursor(ring), *cur = start;
  // The n copies run back to back between the same addresses; with size 0 they add no packets.
  for (uint32_t i = 0; i < n; ++i) copy_packets(&cur, dst->gpu_va, src->gpu_va, size);
  sdma_interrupt_with_event_id(&cur, id);
  advance(ring, start, cur);
  // tv0 is taken just before the doorbell and tv1 just after the wait, so the span times the n
  // copies.
  clock_gettime(CLOCK_MONOTONIC, &tv0);
  ring_doorbell(ring);
  ret = wait_event(id);
  clock_gettime(CLOCK_MONOTONIC, &tv1);
  if (ret == 0) QV_INFO("wait event passed");
  destroy_event(id);
  return ret;
}

int sdma_copy_loop(ringbuf* ring, device_memory* src, device_memory* dst, uint64_t size, uint32_t count) {
  uint32_t submitted = 0;
  return sdma_copy_loop_counted(ring, src, dst, size, count, &submitted);
}

int common_sdma_copy_loop(ringbuf* ring, device_memory* src, device_memory* dst, uint64_t size, uint32_t count) {
  return sdma_copy_loop(ring, src, dst, size, count);
}

int sdma_copy_poll_counted(ringbuf rings[], device_memory src[], device_memory dst[], uint32_t queues, uint64_t size,
                           uint32_t count, uint32_t timeout, uint32_t* submitted) {
  *submitted = 0;
  enum { kMaxQueues = 6 };
  // At most 6 queues are taken, the size of the event id array.
  if (!rings || !src || !dst || queues < 1 || queues > kMaxQueues) {
    QV_ERROR("poll copy takes 1 to %d queues, got %u", kMaxQueues, queues);
    return -1;
  }
  // Every queue is given the same count: what the fullest ring holds, when that is fewer.
  uint64_t fit = UINT64_MAX;
  // The reserved bytes here also cover the poll packet that heads each ring.
  for (uint32_t k = 0; k < queues; ++k) {
    uint64_t cap = ring_usable(&rings[k])
                       ? copies_that_fit(ring_free(&rings[k]), SDMA_POLL_PKT_BYTES + SDMA_COMPLETION_BYTES, size)
                       : 0;
    if (!ring_usable(&rings[k]) || ring_free(&rings[k]) < SDMA_POLL_PKT_BYTES + SDMA_COMPLETION_BYTES ||
        (count > 0 && size > 0 && cap == 0)) {
      QV_ERROR("ring buffer has no room for the copy");
      return -1;
    }
    if (cap < fit) fit = cap;
  }
  count = copies_to_submit(count, fit);
  uint32_t ids[kMaxQueues] = {};
  for (uint32_t k = 0; k < queues; ++k) {
    int ret = create_event(&ids[k], 0);
    if (ret) {
      // Events made so far are destroyed when a later one fails.
      for (uint32_t j = 0; j < k; ++j) destroy_event(ids[j]);
      return ret;
    }
    QV_INFO("%d, event_id:%d", k, ids[k]);
  }
  auto destroy_all = [&] {
    for (uint32_t k = 0; k < queues; ++k) destroy_event(ids[k]);
  };
  QV_INFO("start to create poll memory");
  device_memory poll = {};
  // One page holds the 32-bit start word that every ring polls.
  poll.gpu_va = get_va(static_cast<uint64_t>(page_size), XVM_APERTURE);
  if (poll.gpu_va == VA_INVALID) {
    destroy_all();
    return -1;
  }
  poll.size = static_cast<uint64_t>(page_size);
  poll.flags = MEM_FLAGS_TEST;
  int ret = get_memory(&poll, card_id, -1);
  if (ret) {
    put_va_at(poll.gpu_va, poll.size, XVM_APERTURE);
    destroy_all();
    return ret;
  }
  // Memory may come back with an old release value in it: start from 0.
  __atomic_store_n(static_cast<uint32_t*>(poll.cpu_addr), 0u, __ATOMIC_RELEASE);
  for (uint32_t k = 0; k < queues; ++k) {
    ringbuf* r = &rings[k];
    void *start = ring_cursor(r), *cur = start;
    // Each ring first waits for the start word to equal the number of queues, so no engine copies
    // until the CPU stores that number.
    sdma_poll_cmd_prepare(&cur, poll.gpu_va, queues);
    for (uint32_t i = 0; i < count; ++i) copy_packets(&cur, dst[k].gpu_va, src[k].gpu_va, size);
    sdma_interrupt_with_event_id(&cur, ids[k]);
    advance(r, start, cur);
  }
  *submitted = count;
  // The doorbells are rung while the start word is still 0, so the engines stall on the poll. tv0
  // is then taken and the word is set, which lets all queues begin together.
  for (uint32_t k = 0; k < queues; ++k) ring_doorbell(&rings[k]);
  clock_gettime(CLOCK_MONOTONIC, &tv0);
  __atomic_store_n(static_cast<uint32_t*>(poll.cpu_addr), queues, __ATOMIC_RELEASE);
  // Waits for every queue's event within timeout.
  ret = wait_multiple_events_timeout(ids, static_cast<int>(queues), static_cast<int>(timeout));
  clock_gettime(CLOCK_MONOTONIC, &tv1);
  if (ret == 0) QV_INFO("wait multi-event passed");
  destroy_all();
  // As with the indirect buffer, the poll page and its range are released only after a successful
  // wait.
  if (ret == 0) release_scratch(&poll);
  return ret;
}

int sdma_copy_poll(ringbuf rings[], device_memory src[], device_memory dst[], uint32_t queues, uint64_t size,
                   uint32_t count, uint32_t timeout) {
  uint32_t submitted = 0;
  return sdma_copy_poll_counted(rings, src, dst, queues, size, count, timeout, &submitted);
}

int common_sdma_copy_poll(ringbuf rings[], device_memory src[], device_memory dst[], uint32_t queues, uint64_t size,
                          uint32_t count, uint32_t timeout) {
  return sdma_copy_poll(rings, src, dst, queues, size, count, timeout);
}

}  // extern "C"
