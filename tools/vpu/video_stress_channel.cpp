// The channel record, its failures, the engine's callbacks, the process-wide
// map of raw input frames and the power-test record.
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "video_stress.h"

namespace {

// Process-wide, shared by every channel: it guards the address map below and each channel's
// mapped_sys_mem_used_flag entries, which remember_raw_frame sets and inframecb clears under it.
std::mutex map_mutex;
std::map<void*, uint32_t> frame_addr_map_index;  // raw input buffer -> slot

std::mutex power_mutex;
// The last decoder and encoder recorded for the power test; a later record replaces an earlier one
// of the same kind.
hxVPUInst power_vpud = nullptr, power_vpue = nullptr;

}  // namespace

// Each callback parameter points at one of this channel's instance fields, so Outframecb tells
// decoder from encoder events by comparing the address it receives with &vpud_inst; the class
// cannot be copied, so those addresses stay fixed.
VpuPipelineStress::VpuPipelineStress(int id, CaseParam* param, RunControl& control)
    : case_id(id), case_param(param), run(control) {
  vpud_callback_param = CallBackParam_t{this, &vpud_inst};
  vpue_callback_param = CallBackParam_t{this, &vpue_inst};
}

VpuPipelineStress::~VpuPipelineStress() = default;

// Only the decoder-only mode with a non-JPEG input takes pinned host buffers; JPEG output goes to
// device memory, as supply_buffer also tells the decoder.
bool VpuPipelineStress::pinned_output() const {
  return g_video.test_mode == TEST_ONLY_VPUD && vpud_input_format != hxVpuJpeg;
}

void report_channel_failure(VpuPipelineStress* h, const std::string& why) {
  report_channel_failuref(h, "%s", why.c_str());
}

// Every call marks the output failed, but the exchange lets only the first caller print, so one
// channel prints at most one reason. The stdout lock keeps its three pieces on one line even when
// other channels print at the same time. The stop flag is set last, after the reason is out.
void report_channel_failuref(VpuPipelineStress* h, const char* format, ...) {
  h->output_failed = true;
  if (!h->stop_reported.exchange(true)) {
    // One line, however long the input's path in it, printed straight from
    // the format (no allocation: this also says that memory ran out).
    va_list args;
    va_start(args, format);
    flockfile(stdout);
    std::printf("channel %d: ", h->case_id);
    std::vprintf(format, args);
    std::printf(", stopping\n");
    funlockfile(stdout);
    va_end(args);
  }
  std::fflush(stdout);
  h->force_stop_flag = 1;
}

// The dynamic_cast picks out std::bad_alloc. The message goes through the printf-like form, which
// allocates nothing, so the function can stay noexcept.
void channel_thread_failed(VpuPipelineStress* h, const char* thread, const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
    report_channel_failuref(h, "out of memory in its %s thread (%s)", thread, e.what());
  else
    report_channel_failuref(h, "its %s thread failed (%s)", thread, e.what());
}

std::string failed_call(const char* call, hxError_t e) {
  return std::string(call) + " failed with error " + std::to_string(static_cast<int>(e));
}

bool setup_call_ok(VpuPipelineStress* h, const char* call, hxError_t e) {
  if (e == hxSuccess) return true;
  // Set before the report, so close_and_check deletes the output file instead of calling it empty.
  h->setup_failed = true;
  report_channel_failuref(h, "%s failed with error %d", call, static_cast<int>(e));
  return false;
}

bool select_channel_device(VpuPipelineStress* h) {
  // The call's name follows selects_die, which matches the choice select_device makes.
  return setup_call_ok(h, selects_die(g_video) ? "hxSetSubDevice" : "hxSetDevice", select_device(g_video));
}

bool set_encoder_all(VpuPipelineStress* h) {
  const hxError_t e = hxVpueCtrl(h->vpue_inst, hxSetEncAll, &h->cfg);
  if (e == hxSuccess) return true;
  h->setup_failed = true;
  // The engine answers a picture size it cannot code as an invalid value; any
  // other refusal (a codec that will not open with the rate settings, a
  // picture type it lacks) is the configuration's as a whole.
  if (e == hxErrorInvalidValue)
    report_channel_failuref(h, "the encoder refuses %ux%u pictures (hxVpueCtrl(hxSetEncAll) failed with error %d)",
                            h->cfg.width, h->cfg.height, static_cast<int>(e));
  else
    report_channel_failuref(h, "the encoder refuses its configuration (hxVpueCtrl(hxSetEncAll) failed with error %d)",
                            static_cast<int>(e));
  return false;
}

