// Video pipeline stress: one channel per input file, each a decoder, an
// encoder or both chained in one of four test modes, all channels in parallel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "hx/hx_runtime.h"
#include "hx/hx_video.h"
#include "video_options.h"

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
constexpr int kOutSlots = 3;

class VpuPipelineStress {
 public:
  explicit VpuPipelineStress(int id, CaseParam* param);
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

  // Frame group (decoder, encoder) and user-buffer group; all recursive.
  std::recursive_mutex vpud_mutex_frame;
  std::condition_variable_any vpud_condition_frame;
  std::recursive_mutex vpue_mutex_frame;
  std::condition_variable_any vpue_condition_frame;
  std::recursive_mutex vpud_user_buffer_mutex;
  std::condition_variable_any vpud_condition_user_buffer;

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
  hxStream_t stream = nullptr;

  void* mapped_sys_mem_for_vpud = nullptr;
  void* normal_sys_mem_for_vpud = nullptr;
  uint32_t one_frame_size = 0;
  void* mapped_sys_mem_for_vpue[kRawSlots] = {};
  uint8_t mapped_sys_mem_used_flag[kRawSlots] = {};

  void* hbm_for_vpud[kOutSlots] = {};
  uint32_t hbm_len[kOutSlots] = {};  // bytes allocated per slot
  uint8_t hbm_for_vpud_flag[kOutSlots] = {};
  uint8_t hbm_in_vpud_or_vpue_flag[kOutSlots] = {};
  uint8_t user_buffer_count_in_vpud = 0, user_buffer_count_in_vpue = 0;

  std::atomic<uint32_t> vpue_frame_loaded_num{0};
  uint32_t file_frame_loaded_num = 0;

  std::thread th_put, th_get, th_wait, th_fps;
  std::atomic<bool> fps_end{false};  // set by VpuStress once the work threads are joined
  std::mutex fps_mutex;              // with fps_wake: wakes the rate thread at that end
  std::condition_variable fps_wake;
  std::atomic<bool> output_failed{false};  // no input loaded, or the output file was empty

  hxVPUDecodeErrorParameter decode_error{};

  bool pinned_output() const;
};

// Callbacks of the engine (runtime threads).
int Outframecb(void* param, hxVpuFrameInfo* frame);
int inframecb(void* param, hxVpuFrameInfo* frame);
int DecodeErrorcb(void* param);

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

// Parses the encoder's picture settings from an input's base name.
void parse_raw_name(const char* path, hxVPUEncParamterType& cfg);

extern const float frame_size[17];

// Stops every channel (the stdin "stop" command).
void force_stop_all();

// Reads commands from standard input until "stop" or its end.
class CommandLine_test {
 public:
  void start();
  void join();
  static void command_thread(CommandLine_test* self);
  std::thread thread1;
};
