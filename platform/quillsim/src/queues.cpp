// quillsim queues and engine: doorbells, queues and events, as the requests reach them.
#include "internal.h"

namespace quillsim {

void Queues::open(const Topology& topo) {
  // With 4096-byte pages a doorbell page is four system pages (16384 bytes); any other size gives
  // two, so 65536-byte pages give 131072.
  dbpage_ = topo.page_size == 4096 ? 4 * topo.page_size : 2 * topo.page_size;
  // Each doorbell is one 8-byte word, so a 16384-byte doorbell page holds 2048 slots per GPU.
  db_slots_ = static_cast<uint32_t>(dbpage_ / 8);
  for (const GpuDesc& desc : topo.gpus) {
    auto g = std::make_unique<Gpu>();
    g->desc = desc;
    // slot_used marks the doorbell slots held by live queues; each GPU starts with all of them
    // free.
    g->slot_used.assign(db_slots_, false);
    gpus_.push_back(std::move(g));
  }
  // The doorbell pages, one per GPU: the library maps them through the
  // driver's descriptor, the engines watch them through this view.
  db_fd_ = memfd_create("quill-doorbells", MFD_CLOEXEC);
  // GPU i's doorbell page starts at byte i * dbpage_ of this one file. This is the same offset
  // that mmap on the driver descriptor checks against.
  size_t db_bytes = static_cast<size_t>(dbpage_) * gpus_.size();
  // A failed ftruncate is reported like a failed memfd_create.
  if (db_fd_ < 0 || ftruncate(db_fd_, static_cast<off_t>(db_bytes)) != 0)
    throw std::runtime_error("quillsim: cannot create doorbell memory");
  void* d = ::mmap(nullptr, db_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, db_fd_, 0);
  if (d == MAP_FAILED) throw std::runtime_error("quillsim: cannot map doorbell memory");
  db_base_ = static_cast<char*>(d);
}

void Queues::start() {
  // One engine thread per GPU. open must have filled gpus_ first, and stop must join the threads
  // before close unmaps what they read.
  for (size_t i = 0; i < gpus_.size(); ++i)
    gpus_[i]->engine = std::thread([this, i] { engine_loop(static_cast<int>(i)); });
}

void Queues::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // stopping_ is set under mu_, so a waiter that checks its predicate under mu_ cannot miss the
    // change between its check and the notify below.
    stopping_ = true;
  }
  engine_cv_.notify_all();
  event_cv_.notify_all();
  // The joins come after both notifies, so an engine asleep on either condition variable wakes and
  // sees stopping_.
  for (auto& g : gpus_)
    if (g->engine.joinable()) g->engine.join();
}

void Queues::close() {
  // Dropping the queues also drops the doorbell pointers into db_base_, before the mapping goes
  // away.
  queues_.clear();
  if (db_base_) ::munmap(db_base_, static_cast<size_t>(dbpage_) * gpus_.size());
  if (db_fd_ >= 0) ::close(db_fd_);
  db_base_ = nullptr;
  db_fd_ = -1;
}

// A linear search by id; -1 when no GPU has it.
int Queues::gpu_index(uint32_t gpu_id) const {
  for (size_t i = 0; i < gpus_.size(); ++i)
    if (gpus_[i]->desc.gpu_id == gpu_id) return static_cast<int>(i);
  return -1;
}

// The scan does not stop at a match, so if two GPUs shared a minor the later one would be
// returned.
int Queues::gpu_of_minor(uint32_t minor) const {
  int gpu = -1;
  for (size_t i = 0; i < gpus_.size(); ++i)
    if (gpus_[i]->desc.drm_minor == minor) gpu = static_cast<int>(i);
  return gpu;
}

void Queues::stall(int gi, bool stalled) {
  Gpu& g = *gpus_[static_cast<size_t>(gi)];
  // The flag is set before busy is taken, so an engine that starts a new pass after this point
  // sees the flag and skips the work.
  g.stalled = stalled;
  // Wait out the work the engine may have taken before it saw the flag.
  if (stalled) std::lock_guard<std::mutex> wait_out(g.busy);
  // Wakes the engines so that unstalling takes effect before their timed wait ends.
  engine_cv_.notify_all();
}

