// quillsim requests: queues and events.
#include "internal.h"

namespace quillsim {

// The doorbell pages, one per GPU: the library maps them through the driver's
// descriptor, the engines watch them through this view.
void Simulator::Impl::open_doorbells() {
  db_fd = memfd_create("quill-doorbells", MFD_CLOEXEC);
  size_t db_bytes = static_cast<size_t>(dbpage) * gpus.size();
  if (db_fd < 0 || ftruncate(db_fd, static_cast<off_t>(db_bytes)) != 0)
    throw std::runtime_error("quillsim: cannot create doorbell memory");
  void* d = ::mmap(nullptr, db_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, db_fd, 0);
  if (d == MAP_FAILED) throw std::runtime_error("quillsim: cannot map doorbell memory");
  db_base = static_cast<char*>(d);
}

int Simulator::Impl::do_create_queue(quill_create_queue_args& a) {
  int gi = gpu_index(a.gpu_id);
  if (gi < 0) return EINVAL;
  Gpu& g = *gpus[static_cast<size_t>(gi)];
  bool ccx = a.queue_type >= 4 && a.queue_type <= 7;
  if (!ccx && a.queue_type > 1) return EINVAL;
  uint32_t limit = std::max(1u, g.desc.sdma_engines * g.desc.sdma_queues_per_engine);
  uint32_t busy = 0;
  for (auto& [id, q] : queues)
    if (q->gpu == gi) ++busy;
  if (busy >= limit) return ENOSPC;
  auto q = std::make_shared<Queue>();
  q->gpu = gi;
  q->type = a.queue_type;
  if (!ccx) {
    if (a.ring_size == 0 || a.ring_size % 4 || a.queue_word60 != 1 || a.queue_word136 != 1) return EINVAL;
    if (a.write_pointer_address != a.ring_base_address + a.ring_size ||
        a.read_pointer_address != a.write_pointer_address + 8)
      return EINVAL;
    auto r = memory.read_maps();
    uint64_t c = 0;
    if (!memory.translate(gi, a.ring_base_address, c) || !memory.translate(gi, a.read_pointer_address, c))
      return EFAULT;
    q->ring_va = a.ring_base_address;
    q->ring_size = a.ring_size;
    q->wptr_va = a.write_pointer_address;
    q->rptr_va = a.read_pointer_address;
  }
  uint32_t slot = 0;
  while (slot < db_slots && g.slot_used[slot]) ++slot;
  if (slot == db_slots) return ENOSPC;
  g.slot_used[slot] = true;
  q->slot = slot;
  q->id = next_queue++;
  q->doorbell_offset = static_cast<uint64_t>(gi) * static_cast<uint64_t>(dbpage) + slot * 8ull;
  q->doorbell = reinterpret_cast<std::atomic<uint64_t>*>(db_base + q->doorbell_offset);
  q->doorbell->store(0);
  q->engine_id = slot % std::max(1u, g.desc.sdma_engines);
  q->ring_id = slot;
  a.queue_id = q->id;
  a.doorbell_offset = q->doorbell_offset;
  if (!ccx) {
    a.engine_id = q->engine_id;
    a.ring_id = q->ring_id;
    a.vmid = kVmid;
  }
  queues.emplace(q->id, q);
  queues_version.fetch_add(1, std::memory_order_release);
  return 0;
}

int Simulator::Impl::do_destroy_queue(quill_destroy_queue_args& a) {
  auto it = queues.find(a.queue_id);
  if (it == queues.end()) return EINVAL;
  Queue& q = *it->second;
  q.destroyed = true;
  gpus[static_cast<size_t>(q.gpu)]->slot_used[q.slot] = false;
  queues.erase(it);
  queues_version.fetch_add(1, std::memory_order_release);
  return 0;
}

int Simulator::Impl::do_submit(quill_submit_packet_args& a) {
  auto it = queues.find(a.queue_id);
  if (it == queues.end() || a.length_dw == 0) return EINVAL;
  it->second->submits.emplace_back(a.packet_address, a.length_dw * 4u);
  queues_version.fetch_add(1, std::memory_order_release);
  engine_cv.notify_all();
  return 0;
}

int Simulator::Impl::do_set_wptr(quill_set_sdma_wptr_args& a) {
  int gi = gpu_index(a.gpu_id);
  if (gi < 0) return EINVAL;
  for (auto& [id, q] : queues) {
    if (q->gpu == gi && q->engine_id == a.engine_id && q->ring_id == a.ring_id) {
      q->wptr_request.store(a.wptr);
      engine_cv.notify_all();
      return 0;
    }
  }
  return EINVAL;
}

int Simulator::Impl::do_create_event(quill_create_event_args& a) {
  if (a.reserved8) return EINVAL;
  if (a.event_page_handle) {
    auto it = allocs.find(a.event_page_handle);
    if (it == allocs.end() || it->second.kind != Alloc::kVram) return EINVAL;
    event_page_handle = a.event_page_handle;
  }
  uint32_t slots = 4096;
  if (event_page_handle)
    slots = static_cast<uint32_t>(std::min<uint64_t>(allocs[event_page_handle].size / 8, 1u << 20));
  uint32_t id = 0;
  for (uint32_t tries = 0; tries < slots; ++tries) {
    uint32_t cand = next_event;
    next_event = next_event + 1 >= slots ? 1 : next_event + 1;
    if (!events.count(cand)) {
      id = cand;
      break;
    }
  }
  if (!id) return ENOSPC;
  Event e;
  e.type = a.event_type;
  e.auto_reset = a.auto_reset != 0;
  events[id] = e;
  // A fresh event starts unsignalled, whatever an old event left in its slot.
  if (event_page_handle) {
    const Alloc& pg = allocs[event_page_handle];
    uint64_t off = 8ull * id;
    uint64_t base = 0;
    for (const Extent& x : pg.extents) {
      if (off < base + x.size) {
        memset(x.host + (off - base), 0, 8);
        break;
      }
      base += x.size;
    }
  }
  a.event_id = id;
  a.event_word28 = id;
  return 0;
}

int Simulator::Impl::do_event(unsigned long code, quill_event_args& a) {
  auto it = events.find(a.event_id);
  if (it == events.end() || a.reserved) return EINVAL;
  if (code == QUILL_IOC_DESTROY_EVENT) {
    events.erase(it);
  } else if (code == QUILL_IOC_SET_EVENT) {
    it->second.signaled = true;
    event_cv.notify_all();
  } else {
    it->second.signaled = false;
  }
  return 0;
}

int Simulator::Impl::do_wait(std::unique_lock<std::mutex>& lk, quill_wait_events_args& a) {
  if (!a.events_ptr || a.num_events == 0) return EINVAL;
  auto* data = reinterpret_cast<quill_event_data*>(a.events_ptr);
  std::vector<uint32_t> ids(a.num_events);
  for (uint32_t i = 0; i < a.num_events; ++i) {
    ids[i] = data[i].event_id;
    if (!events.count(ids[i])) return EINVAL;
  }
  auto done = [&] {
    size_t n = 0;
    for (uint32_t id : ids) {
      auto it = events.find(id);
      if (it == events.end()) return true;  // destroyed under us: give up waiting
      if (it->second.signaled) ++n;
    }
    return a.wait_for_all ? n == ids.size() : n > 0;
  };
  double us = static_cast<double>(a.timeout_ms) * 1000.0 * cfg.timeout_scale;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(std::llround(us)));
  bool ok = event_cv.wait_until(lk, deadline, [&] { return done() || stopping; });
  if (!ok || stopping) {
    a.wait_result = 1;
    return 0;
  }
  for (uint32_t i = 0; i < ids.size(); ++i) {
    auto it = events.find(ids[i]);
    if (it == events.end()) return EINVAL;
    data[i].payload[0] = it->second.signaled ? 1 : 0;
    if (it->second.signaled && it->second.auto_reset) it->second.signaled = false;
  }
  a.wait_result = 0;
  return 0;
}

void Simulator::Impl::interrupt(uint32_t context) {
  bool any = false;
  auto ev = events.find(context);
  if (ev != events.end()) {
    ev->second.signaled = true;
    any = true;
  }
  // The fence of a completion writes the event id into the event's slot.
  auto pg = allocs.find(event_page_handle);
  if (event_page_handle && pg != allocs.end()) {
    for (auto& [id, e] : events) {
      uint64_t off = 8ull * id, base = 0;
      for (const Extent& x : pg->second.extents) {
        if (off + 4 <= base + x.size && off >= base) {
          uint32_t v = 0;
          memcpy(&v, x.host + (off - base), 4);
          if (v == id) {
            e.signaled = true;
            any = true;
            memset(x.host + (off - base), 0, 8);
          }
          break;
        }
        base += x.size;
      }
    }
  }
  if (any) event_cv.notify_all();
}

int Simulator::Impl::do_trigger(quill_trigger_int_args& a) {
  if (gpu_index(a.gpu_id) < 0 || a.mask != 0xFFFFFFFFu || a.one != 1) return EINVAL;
  interrupt(a.arg0);
  return 0;
}

}  // namespace quillsim