bool start_channel_thread(VpuPipelineStress* h, std::thread& t, void (*body)(VpuPipelineStress*), const char* name) {
  try {
    // Thread construction throws std::system_error when the system refuses the thread, or
    // std::bad_alloc when no memory is left for its state.
    t = std::thread(body, h);
    return true;
  } catch (const std::exception& e) {  // std::system_error: refused; std::bad_alloc: no memory for its state
    h->setup_failed = true;
    report_channel_failuref(h, "cannot start its %s thread (%s)", name, e.what());
    // The whole run stops, not just this channel: no further channel starts, and the wait for
    // commands ends.
    h->run.stop_run();
    return false;
  }
}

void report_refused_input(VpuPipelineStress* h, const char* call, const char* what, uint64_t index, hxError_t e) {
  // hxErrorVpuTaskEnded counts as taken, so submissions after a stop are not reported.
  if (e == hxSuccess || e == hxErrorVpuTaskEnded) return;  // taken, or the task ended (picture limit, stop)
  h->output_failed = true;
  // The post-increment prints only the first refusal: on the third refusal the count goes from 2
  // to 3 and nothing is printed. No stop flag is set, so the channel keeps running but fails the
  // run.
  if (h->refused_inputs++ == 0)
    std::printf("channel %d: %s refused %s %llu with error %d, dropped\n", h->case_id, call, what,
                static_cast<unsigned long long>(index), static_cast<int>(e));
  std::fflush(stdout);
}

