// quillsim SDMA engine: one thread per GPU executing the packets of its rings.
#include "internal.h"

namespace quillsim {

// ============================================================================
// SDMA engine
// ============================================================================

namespace {

// A packet record read from the bytes of a packet.
template <class Packet>
Packet packet(const uint8_t* bytes) {
  Packet p;
  memcpy(&p, bytes, sizeof p);
  return p;
}

}  // namespace

Queues::Exec Queues::exec_packet(int gi, Queue& q, uint64_t va, uint64_t avail, uint64_t& used, bool in_ib) {
  Gpu& g = *gpus_[static_cast<size_t>(gi)];
  uint8_t hdr[SDMA_COPY_PKT_BYTES] = {};  // the largest packet
  // A refusal is noted in the engine log when memory for the line can be had.
  auto refuse = [&](const char* why, int detail = -1) {
    if (detail >= 0)
      log_.engine_add("gpu %u queue %u: %s %d", g.desc.gpu_id, q.id, why, detail);
    else
      log_.engine_add("gpu %u queue %u: %s", g.desc.gpu_id, q.id, why);
    return Exec::kRefused;
  };
  // The smallest packet first, then the whole packet its opcode names.
  if (avail < SDMA_TRAP_PKT_BYTES) return refuse("packet outside the ring");
  auto r = memory_.read_maps();
  if (!memory_.gpu_read(gi, va, hdr, SDMA_TRAP_PKT_BYTES)) return refuse("packet address not mapped");
  uint8_t op = hdr[0];
  uint64_t len;
  switch (op) {
    case SDMA_OP_COPY:
      len = SDMA_COPY_PKT_BYTES;
      break;
    case SDMA_OP_INDIRECT:
      len = SDMA_INDIRECT_PKT_BYTES;
      break;
    case SDMA_OP_FENCE:
      len = SDMA_FENCE_PKT_BYTES;
      break;
    case SDMA_OP_TRAP:
      len = SDMA_TRAP_PKT_BYTES;
      break;
    case SDMA_OP_POLL:
      len = SDMA_POLL_PKT_BYTES;
      break;
    default:
      return refuse("unknown opcode", op);
  }
  if (len > avail) return refuse("packet outside the ring");
  if (!memory_.gpu_read(gi, va, hdr, len)) return refuse("packet address not mapped");
  used = len;
  switch (op) {
    case SDMA_OP_COPY: {
      const auto p = packet<sdma_copy_packet>(hdr);
      if (!memory_.gpu_copy(gi, p.dst, p.src, static_cast<uint64_t>(p.count) + 1))
        return refuse("copy address not mapped");
      g.copied.fetch_add(static_cast<uint64_t>(p.count) + 1, std::memory_order_relaxed);
      if (g.corrupt) {
        uint64_t c = 0;
        if (char* d = memory_.translate(gi, p.dst, c)) d[0] = static_cast<char>(d[0] ^ 0xFF);
      }
      break;
    }
    case SDMA_OP_FENCE: {
      const auto p = packet<sdma_fence_packet>(hdr);
      if (!memory_.gpu_write(gi, p.address, &p.value, 4)) return refuse("fence address not mapped");
      break;
    }
    case SDMA_OP_TRAP:
      try {
        q.traps.push_back(packet<sdma_trap_packet>(hdr).context & SDMA_TRAP_CONTEXT_MASK);
      } catch (const std::bad_alloc&) {
        return refuse("no memory for the trap");  // the queue faults; its waiter sees no completion
      }
      break;
    case SDMA_OP_POLL: {
      const auto p = packet<sdma_poll_packet>(hdr);
      uint32_t v = 0;
      if (!memory_.gpu_read(gi, p.address, &v, 4)) return refuse("poll address not mapped");
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer models no fences (GCC refuses one there with -Wtsan)
      std::atomic_thread_fence(std::memory_order_acquire);
#endif
      if ((v & p.mask) != p.reference) return Exec::kBlocked;
      break;
    }
    case SDMA_OP_INDIRECT: {
      const auto p = packet<sdma_indirect_packet>(hdr);
      if (in_ib) return refuse("indirect buffer inside an indirect buffer");
      if (sdma_indirect_vmid(p.vmid) != (kVmid & SDMA_INDIRECT_VMID_MASK))
        return refuse("indirect buffer of another vmid");
      uint64_t ib = p.buffer;
      uint64_t ib_len = sdma_indirect_length_bytes(p.length);
      r.unlock();
      uint64_t pos = 0;
      while (pos < ib_len) {
        uint64_t u = 0;
        Exec e = exec_packet(gi, q, ib + pos, ib_len - pos, u, true);
        if (e == Exec::kRefused) return e;
        if (e == Exec::kBlocked) {  // a poll inside an indirect buffer holds the engine
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          std::lock_guard<std::mutex> lk(mu_);
          if (stopping_ || q.destroyed) return Exec::kRefused;
          continue;
        }
        pos += u;
      }
      break;
    }
  }
  g.executed.fetch_add(1, std::memory_order_relaxed);
  return Exec::kDone;
}

bool Queues::run_queue(int gi, Queue& q) {
  if (q.target > q.ring_size || q.target < q.rptr) {
    log_.engine_add("gpu %u queue %u: write pointer %llu outside the ring", gpus_[static_cast<size_t>(gi)]->desc.gpu_id,
                    q.id, static_cast<unsigned long long>(q.target));
    q.faulted = true;
    return false;
  }
  q.waiting_poll = false;
  while (q.rptr < q.target) {
    uint64_t used = 0;
    Exec e = exec_packet(gi, q, q.ring_va + q.rptr, q.target - q.rptr, used, false);
    if (e == Exec::kRefused) {
      q.traps.clear();
      q.faulted = true;
      return false;
    }
    if (e == Exec::kBlocked) {
      q.waiting_poll = true;
      break;
    }
    q.rptr += used;
    {
      auto r = memory_.read_maps();
      memory_.gpu_write(gi, q.rptr_va, &q.rptr, 8);
    }
    raise_traps(q);
  }
  return true;
}

void Queues::raise_traps(Queue& q) {
  if (q.traps.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  for (uint32_t ctx : q.traps) interrupt(ctx);
  q.traps.clear();
}

void Queues::engine_loop(int gi) {
  // Nothing thrown may end the engine's thread (and with it the process): a
  // pass that runs out of memory is given up and the engine starts again
  // (what it had taken stays in the queues).
  for (;;) {
    try {
      engine_passes(gi);
      return;
    } catch (const std::bad_alloc&) {
      std::unique_lock<std::mutex> lk(mu_);
      if (stopping_.load()) return;
      engine_cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
  }
}

void Queues::engine_passes(int gi) {
  Gpu& g = *gpus_[static_cast<size_t>(gi)];
  auto idle_since = std::chrono::steady_clock::now();
  std::chrono::microseconds nap(20);
  uint64_t seen_activity = activity_.load();
  uint64_t seen_version = ~0ull;
  std::vector<std::shared_ptr<Queue>> mine;
  // The doorbell of each queue in `mine` as read before the request lock was
  // taken this pass; a pass runs a ring only up to that value.
  std::vector<uint64_t> rung;
  for (;;) {
    uint64_t act = activity_.load(std::memory_order_relaxed);
    if (act != seen_activity) {
      seen_activity = act;
      idle_since = std::chrono::steady_clock::now();
      nap = std::chrono::microseconds(20);
    }
    std::vector<std::pair<std::shared_ptr<Queue>, std::pair<uint64_t, uint32_t>>> jobs;
    if (stopping_.load()) return;
    // A doorbell is written through the library's own mapping of the doorbell
    // memory, not through ours, so its release store orders nothing for this
    // thread: what the requests before it wrote (event pages, fresh memory)
    // is made visible by the request lock those requests held. Taken once per
    // ring seen, before `busy` (requests that wait for the engine hold the request lock).
    // A doorbell rung after that read waits for the next pass: running it now
    // would read what its requests wrote without that lock.
    bool rang = false;
    rung.assign(mine.size(), 0);
    for (size_t i = 0; i < mine.size(); ++i) {
      if (!mine[i]->doorbell) continue;
      rung[i] = mine[i]->doorbell->load(std::memory_order_acquire);
      if (rung[i] != mine[i]->doorbell_seen) rang = true;
    }
    if (rang) {
      std::lock_guard<std::mutex> sync(mu_);
    }
    std::unique_lock<std::mutex> busy(g.busy);
    if (g.stalled.load()) {
      busy.unlock();
      std::unique_lock<std::mutex> lk(mu_);
      engine_cv_.wait_for(lk, std::chrono::milliseconds(5));
      continue;
    }
    uint64_t version = queues_version_.load(std::memory_order_acquire);
    if (version != seen_version) {
      std::unique_lock<std::mutex> lk(mu_);
      // Room first: a pass that cannot have it takes no submission (they wait
      // for the next pass) instead of losing some.
      size_t queues = 0, submits = 0;
      for (auto& [id, q] : queues_)
        if (q->gpu == gi) {
          ++queues;
          submits += q->submits.size();
        }
      mine.reserve(queues);
      rung.reserve(queues);
      jobs.reserve(submits);
      seen_version = version;
      mine.clear();
      for (auto& [id, q] : queues_) {
        if (q->gpu != gi) continue;
        mine.push_back(q);
        for (auto& s : q->submits) jobs.emplace_back(q, s);
        q->submits.clear();
      }
      // This pass holds the request lock here: every doorbell may be taken.
      rung.resize(mine.size());
      for (size_t i = 0; i < mine.size(); ++i)
        rung[i] = mine[i]->doorbell ? mine[i]->doorbell->load(std::memory_order_acquire) : 0;
    }
    bool worked = false;
    for (auto& [q, job] : jobs) {
      uint64_t pos = 0;
      while (pos < job.second) {
        uint64_t used = 0;
        Exec e = exec_packet(gi, *q, job.first + pos, job.second - pos, used, false);
        raise_traps(*q);
        if (e != Exec::kDone) break;
        pos += used;
      }
      worked = true;
    }
    for (size_t i = 0; i < mine.size(); ++i) {
      Queue& q = *mine[i];
      if (q.faulted || q.destroyed || q.ring_size == 0) continue;
      uint64_t db = q.doorbell ? rung[i] : q.doorbell_seen;
      uint64_t rq = q.wptr_request.load(std::memory_order_acquire);
      bool moved = false;
      if (db != q.doorbell_seen) {
        q.doorbell_seen = db;
        q.target = db;
        moved = true;
      }
      if (rq != q.request_seen) {
        q.request_seen = rq;
        q.target = rq;
        moved = true;
      }
      if (moved || q.waiting_poll) {
        uint64_t before = q.rptr;
        run_queue(gi, q);
        if (q.rptr != before || moved) worked = true;
      }
    }
    busy.unlock();
    if (worked) {
      idle_since = std::chrono::steady_clock::now();
      nap = std::chrono::microseconds(20);
      continue;
    }
    // Doorbells are plain stores: watch them closely for a while after work,
    // then back off to a light poll.
    if (!mine.empty() && std::chrono::steady_clock::now() - idle_since < std::chrono::microseconds(2000)) {
      std::this_thread::yield();
      continue;
    }
    std::unique_lock<std::mutex> lk(mu_);
    if (stopping_.load()) return;
    engine_cv_.wait_for(lk, nap);
    nap = std::min(nap * 2, std::chrono::microseconds(1000));
  }
}

}  // namespace quillsim
