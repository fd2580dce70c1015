// Video pipeline stress: one channel per input file, each a decoder, an
// encoder or both chained in one of four test modes, all channels in parallel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hx/hx_runtime.h"
#include "hx/hx_video.h"
#include "video_options.h"
#include "video_stress_control.h"
#include "video_stress_slots.h"

enum CodecTaskStatus_t : uint32_t {
  CODEC_TASK_INIT = 0,
  CODEC_INPUT_FRAME_RUNNING = 2,
  CODEC_INPUT_FRAME_STOPPED = 4,
  CODEC_OUT_FRAME_RUNNING = 8,
  CODEC_OUT_FRAME_STOPPED = 16,
  CODEC_PROCESS_STOPPED = 32,
};

class VpuPipelineStress;

struct CallBackParam_t {
  VpuPipelineStress* hdw;
  hxVPUInst* inst;
};

constexpr int kRawSlots = 100;
// The largest raw picture side the tool takes: the engine encodes nothing
// larger, and one frame of it (8192 x 8192 x 4 bytes) fits the 32-bit length.
constexpr uint32_t kMaxRawSide = 8192;

class VpuPipelineStress {
 public:
  VpuPipelineStress(int id, CaseParam* param, RunControl& control);
  ~VpuPipelineStress();
  VpuPipelineStress(const VpuPipelineStress&) = delete;
  VpuPipelineStress& operator=(const VpuPipelineStress&) = delete;

  static void sendThread(VpuPipelineStress* hdw);
  static void receThread(VpuPipelineStress* hdw);
  static void waitThread(VpuPipelineStress* hdw);
  static void timer_thread(VpuPipelineStress* hdw);

  hxVPUInst vpud_inst = nullptr;
  hxVPUInst vpue_inst = nullptr;
  CallBackParam_t vpud_callback_param{};
  CallBackParam_t vpue_callback_param{};
  hxVPUDecParameterType config{};
  hxVPUEncParamterType cfg{};
  hxVpuEncAdvancedConfiguration vpue_adv_parameter{};

  // Frame group (decoder, encoder); recursive. The user-buffer group is the
  // output slots' own (hbm_slots).
  std::recursive_mutex vpud_mutex_frame;
  std::condition_variable_any vpud_condition_frame;
  std::recursive_mutex vpue_mutex_frame;
  std::condition_variable_any vpue_condition_frame;

  // Copies taken at each decoder status event (under vpud_mutex_frame).
  int32_t vpud_ready_frame_num_bk = 0, vpue_ready_frame_num_bk = 0;
  int32_t vpud_request_userbuffer_num_bk = 0, vpud_handled_userbuffer_num_bk = 0;
  hxVpuFrameInfo last_get_frame{};

  int32_t case_id = 0;
  std::atomic<int32_t> fp_w{-1};
  int32_t display_fps = 0;
  std::atomic<uint32_t> decode_status{CODEC_TASK_INIT};
  std::atomic<uint32_t> encode_status{CODEC_TASK_INIT};
  std::atomic<uint32_t> force_stop_flag{0};

  std::atomic<int32_t> vpud_handled_frame_num{0}, vpue_handled_frame_num{0};
  std::atomic<int32_t> vpud_ready_frame_num{0}, vpue_ready_frame_num{0};
  std::atomic<int32_t> vpud_request_userbuffer_num{0}, vpud_handled_userbuffer_num{0};
  std::atomic<int32_t> total_frame_num{0};

  std::atomic<int64_t> start_ts{0};  // steady clock, ms
  int64_t end_ts = 1;
  std::atomic<uint32_t> vpud_packet_size{4u << 20};
  hxVPUCodecType vpud_input_format = hxVpuH264;
  char file_output[256] = {};
  CaseParam* case_param = nullptr;
  RunControl& run;  // the run the channel belongs to: its stop and wake state
  hxStream_t stream = nullptr;

  void* mapped_sys_mem_for_vpud = nullptr;
  void* normal_sys_mem_for_vpud = nullptr;
  uint32_t one_frame_size = 0;
  void* mapped_sys_mem_for_vpue[kRawSlots] = {};
  uint8_t mapped_sys_mem_used_flag[kRawSlots] = {};

  DecoderOutputSlots hbm_slots;  // the decoder's output buffers

  std::atomic<uint32_t> vpue_frame_loaded_num{0};
  uint32_t file_frame_loaded_num = 0;

  std::thread th_put, th_get, th_wait, th_fps;
  std::atomic<bool> fps_end{false};  // set by VpuStress once the work threads are joined
  std::mutex fps_mutex;              // with fps_wake: wakes the rate thread at that end
  std::condition_variable fps_wake;
  std::atomic<bool> output_failed{
      false};                             // no input loaded, the output file was empty or a write failed, a call failed
  std::atomic<bool> setup_failed{false};  // an open, configuration or thread start failed: no output file
  std::atomic<uint32_t> refused_inputs{0};  // packets or pictures the engine refused
  std::atomic<bool> stop_reported{false};   // the reason the channel stopped was printed
  std::atomic<int> refused_handover{0};     // the last error of a refused output-buffer hand-over