bool index_raw_frame(VpuPipelineStress* h, uint32_t slot) {
  std::lock_guard<std::mutex> lk(map_mutex);
  try {
    // operator[] can allocate a map node and throw std::bad_alloc, so the entry is made here at
    // load time rather than in the submit loop.
    frame_addr_map_index[h->mapped_sys_mem_for_vpue[slot]] = slot;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void remember_raw_frame(VpuPipelineStress* h, uint32_t slot) {
  std::lock_guard<std::mutex> lk(map_mutex);
  // Indexed when it was loaded: the submit loop allocates nothing.
  const auto it = frame_addr_map_index.find(h->mapped_sys_mem_for_vpue[slot]);
  // The entry is only updated, never inserted; an address that was never indexed leaves the map as
  // it was.
  if (it != frame_addr_map_index.end()) it->second = slot;
  h->mapped_sys_mem_used_flag[slot] = 1;  // cleared by the input callback under the same lock
}

void free_raw_frames(VpuPipelineStress* h) {
  std::lock_guard<std::mutex> lk(map_mutex);
  for (int k = 0; k < kRawSlots; ++k) {
    if (h->mapped_sys_mem_for_vpue[k] == nullptr) continue;
    // The address is erased before the buffer is freed, under the same lock inframecb uses, so the
    // map never holds a freed address. A second call finds every slot null and does nothing.
    frame_addr_map_index.erase(h->mapped_sys_mem_for_vpue[k]);
    hxFreeHost(h->mapped_sys_mem_for_vpue[k]);
    h->mapped_sys_mem_for_vpue[k] = nullptr;
  }
}

int Outframecb(void* param, hxVpuFrameInfo* frame) {
  auto* p = static_cast<CallBackParam_t*>(param);
  VpuPipelineStress* h = p->hdw;
  if (p->inst == &h->vpud_inst) {
    std::lock_guard<std::recursive_mutex> lk(h->vpud_mutex_frame);
    // A frame with data is counted as ready. A zero-length frame is a status event: task end marks
    // the decoder stopped, and a pending-for-buffer event counts a request that decoder_output
    // answers with supply_buffer.
    if (frame->len > 0) {
      ++h->vpud_ready_frame_num;
      ++h->total_frame_num;
    } else {
      if (frame->task_status == hxVpuTaskEnd)
        h->decode_status.fetch_or(CODEC_PROCESS_STOPPED);
      else if (frame->task_status & hxVpuTaskPendingForBuffer)
        ++h->vpud_request_userbuffer_num;
      // Snapshot of the counters taken at this status event, under the frame lock.
      h->vpud_ready_frame_num_bk = h->vpud_ready_frame_num;
      h->vpue_ready_frame_num_bk = h->vpue_ready_frame_num;
      h->vpud_request_userbuffer_num_bk = h->vpud_request_userbuffer_num;
      h->vpud_handled_userbuffer_num_bk = h->vpud_handled_userbuffer_num;
      h->last_get_frame = *frame;
    }
    // At task end every waiter wakes; otherwise a single waiter is enough.
    if (frame->task_status == hxVpuTaskEnd)
      h->vpud_condition_frame.notify_all();
    else
      h->vpud_condition_frame.notify_one();
  } else if (p->inst == &h->vpue_inst) {
    std::lock_guard<std::recursive_mutex> lk(h->vpue_mutex_frame);
    if (frame->len > 0) {
      ++h->vpue_ready_frame_num;
      ++h->total_frame_num;
    } else {
      // Any zero-length encoder output marks the encoder as stopped, whatever its task status.
      h->encode_status.fetch_or(CODEC_PROCESS_STOPPED);
    }
    if (frame->task_status == hxVpuTaskEnd)
      h->vpue_condition_frame.notify_all();
    else
      h->vpue_condition_frame.notify_one();
  }
  return 0;
}

int inframecb(void* param, hxVpuFrameInfo* frame) {
  auto* p = static_cast<CallBackParam_t*>(param);
  VpuPipelineStress* h = p->hdw;
  // The encoder is giving back an input buffer. In mode 2 it is a decoder output slot and goes
  // back to hbm_slots; a mapped host buffer is a raw slot, which is marked free again and taken
  // off the loaded count.
  if (frame->mem_type == hxMemDevice && g_video.test_mode == TEST_VPUD_VPUE_PIPELINE) {
    h->hbm_slots.release(frame->addr);  // none of the slots: nothing
  } else if (frame->mem_type == hxMemMappedHost) {
    std::lock_guard<std::mutex> lk(map_mutex);
    auto it = frame_addr_map_index.find(frame->addr);
    if (it != frame_addr_map_index.end()) {
      h->mapped_sys_mem_used_flag[it->second] = 0;
      --h->vpue_frame_loaded_num;
    }
  }
  return 0;
}

int DecodeErrorcb(void* param) {
  auto* e = static_cast<hxVPUDecodeErrorParameter*>(param);
  // The parameter's inst field holds the channel itself; set_encoder_error_action fills it that
  // way.
  auto* h = static_cast<VpuPipelineStress*>(e->inst);
  h->output_failed = true;  // the picture is lost and the channel stops short: the run fails
  h->force_stop_flag = 1;
  std::printf("vpu decode report error! err_code:%d\n", e->err_code);
  return 0;
}

int EncodeErrorcb(void* param) {
  auto* e = static_cast<hxVPUDecodeErrorParameter*>(param);
  auto* h = static_cast<VpuPipelineStress*>(e->inst);
  h->output_failed = true;
  h->force_stop_flag = 1;
  std::printf("vpu encode report error! err_code:%d\n", e->err_code);
  std::fflush(stdout);
  return 0;
}

void set_encoder_error_action(VpuPipelineStress* h) {
  // The parameter lives in the channel, so the pointer the engine keeps stays valid as long as the
  // channel exists; the decoder's error-callback kind is reused for the encoder.
  h->encode_error = hxVPUDecodeErrorParameter{h, 0};
  hxVPUSpecialCallback action{hxVPUDecodeErrorCb, EncodeErrorcb, &h->encode_error};
  const hxError_t e = hxVpueCtrl(h->vpue_inst, hxSetActionCallBack, &action);
  if (e == hxSuccess) return;
  std::printf(
      "channel %d: hxVpueCtrl(hxSetActionCallBack) failed with error %d, going on without the encoder's "
      "error action\n",
      h->case_id, static_cast<int>(e));
  std::fflush(stdout);
}

void power_case_exit_fun(hxVPUInst inst, int is_encoder) {
  std::lock_guard<std::mutex> lk(power_mutex);
  if (inst != nullptr) {
    (is_encoder ? power_vpue : power_vpud) = inst;
    std::printf("VPU instance add! inst:%p is_vpue:%d \n", inst, is_encoder);
    std::fflush(stdout);  // whoever sends the interrupt waits for this line
    return;
  }
  // Zero switches the power test off; each print shows the status the control call returned.
  uint64_t off = 0;
  if (power_vpue != nullptr) std::printf("VPUE power case exit:%d \n", hxVpueCtrl(power_vpue, hxPowerTestEnable, &off));
  if (power_vpud != nullptr) std::printf("VPUD power case exit:%d \n", hxVpudCtrl(power_vpud, hxPowerTestEnable, &off));
}

void signal_int(int sig) {
  std::printf("\n\n ###### Process get signal SIGINT:%d ###### \n\n", sig);
  // Switches the power test off on the instances recorded so far.
  power_case_exit_fun(nullptr, 0);
  std::fflush(stdout);
}
