// quillsim requests: the dispatcher and the memory requests.
#include "internal.h"

namespace quillsim {

// ============================================================================
// Requests
// ============================================================================

const char* Simulator::request_name(unsigned long code) {
  // Each known request code maps to its name as a string literal, so the pointer stays valid for
  // the program's lifetime; any other code gives "UNKNOWN".
  switch (code) {
    case QUILL_IOC_GET_VERSION:
      return "GET_VERSION";
    case QUILL_IOC_CREATE_QUEUE:
      return "CREATE_QUEUE";
    case QUILL_IOC_DESTROY_QUEUE:
      return "DESTROY_QUEUE";
    case QUILL_IOC_CREATE_EVENT:
      return "CREATE_EVENT";
    case QUILL_IOC_DESTROY_EVENT:
      return "DESTROY_EVENT";
    case QUILL_IOC_SET_EVENT:
      return "SET_EVENT";
    case QUILL_IOC_RESET_EVENT:
      return "RESET_EVENT";
    case QUILL_IOC_WAIT_EVENTS:
      return "WAIT_EVENTS";
    case QUILL_IOC_GET_PROCESS_VM_RANGES:
      return "GET_PROCESS_VM_RANGES";
    case QUILL_IOC_ALLOC_GPU_MEMORY:
      return "ALLOC_GPU_MEMORY";
    case QUILL_IOC_FREE_GPU_MEMORY:
      return "FREE_GPU_MEMORY";
    case QUILL_IOC_MAP_GPU_MEMORY:
      return "MAP_GPU_MEMORY";
    case QUILL_IOC_UNMAP_GPU_MEMORY:
      return "UNMAP_GPU_MEMORY";
    case QUILL_IOC_VA_TO_PA:
      return "VA_TO_PA";
    case QUILL_IOC_SET_SDMA_WPTR:
      return "SET_SDMA_WPTR";
    case QUILL_IOC_TRIGGER_INT:
      return "TRIGGER_INT";
    case QUILL_IOC_IMPORT_SHMEM:
      return "IMPORT_SHMEM";
    case QUILL_IOC_EXPORT_SHMEM:
      return "EXPORT_SHMEM";
    case QUILL_IOC_SUBMIT_PACKET:
      return "SUBMIT_PACKET";
    default:
      return "UNKNOWN";
  }
}

// The mutex is held from here to the return, so requests run one at a time; the wait handler is
// handed the lock itself rather than the bare mutex.
int Simulator::Impl::dispatch(unsigned long code, void* arg) {
  std::unique_lock<std::mutex> lk(mu);
  const bool logged = log.on();
  // rs is the number of argument bytes captured for the log, taken before the handler runs so the
  // record shows the input as the caller sent it.
  size_t rs = record_size(code);
  Request rq;
  rq.code = code;
  // The request log is the tests' record: a record it cannot keep is dropped,
  // never the request.
  bool keep = logged;
  if (keep && arg && rs) {
    try {
      rq.in.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + rs);
    } catch (const std::bad_alloc&) {
      keep = false;
    }
  }
  int err = 0;
  // Only the first burst that matches this code (code 0 matches any) and still has count left
  // fires; for example, {code 0, count 2, err EIO} fails the next two requests of any kind, then
  // is removed.
  for (auto it = bursts.begin(); it != bursts.end(); ++it) {
    if ((it->code == 0 || it->code == code) && it->count > 0) {
      err = it->err;
      // Erasing invalidates it, so the break must follow straight away.
      if (--it->count == 0) bursts.erase(it);
      break;
    }
  }
  if (!err) {
    // Each matching entry counts down on every matching request until one reaches zero, fires once
    // and is removed; for example, remaining 3 fails the third matching request. Entries after the
    // one that fires are not decremented on that request, and none count down on a request a burst
    // already failed.
    for (auto it = nth_faults.begin(); it != nth_faults.end(); ++it) {
      if (it->code == 0 || it->code == code) {
        if (--it->remaining == 0) {
          err = it->err;
          nth_faults.erase(it);
          break;
        }
      }
    }
  }
  // Injected faults come first; queue_timeouts only fails creating queues and submitting packets.
  if (!err && queue_timeouts && (code == QUILL_IOC_CREATE_QUEUE || code == QUILL_IOC_SUBMIT_PACKET)) err = ETIMEDOUT;
  // This null check comes after the injections, so an injected error is still reported for a null
  // argument.
  if (!err && !arg) err = EFAULT;
  if (!err) {
    switch (code) {
      case QUILL_IOC_GET_VERSION: {
        auto& a = *static_cast<quill_version_args*>(arg);
        a.major = cfg.topo.version_major;
        a.minor = cfg.topo.version_minor;
        break;
      }
      case QUILL_IOC_GET_PROCESS_VM_RANGES: {
        auto& a = *static_cast<quill_vm_ranges_args*>(arg);
        // The caller must offer exactly one range slot, since exactly one range is copied out.
        if (!a.ranges_ptr || a.num_ranges != 1) {
          err = EINVAL;
          break;
        }
        memcpy(reinterpret_cast<void*>(a.ranges_ptr), &cfg.topo.vm, sizeof(quill_vm_ranges));
        break;
      }
      case QUILL_IOC_ALLOC_GPU_MEMORY:
        err = do_alloc(*static_cast<quill_alloc_memory_args*>(arg));
        break;
      case QUILL_IOC_FREE_GPU_MEMORY:
        err = do_free(*static_cast<quill_free_memory_args*>(arg));
        break;
      case QUILL_IOC_MAP_GPU_MEMORY:
        err = do_map(*static_cast<quill_map_memory_args*>(arg));
        break;
      case QUILL_IOC_UNMAP_GPU_MEMORY:
        err = do_unmap(*static_cast<quill_unmap_memory_args*>(arg));
        break;
      case QUILL_IOC_VA_TO_PA:
        err = do_va_to_pa(*static_cast<quill_va_to_pa_args*>(arg));
        break;
      case QUILL_IOC_EXPORT_SHMEM:
        err = do_export(*static_cast<quill_export_shmem_args*>(arg));
        break;
      case QUILL_IOC_IMPORT_SHMEM:
        err = do_import(*static_cast<quill_import_shmem_args*>(arg));
        break;
      case QUILL_IOC_CREATE_QUEUE:
        err = queues.do_create_queue(*static_cast<quill_create_queue_args*>(arg));
        break;
      case QUILL_IOC_DESTROY_QUEUE:
        err = queues.do_destroy_queue(*static_cast<quill_destroy_queue_args*>(arg));
        break;
      case QUILL_IOC_SUBMIT_PACKET:
        err = queues.do_submit(*static_cast<quill_submit_packet_args*>(arg));
        break;
      case QUILL_IOC_SET_SDMA_WPTR:
        err = queues.do_set_wptr(*static_cast<quill_set_sdma_wptr_args*>(arg));
        break;
      case QUILL_IOC_CREATE_EVENT: {
        auto& a = *static_cast<quill_create_event_args*>(arg);
        // An event page handle of 0 or one that names no allocation gives the queue code a null
        // page rather than an error.
        auto page = a.event_page_handle ? allocs.find(a.event_page_handle) : allocs.end();
        err = queues.do_create_event(a, page == allocs.end() ? nullptr : &page->second);
      } break;
      case QUILL_IOC_DESTROY_EVENT:
      case QUILL_IOC_SET_EVENT:
      case QUILL_IOC_RESET_EVENT:
        err = queues.do_event(code, *static_cast<quill_event_args*>(arg));
        break;
      case QUILL_IOC_WAIT_EVENTS:
        err = queues.do_wait(lk, *static_cast<quill_wait_events_args*>(arg), cfg.timeout_scale);
        break;
      case QUILL_IOC_TRIGGER_INT:
        err = queues.do_trigger(*static_cast<quill_trigger_int_args*>(arg));
        break;
      default:
        // ENOTTY is the ioctl convention for a request the device does not recognise.
        err = ENOTTY;
        break;
    }
  }
  // The created-event count advances only when creation succeeded.
  if (!err && code == QUILL_IOC_CREATE_EVENT) queues.note_event_created();
  rq.result = err ? -1 : 0;
  rq.err = err;
  if (keep) log.add(std::move(rq), arg, rs);  // dropped should the log have been switched off meanwhile
  // Failure follows the ioctl convention: -1 with errno holding the error, 0 on success.
  if (err) {
    errno = err;
    return -1;
  }
  return 0;
}