void Queues::note_event_created() {
  // Relaxed order: the counter carries no other data with it. The notify wakes engines that are
  // sleeping on engine_cv_.
  activity_.fetch_add(1, std::memory_order_relaxed);
  engine_cv_.notify_all();
}

void Queues::forget_event_page(uint64_t handle) {
  // Only the current event page is forgotten; freeing any other handle leaves it in place.
  if (handle != event_page_handle_) return;
  event_page_handle_ = 0;
  event_page_.clear();
}

int Queues::do_create_queue(quill_create_queue_args& a) {
  int gi = gpu_index(a.gpu_id);
  if (gi < 0) return EINVAL;
  Gpu& g = *gpus_[static_cast<size_t>(gi)];
  // Queue types 4 to 7 are ccx queues. Of the others, only types 0 and 1 are accepted.
  bool ccx = a.queue_type >= 4 && a.queue_type <= 7;
  if (!ccx && a.queue_type > 1) return EINVAL;
  // The per-GPU limit is engines times queues per engine, at least 1. For example, 2 engines with
  // 4 queues each allow 8 live queues on that GPU.
  uint32_t limit = std::max(1u, g.desc.sdma_engines * g.desc.sdma_queues_per_engine);
  uint32_t busy = 0;
  for (auto& [id, q] : queues_)
    if (q->gpu == gi) ++busy;
  if (busy >= limit) return ENOSPC;
  auto q = std::make_shared<Queue>();
  q->gpu = gi;
  q->type = a.queue_type;
  if (!ccx) {
    // The ring size must be a nonzero multiple of 4, and both words must be exactly 1.
    if (a.ring_size == 0 || a.ring_size % 4 || a.queue_word60 != 1 || a.queue_word136 != 1) return EINVAL;
    // The write pointer must sit right after the ring and the read pointer 8 bytes after it. A
    // ring at 0x1000 of size 0x1000 needs wptr 0x2000 and rptr 0x2008.
    if (a.write_pointer_address != a.ring_base_address + a.ring_size ||
        a.read_pointer_address != a.write_pointer_address + 8)
      return EINVAL;
    // The address maps are read-locked only for this check. Both the ring start and the read
    // pointer must be mapped on this GPU, or the request fails with EFAULT.
    auto r = memory_.read_maps();
    uint64_t c = 0;
    if (!memory_.translate(gi, a.ring_base_address, c) || !memory_.translate(gi, a.read_pointer_address, c))
      return EFAULT;
    q->ring_va = a.ring_base_address;
    q->ring_size = a.ring_size;
    q->wptr_va = a.write_pointer_address;
    q->rptr_va = a.read_pointer_address;
  }
  uint32_t slot = 0;
  while (slot < db_slots_ && g.slot_used[slot]) ++slot;
  // The first free slot is taken, so slots freed by destroyed queues are reused lowest first;
  // ENOSPC when all db_slots_ are in use.
  if (slot == db_slots_) return ENOSPC;
  g.slot_used[slot] = true;
  q->slot = slot;
  q->id = next_queue_++;
  // GPU index times doorbell page plus 8 bytes per slot. GPU 1, slot 3 with 16384-byte pages gives
  // 16384 + 24 = 16408.
  q->doorbell_offset = static_cast<uint64_t>(gi) * static_cast<uint64_t>(dbpage_) + slot * 8ull;
  q->doorbell = reinterpret_cast<std::atomic<uint64_t>*>(db_base_ + q->doorbell_offset);
  // The doorbell is zeroed so that a value left in a reused slot is not read as a new write
  // pointer.
  q->doorbell->store(0);
  // Slots are spread over the engines round-robin: with 2 engines, slot 5 goes to engine 1. The
  // ring id is the slot itself, which keeps it unique per GPU among live queues.
  q->engine_id = slot % std::max(1u, g.desc.sdma_engines);
  q->ring_id = slot;
  a.queue_id = q->id;
  a.doorbell_offset = q->doorbell_offset;
  if (!ccx) {
    a.engine_id = q->engine_id;
    a.ring_id = q->ring_id;
    a.vmid = kVmid;
  }
  try {
    queues_.emplace(q->id, q);
  } catch (const std::bad_alloc&) {
    g.slot_used[slot] = false;  // no queue: its doorbell slot is free again
    throw;
  }
  // Release order publishes the new queue and its fields to any thread that acquires the version
  // before reading queues_.
  queues_version_.fetch_add(1, std::memory_order_release);
  return 0;
}