  hxVPUDecodeErrorParameter decode_error{};
  hxVPUDecodeErrorParameter encode_error{};  // the same action on the encoder: a picture it failed to code

  // The decoder's output buffers are pinned host memory (else managed).
  bool pinned_output() const;
};

// Callbacks of the engine (runtime threads).
int Outframecb(void* param, hxVpuFrameInfo* frame);
int inframecb(void* param, hxVpuFrameInfo* frame);
int DecodeErrorcb(void* param);
// The encoder's error action: a picture the codec failed to encode (memory it
// could not have) is lost, so the channel stops and the run fails.
int EncodeErrorcb(void* param);
// Registers EncodeErrorcb on the channel's encoder. The action is the
// encoder's extra: when the engine refuses it, a line says so and the
// channel goes on without it.
void set_encoder_error_action(VpuPipelineStress* h);

// Power-test record: with an instance records it, with null switches the
// recorded instances' power test off.
void power_case_exit_fun(hxVPUInst inst, int is_encoder);
void signal_int(int sig);

// Builds, starts, joins and deletes `count` channels over the list `arg`.
// Returns the number of channels whose output failed the size check.
int VpuStress(int count);

// Clock of the output names (time(nullptr) unless a test sets another).
void set_naming_clock(std::function<time_t()> clock);
std::string make_output_name(int case_id, int pid, time_t now, test_mode_t mode, hxVPUCodecType format);

// Bytes of one raw picture of pixel type `pixfmt` (0 to 16) at `width` x
// `height`, worked out in integers as FFmpeg lays the picture out without
// padding (a chroma plane of an odd side rounded up); 0 for another type.
uint64_t raw_frame_bytes(uint32_t pixfmt, uint32_t width, uint32_t height);

// "CALL failed with error E", the way a failed call is named.
std::string failed_call(const char* call, hxError_t e);

// Fails the channel: the first reason is printed ("channel N: WHY,
// stopping"), the run's status fails and the channel's loops stop. The
// printf-like form allocates nothing (for a channel out of memory).
void report_channel_failure(VpuPipelineStress* h, const std::string& why);
void report_channel_failuref(VpuPipelineStress* h, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A channel thread that met an exception (std::bad_alloc: no memory left)
// fails its channel with a line naming the thread; allocates nothing.
void channel_thread_failed(VpuPipelineStress* h, const char* thread, const std::exception& e) noexcept;

// The result of a call the channel cannot go on without (open, configuration,
// callback registration): false when it failed, after a line naming the call
// and its code; the failed channel leaves no output file.
bool setup_call_ok(VpuPipelineStress* h, const char* call, hxError_t e);

// Device and die of the calling channel thread; false, as for a failed
// set-up call, when the runtime refuses them.
bool select_channel_device(VpuPipelineStress* h);

// Configures the encoder with the channel's cfg (hxSetEncAll); false when it
// refuses, with a line naming the picture size, the call and its code.
bool set_encoder_all(VpuPipelineStress* h);

// Starts one of the channel's threads; when it cannot start (the system
// refuses it, or no memory is left for it), says so and ends the run.
bool start_channel_thread(VpuPipelineStress* h, std::thread& t, void (*body)(VpuPipelineStress*), const char* name);

// A submission the engine refused (ended tasks aside): a line for the first,
// and the channel fails without stopping.
void report_refused_input(VpuPipelineStress* h, const char* call, const char* what, uint64_t index, hxError_t e);

// The raw input frames of a channel's encoder: a slot's buffer is indexed by
// its address when it is loaded (false when no memory is left for the entry),
// its frame is remembered before it is submitted (the input callback finds it
// by address); freeing them forgets their addresses.
bool index_raw_frame(VpuPipelineStress* h, uint32_t slot);
void remember_raw_frame(VpuPipelineStress* h, uint32_t slot);
void free_raw_frames(VpuPipelineStress* h);

// Reads commands from standard input until "stop" or its end.
class CommandLine_test {
 public:
  explicit CommandLine_test(std::shared_ptr<RunControl> run);
  // False when the thread could not start (said, and the run ends).
  bool start();
  // Waits until the thread ends, or until the run ends without it (the
  // thread is then left to itself, with its share of the run's control).
  void join();
  static void command_thread(std::shared_ptr<RunControl> vpu_test);
  std::thread thread1;
  std::shared_ptr<RunControl> vpu_test;  // the run's channels, which the command thread stops
};