int Simulator::Impl::do_alloc(quill_alloc_memory_args& a) {
  // The handle number is taken before later checks, so a failed allocation still uses one up.
  if (a.size == 0 || a.reserved) return EINVAL;
  int gi = gpu_index(a.gpu_id);
  if (gi < 0) return EINVAL;
  Alloc al;
  al.gpu = gi;
  al.va = a.va_addr;
  al.size = a.size;
  al.flags = a.flags;
  uint64_t h = next_handle++;
  // For host memory mmap_offset carries the buffer address: the single extent tags it with
  // kHostPaTag, and it doubles as the token.
  if (a.flags & MEM_FLAG_HOST) {  // the offset is the host buffer
    if (!a.mmap_offset) return EINVAL;
    al.kind = Alloc::kHost;
    al.extents.push_back(Extent{kHostPaTag | a.mmap_offset, a.size, reinterpret_cast<char*>(a.mmap_offset)});
    al.token = a.mmap_offset;
  } else {
    if (int err = memory.alloc(gi, a.size, al.extents)) return err;
    al.kind = Alloc::kVram;
    // The token is the handle shifted left by 21 bits, so handle 3 gives 0x600000; the same value
    // is returned as mmap_offset below.
    al.token = h << 21;
    try {
      auto ext = al.extents;
      al.backing = std::make_shared<Backing>();
      // The release lambda holds its own copy of the extents, so it stays correct after al is
      // moved into the table and while an export shares the backing.
      al.backing->release = [mem = &memory, gi, ext] { mem->free(gi, ext); };
    } catch (const std::bad_alloc&) {
      // If the backing or its release was never set up, nothing else owns the extents yet, so they
      // are freed here.
      if (!al.backing || !al.backing->release) memory.free(gi, al.extents);
      return ENOMEM;
    }
  }
  try {
    allocs.emplace(h, std::move(al));  // a failure drops the backing, which frees the memory
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  a.handle = h;
  // Host allocations keep the caller's own mmap_offset.
  if (!(a.flags & MEM_FLAG_HOST)) a.mmap_offset = h << 21;
  return 0;
}

void Simulator::Impl::remove_mappings(Alloc& al) {
  // The write guard is held for all erasures, then every (GPU, address) pair this allocation was
  // mapped at is dropped.
  auto w = memory.write_maps();
  for (auto& [gi, va] : al.mapped) memory.vm(gi).erase(va);
  al.mapped.clear();
}

int Simulator::Impl::do_free(quill_free_memory_args& a) {
  auto it = allocs.find(a.handle);
  if (it == allocs.end()) return EINVAL;
  remove_mappings(it->second);
  // The queue code is told to forget this handle before the entry is erased, since event creation
  // may hand it a pointer to this allocation.
  queues.forget_event_page(a.handle);
  allocs.erase(it);
  return 0;
}

int Simulator::Impl::do_map(quill_map_memory_args& a) {
  auto it = allocs.find(a.handle);
  if (it == allocs.end() || a.n_devices == 0 || !a.device_ids_ptr || a.reserved20 || a.reserved36) return EINVAL;
  Alloc& al = it->second;
  // Exports only stand in for shared pages and cannot be mapped.
  if (al.kind == Alloc::kExport) return EINVAL;
  const uint32_t* ids = reinterpret_cast<const uint32_t*>(a.device_ids_ptr);
  uint64_t va = a.va_addr ? a.va_addr : al.va;
  if (!va) return EINVAL;
  std::vector<int> targets;
  // All device ids are checked before anything changes, so a bad id leaves no partial mapping.
  for (uint32_t i = 0; i < a.n_devices; ++i) {
    int gi = gpu_index(ids[i]);
    if (gi < 0) return EINVAL;
    targets.push_back(gi);
  }
  auto w = memory.write_maps();
  for (int gi : targets) {
    auto& vm = memory.vm(gi);
    auto nx = vm.lower_bound(va);
    // A mapping overlaps if the next one starts before the new end or the previous one ends past
    // va; with [0x1000, 0x3000) present, mapping 0x1000 bytes at 0x2000 fails on the
    // previous-mapping test.
    if (nx != vm.end() && nx->first < va + al.size) return EBUSY;
    if (nx != vm.begin()) {
      auto pv = std::prev(nx);
      if (pv->second.va + pv->second.size > va) return EBUSY;
    }
  }
  // Insertion starts only after every target passed the overlap check.
  for (int gi : targets) {
    // Each mapping keeps its own copy of the extents, which address translation walks.
    memory.vm(gi).emplace(va, Mapping{va, al.size, a.handle, al.extents});
    al.mapped.emplace_back(gi, va);
  }
  return 0;
}

int Simulator::Impl::do_unmap(quill_unmap_memory_args& a) {
  auto it = allocs.find(a.handle);
  if (it == allocs.end() || a.n_devices == 0 || !a.device_ids_ptr) return EINVAL;
  Alloc& al = it->second;
  const uint32_t* ids = reinterpret_cast<const uint32_t*>(a.device_ids_ptr);
  auto w = memory.write_maps();
  // A first pass checks that each id is a known GPU where this allocation is mapped, so a failure
  // removes nothing.
  for (uint32_t i = 0; i < a.n_devices; ++i) {
    int gi = gpu_index(ids[i]);
    auto m = std::find_if(al.mapped.begin(), al.mapped.end(), [gi](auto& p) { return p.first == gi; });
    if (gi < 0 || m == al.mapped.end()) return EINVAL;
  }
  for (uint32_t i = 0; i < a.n_devices; ++i) {
    int gi = gpu_index(ids[i]);
    auto m = std::find_if(al.mapped.begin(), al.mapped.end(), [gi](auto& p) { return p.first == gi; });
    memory.vm(gi).erase(m->second);
    al.mapped.erase(m);
  }
  return 0;
}

int Simulator::Impl::do_va_to_pa(quill_va_to_pa_args& a) {
  int gi = gpu_index(a.gpu_id);
  if (gi < 0) return EINVAL;
  auto r = memory.read_maps();
  const auto& vm = memory.vm(gi);
  // upper_bound then one step back finds the mapping starting at or below the address.
  auto it = vm.upper_bound(a.va_addr);
  if (it == vm.begin()) return EFAULT;
  --it;
  const Mapping& m = it->second;
  if (a.va_addr >= m.va + m.size) return EFAULT;
  uint64_t off = a.va_addr - m.va;
  // The offset is walked across the extents in order; with two 0x200000 extents, offset 0x250000
  // lands 0x50000 into the second.
  for (const Extent& e : m.extents) {
    if (off < e.size) {
      a.pa_addr = e.pa + off;
      // Bit 0 is set on every successful translation, bit 1 only for host-tagged addresses.
      a.pte = 0x1u | ((e.pa & kHostPaTag) ? 0x2u : 0u);
      return 0;
    }
    off -= e.size;
  }
  // An offset inside the mapping but past the extents' total size is still a fault.
  return EFAULT;
}

int Simulator::Impl::do_export(quill_export_shmem_args& a) {
  auto it = allocs.find(a.handle);
  if (it == allocs.end() || !a.list_ptr) return EINVAL;
  const Alloc& al = it->second;
  if (al.kind != Alloc::kVram || gpu_index(a.gpu_id) != al.gpu) return EINVAL;
  // cap is how many entries fit in the caller's buffer; too few gives ENOSPC before anything is
  // written.
  uint64_t cap = a.list_bytes / sizeof(shmem_page);
  if (al.extents.size() > cap) return ENOSPC;
  auto* list = reinterpret_cast<shmem_page*>(a.list_ptr);
  uint64_t left = al.size;
  for (size_t i = 0; i < al.extents.size(); ++i) {
    list[i].pa = al.extents[i].pa;
    // Sizes are clipped to what is left of the allocation, so with size 0x300000 and two 0x200000
    // extents the entries are 0x200000 and 0x100000.
    list[i].size = std::min(left, al.extents[i].size);
    left -= list[i].size;
  }
  Alloc ex;
  ex.kind = Alloc::kExport;
  ex.gpu = al.gpu;
  ex.size = al.size;
  ex.backing = al.backing;  // the pages stay until the export is freed too
  ex.extents = al.extents;
  uint64_t h = next_handle++;
  allocs.emplace(h, std::move(ex));
  a.count = static_cast<uint32_t>(al.extents.size());
  a.export_handle = h;
  return 0;
}

int Simulator::Impl::do_import(quill_import_shmem_args& a) {
  int gi = gpu_index(a.gpu_id);
  // Between 1 and kMaxExtents pages must be listed.
  if (gi < 0 || a.count == 0 || a.count > kMaxExtents || !a.list_ptr || a.reserved36) return EINVAL;
  const bool switched = (a.flags & IMPORT_FLAGS_HALVO) != 0;  // through the fabric switch
  // A remote base is accepted only for imports through the switch.
  if (!switched && a.remote_base) return EINVAL;
  const auto* list = reinterpret_cast<const shmem_page*>(a.list_ptr);
  Alloc al;
  al.kind = Alloc::kImport;
  al.gpu = gi;
  al.va = a.va_addr;
  for (uint32_t i = 0; i < a.count; ++i) {
    Extent e{};
    // The size is rounded up to whole kPhysPage units for the lookup: with a 4096-byte page, 5000
    // becomes 8192. The extent and the total still use the unrounded size.
    uint64_t sz = (list[i].size + kPhysPage - 1) & ~(kPhysPage - 1);
    uint64_t base = 0;
    if (!memory.resolve_pa(list[i].pa, sz, e, &base)) {
      // The host number printed is the byte of the address at kHostShift.
      log.engine_add("import: no memory at physical address 0x%llx (host %llu)",
                     static_cast<unsigned long long>(list[i].pa),
                     static_cast<unsigned long long>((list[i].pa >> kHostShift) & 0xFF));
      return EINVAL;
    }
    // Through the switch a peer's memory is reached only at the base it was set up with.
    if (switched && a.remote_base != base) {
      log.engine_add("import: remote base 0x%llx is not the owning GPU's 0x%llx",
                     static_cast<unsigned long long>(a.remote_base), static_cast<unsigned long long>(base));
      return EINVAL;
    }
    e.size = list[i].size;
    al.extents.push_back(e);
    al.size += list[i].size;
  }
  // Any failed page returns before a handle is taken, so a failed import records nothing.
  uint64_t h = next_handle++;
  al.token = h << 21;
  allocs.emplace(h, std::move(al));
  a.handle = h;
  return 0;
}

}  // namespace quillsim