int Queues::do_destroy_queue(quill_destroy_queue_args& a) {
  auto it = queues_.find(a.queue_id);
  if (it == queues_.end()) return EINVAL;
  Queue& q = *it->second;
  // The flag is set on the shared Queue before it leaves the map, so any holder of another
  // shared_ptr to it sees that it is gone. Its doorbell slot becomes free at once.
  q.destroyed = true;
  gpus_[static_cast<size_t>(q.gpu)]->slot_used[q.slot] = false;
  queues_.erase(it);
  queues_version_.fetch_add(1, std::memory_order_release);
  return 0;
}

int Queues::do_submit(quill_submit_packet_args& a) {
  auto it = queues_.find(a.queue_id);
  if (it == queues_.end() || a.length_dw == 0) return EINVAL;
  // The packet address is stored with its length in bytes (dwords times 4), to be run by the
  // engine and not through the ring.
  it->second->submits.emplace_back(a.packet_address, a.length_dw * 4u);
  queues_version_.fetch_add(1, std::memory_order_release);
  engine_cv_.notify_all();
  return 0;
}

int Queues::do_set_wptr(quill_set_sdma_wptr_args& a) {
  int gi = gpu_index(a.gpu_id);
  if (gi < 0) return EINVAL;
  // Engine and ring id pick the queue on that GPU. Because ring_id equals the slot, at most one
  // live queue matches.
  for (auto& [id, q] : queues_) {
    if (q->gpu == gi && q->engine_id == a.engine_id && q->ring_id == a.ring_id) {
      q->wptr_request.store(a.wptr);
      engine_cv_.notify_all();
      return 0;
    }
  }
  return EINVAL;
}

int Queues::do_create_event(quill_create_event_args& a, const Alloc* page) {
  if (a.reserved8) return EINVAL;
  // A nonzero handle replaces the current event page and must name a VRAM allocation. Its extents
  // are copied, so the page can be found later without the allocation table.
  if (a.event_page_handle) {
    if (!page || page->kind != Alloc::kVram) return EINVAL;
    event_page_handle_ = a.event_page_handle;
    event_page_size_ = page->size;
    event_page_ = page->extents;
  }
  uint32_t slots = 4096;
  // With an event page, ids are bounded by its 8-byte slots, capped at 1 << 20; a 4096-byte page
  // gives 512. Without a page the bound is 4096.
  if (event_page_handle_) slots = static_cast<uint32_t>(std::min<uint64_t>(event_page_size_ / 8, 1u << 20));
  uint32_t id = 0;
  // At most slots candidates are tried. next_event_ wraps back to 1, so 0 is never issued and id 0
  // means none was free (ENOSPC). With 512 slots the ids run 1 to 511.
  for (uint32_t tries = 0; tries < slots; ++tries) {
    uint32_t cand = next_event_;
    next_event_ = next_event_ + 1 >= slots ? 1 : next_event_ + 1;
    if (!events_.count(cand)) {
      id = cand;
      break;
    }
  }
  if (!id) return ENOSPC;
  Event e;
  e.type = a.event_type;
  e.auto_reset = a.auto_reset != 0;
  events_[id] = e;
  // A fresh event starts unsignalled, whatever an old event left in its slot.
  if (event_page_handle_) {
    // Event id's slot is byte 8 * id of the page, walked across its extents in order. Id 3 is byte
    // 24 of the first extent if that extent is at least 32 bytes long.
    uint64_t off = 8ull * id;
    uint64_t base = 0;
    for (const Extent& x : event_page_) {
      if (off < base + x.size) {
        memset(x.host + (off - base), 0, 8);
        break;
      }
      base += x.size;
    }
  }
  a.event_id = id;
  // The same id goes back in both fields.
  a.event_word28 = id;
  return 0;
}

int Queues::do_event(unsigned long code, quill_event_args& a) {
  auto it = events_.find(a.event_id);
  if (it == events_.end() || a.reserved) return EINVAL;
  if (code == QUILL_IOC_DESTROY_EVENT) {
    // Destroying an event that a waiter is watching ends that wait early, because the wait
    // predicate treats a missing id as done.
    events_.erase(it);
  } else if (code == QUILL_IOC_SET_EVENT) {
    it->second.signaled = true;
    event_cv_.notify_all();
  } else {
    // The only other code routed here is reset; it clears the flag without waking anyone.
    it->second.signaled = false;
  }
  return 0;
}

// lk must hold mu_, which guards events_. wait_until releases it while sleeping, so other requests
// and the engines can signal in the meantime.
int Queues::do_wait(std::unique_lock<std::mutex>& lk, quill_wait_events_args& a, double timeout_scale) {
  if (!a.events_ptr || a.num_events == 0) return EINVAL;
  auto* data = reinterpret_cast<quill_event_data*>(a.events_ptr);
  // Every id is checked before any waiting; one unknown id fails the whole wait with EINVAL.
  std::vector<uint32_t> ids(a.num_events);
  for (uint32_t i = 0; i < a.num_events; ++i) {
    ids[i] = data[i].event_id;
    if (!events_.count(ids[i])) return EINVAL;
  }
  auto done = [&] {
    size_t n = 0;
    for (uint32_t id : ids) {
      auto it = events_.find(id);
      if (it == events_.end()) return true;  // destroyed under us: give up waiting
      if (it->second.signaled) ++n;
    }
    return a.wait_for_all ? n == ids.size() : n > 0;
  };
  // The timeout is scaled in microseconds. 100 ms with a scale of 0.5 waits 50000 µs, and a
  // timeout of 0 only checks once.
  double us = static_cast<double>(a.timeout_ms) * 1000.0 * timeout_scale;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(std::llround(us)));
  bool ok = event_cv_.wait_until(lk, deadline, [&] { return done() || stopping_; });
  // A timeout or a shutdown is reported as wait_result 1 with a success status, not as an error.
  if (!ok || stopping_) {
    a.wait_result = 1;
    return 0;
  }
  for (uint32_t i = 0; i < ids.size(); ++i) {
    auto it = events_.find(ids[i]);
    if (it == events_.end()) return EINVAL;
    // payload[0] is 1 for each signalled event. Auto-reset events are cleared as they are
    // reported, so the next wait on them blocks again.
    data[i].payload[0] = it->second.signaled ? 1 : 0;
    if (it->second.signaled && it->second.auto_reset) it->second.signaled = false;
  }
  a.wait_result = 0;
  return 0;
}

void Queues::interrupt(uint32_t context) {
  bool any = false;
  auto ev = events_.find(context);
  if (ev != events_.end()) {
    ev->second.signaled = true;
    any = true;
  }
  // The fence of a completion writes the event id into the event's slot.
  if (event_page_handle_) {
    // Every live event's slot in the page is checked on each interrupt, whichever context was
    // raised.
    for (auto& [id, e] : events_) {
      uint64_t off = 8ull * id, base = 0;
      for (const Extent& x : event_page_) {
        // The 4-byte value must lie wholly inside one extent. A slot that straddles two extents is
        // skipped.
        if (off + 4 <= base + x.size && off >= base) {
          uint32_t v = 0;
          memcpy(&v, x.host + (off - base), 4);
          if (v == id) {
            e.signaled = true;
            any = true;
            // The whole 8-byte slot is cleared once taken, so the same fence value does not signal
            // the event again.
            memset(x.host + (off - base), 0, 8);
          }
          break;
        }
        base += x.size;
      }
    }
  }
  if (any) event_cv_.notify_all();
}

int Queues::do_trigger(quill_trigger_int_args& a) {
  // The GPU must be known, the mask must be all ones and one must equal 1. arg0 is passed on as
  // the interrupt context.
  if (gpu_index(a.gpu_id) < 0 || a.mask != 0xFFFFFFFFu || a.one != 1) return EINVAL;
  interrupt(a.arg0);
  return 0;
}

}  // namespace quillsim
