// Runtime video encoder stage: the command-line settings as the engine's
// parameter record, pictures submitted in place and kept until the engine
// releases them, packets collected from the output callback.
#include <cstdio>

#include "codecperf/codec_names.h"
#include "codecperf/codecmill.h"
#include "codecperf/object_pool.h"
#include "codecperf/runtime_encoder.h"

const std::map<std::string, int> qvpresetmap = {{"faster", 3}, {"fast", 4}, {"medium", 5}, {"slow", 6}, {"slower", 7}};
const std::map<std::string, int> qvrcmodelmap = {{"CBR", 1}, {"VBR", 2}, {"crf", 3}};
const std::map<std::string, int> qvh264profilemap = {{"baseline", 9}, {"main", 10}, {"high", 11}, {"heigh10", 12}};
const std::map<std::string, int> qvhevcprofilemap = {
    {"main", 0}, {"mainstillpicture", 1}, {"main10", 2}, {"mainrext", 3}};
const std::map<std::string, int> qvav1profilemap = {{"main", 0}, {"high", 1}, {"professional", 2}};

namespace {

int lookup(const std::map<std::string, int>& table, const std::string& key, int fallback) {
  auto it = table.find(key);
  return it != table.end() ? it->second : fallback;
}

// Packets of every runtime encoder; never destroyed (see g_avpacketpool).
ObjectPool<QvFrameEnc>& g_qvpacketpool = *new ObjectPool<QvFrameEnc>();

int Inframecb(void* param, hxVpuFrameInfo* info) {
  if (!param) {
    std::printf("ERROR:hxVpuePutFrame release frame no encoder");
    return 0;
  }
  static_cast<Encoder_Qv*>(param)->ReleaseInbufData(info ? info->addr : nullptr);
  return 0;
}

int Outframecb(void* param, hxVpuFrameInfo* info) {
  auto* e = static_cast<Encoder_Qv*>(param);
  try {
    e->OnOutput(info);
  } catch (const std::bad_alloc&) {
    e->OutOfMemory("the output callback");
  }
  return 0;
}

// The engine could not encode a picture it took (or drain its codec at the
// end): counted and said.
int EncodeErrorcb(void* param) {
  auto* e = static_cast<hxVPUDecodeErrorParameter*>(param);
  static_cast<Encoder_Qv*>(e->inst)->OnEncodeError(e->err_code);
  return 0;
}

}  // namespace

namespace {

// The profile the engine writes when `profile` is asked and it is not that
// one ("" when it is): the engine encodes 8-bit 4:2:0 pictures; it takes the
// H.264 profiles Baseline, Main and High (its 10-bit one is left to libx264,
// which writes High for 8-bit pictures, and a name the table does not know
// is Main), and writes HEVC and AV1 as Main whatever is asked.
std::string profile_not_asked(hxVPUCodecType type, const std::string& profile) {
  if (type == hxVpuH264) {
    if (profile == "baseline" || profile == "main" || profile == "high") return "";
    return TransStrToQvProfile(type, profile) == hxH264High10 ? "High" : "Main";
  }
  return profile == "main" ? "" : "Main";
}

}  // namespace

int TransStrToQvProfile(hxVPUCodecType type, std::string profile) {
  switch (type) {
    case hxVpuH264:
      return lookup(qvh264profilemap, profile, 10);
    case hxVpuHevc:
      return lookup(qvhevcprofilemap, profile, 0);
    case hxVpuAv1:
      return lookup(qvav1profilemap, profile, 0);
    default:
      return 10;
  }
}

void encoder_picture_type(int pixfmt, uint32_t& type, int32_t& padding) {
  switch (pixfmt) {
    case AV_PIX_FMT_YUV420P:
      type = hxEncYuv420Planar, padding = hxFormatI420;
      break;
    case AV_PIX_FMT_NV12:
      type = hxEncYuv420SemiPlanar, padding = hxFormatNV12;
      break;
    case AV_PIX_FMT_YUV420P10BE:
    case AV_PIX_FMT_YUV420P10LE:
      type = hxEncYuv420PlanarI010, padding = hxFormatI010;
      break;
    case AV_PIX_FMT_P010LE:
    case AV_PIX_FMT_P010BE:
      type = hxEncYuv420P010, padding = hxFormatP010;
      break;
    case kPixfmtR10G10B10A2:
      type = hxEncRgb101010, padding = hxFormatB10G10R10A2;
      break;
    case kPixfmtB10G10R10A2:
      type = hxEncBgr101010, padding = hxFormatB10G10R10A2;
      break;
    default:
      type = hxEncYuv420Planar, padding = hxFormatP010;
      break;
  }
}

// ---- packets ----

QvFrameEnc::QvFrameEnc(std::shared_ptr<EncodeInstance> inst) : info{}, held(false), instance(std::move(inst)) {
  tag = 1;
}

QvFrameEnc::~QvFrameEnc() {
  if (instance && held) instance->GiveBack(info);
}

// ---- encoder ----

Encoder_Qv::Encoder_Qv() = default;

Encoder_Qv::~Encoder_Qv() {
  {
    std::lock_guard<std::mutex> g(packet_lock);
    packets.clear();  // hands every buffer back
  }
  // The instance is closed so that the engine holds nothing after the run.
  if (instance) {
    ODUNA_AI_CODEC::qvndev scope(device);
    instance->Close();
  }
  std::lock_guard<std::mutex> g(inflight_lock);
  inflight.clear();
}

bool Encoder_Qv::OpenEncoder(std::string enc_name, int height, int width, float fps, float bitrate, std::string profile,
                             std::string rcm, int rcv, int gop, int pixfmt, int dev, int, std::string preset,
                             int lookahead) {
  ODUNA_AI_CODEC::qvndev scope(dev);
  device = dev;
  params = hxVPUEncParamterType{};
  auto type = qvencodenametype.find(enc_name);
  if (type == qvencodenametype.end()) return false;
  params.code_type = type->second;
  params.width = static_cast<uint32_t>(width);
  params.height = static_cast<uint32_t>(height);
  params.gopsize = static_cast<uint32_t>(gop >= 1 ? gop : static_cast<int>(2 * fps));
  params.fps_numer = fps > 0 ? static_cast<uint32_t>(fps) : 0;
  params.fps_denom = 1;
  params.bps = bitrate >= 1000.0f ? static_cast<uint32_t>(bitrate) : 2048000;
  params.preset = static_cast<uint32_t>(lookup(qvpresetmap, preset, 3));
  params.tune = 0;
  params.profile = static_cast<uint32_t>(TransStrToQvProfile(type->second, profile));
  if (const std::string written = profile_not_asked(type->second, profile); !written.empty())
    std::printf("encoder %s: profile %s is not what is encoded: the stream is 8-bit 4:2:0, profile %s\n",
                enc_name.c_str(), profile.c_str(), written.c_str());
  params.rc_mode = lookup(qvrcmodelmap, rcm, 0);
  params.rc_val = rcv;
  params.qpmin = 0;
  params.qpmax = 51;
  encoder_picture_type(pixfmt, params.pixfmt, params.padding_pixfmt);
  params.frame_order_type = 1;
  params.lookaheadDepth = static_cast<uint32_t>(lookahead);
  params.disable_sei = 1;
  hxError_t r = hxSuccess;
  instance = EncodeInstance::Open(r);
  if (!instance) {
    std::printf("ERROR: hxVpueOpen %d \n", static_cast<int>(r));
    return false;
  }
  r = instance->Control(hxSetEncAll, &params);
  if (r != hxSuccess) {
    std::printf("ERROR: hxVpueCtrl %d \n", static_cast<int>(r));
    // The engine answers a picture size it cannot code as an invalid value.
    if (r == hxErrorInvalidValue) {
      const int smallest = type->second == hxVpuAv1 ? hxVpueMinSideAv1 : hxVpueMinSide;
      std::printf(
          "Error: the engine's %s encoder refuses %dx%d pictures: it takes an even width and height from "
          "%dx%d to %dx%d\n",
          enc_name.c_str(), width, height, smallest, smallest, static_cast<int>(hxVpueMaxSide),
          static_cast<int>(hxVpueMaxSide));
    }
    return false;
  }
  // Without its callbacks the encoder would never hand a packet nor end (the
  // instance is closed with the stage).
  hxVPUFrameCallback cb{Inframecb, this, Outframecb, this};
  r = instance->Control(hxSetFrameCallback, &cb);
  if (r != hxSuccess) {
    std::printf("ERROR: hxVpueCtrl %d \n", static_cast<int>(r));
    return false;
  }
  // The engine's failures with the pictures it took are counted: the run
  // fails on them. An engine that will not take the action is said once; the
  // encoder goes on (the pictures that give no packet are still said).
  encode_error = hxVPUDecodeErrorParameter{this, 0};
  hxVPUSpecialCallback action{hxVPUDecodeErrorCb, EncodeErrorcb, &encode_error};
  r = instance->Control(hxSetActionCallBack, &action);
  if (r != hxSuccess)
    std::printf("ERROR: hxVpueCtrl(hxSetActionCallBack) error code %d: the engine's encode failures go unseen\n",
                static_cast<int>(r));
  std::printf("hxVpueOpen OK gop %d\n", static_cast<int>(params.gopsize));
  status = E_RUN;
  return true;
}

void Encoder_Qv::SendFrame(std::shared_ptr<QVImage> picture) {
  if (status != E_RUN) return;
  ODUNA_AI_CODEC::qvndev scope(device);
  if (IsEndImage(picture)) {
    // The status moves first: the end event may arrive before the call
    // returns. Pictures after the end are ignored from here on.
    status = E_FLUSH;
    end_pending = true;
    SubmitEnd();
    return;
  }
  if (picture->width == params.width && picture->height == params.height) {
    SendFrame_in(std::move(picture));
    return;
  }
  auto converted = ConvertScaling(picture, ImgHWCF{static_cast<uint32_t>(params.padding_pixfmt),
                                                   static_cast<int>(params.width), static_cast<int>(params.height)});
  if (converted)
    SendFrame_in(std::move(converted));
  else
    dropped.fetch_add(1);
}

void Encoder_Qv::SubmitEnd() {
  std::lock_guard<std::mutex> g(end_lock);
  if (!end_pending.load()) return;
  hxVpuFrameInfo end{};
  const hxError_t r = instance->Put(end);
  if (r == hxSuccess) {
    end_pending = false;
    return;
  }
  // Refused: the drainer asks again on its next call (GetPacket). An engine
  // that keeps refusing will never end the task, so the encoder ends here.
  if (r != hxErrorVpuBusy &&
      end_refusals.Refused("hxVpuePutFrame", static_cast<int>(r), " the end of the stream", false)) {
    end_pending = false;
    cut_short = 1;
    status = E_END;
    frame_stat.Stop();
  }
}

void Encoder_Qv::SendFrame_in(std::shared_ptr<QVImage> picture) {
  void* addr = picture->addr;
  frameinfo.addr = addr;
  frameinfo.len = picture->len;
  frameinfo.mem_type = picture->mem_type;
  frameinfo.encodePicFlags = 0;
  frameinfo.roi_changed = 0;
  frameinfo.Width = picture->width;
  frameinfo.Height = picture->height;
  {
    std::lock_guard<std::mutex> g(inflight_lock);
    inflight.emplace(addr, std::move(picture));
  }
  hxError_t r = instance->Put(frameinfo);
  if (r == hxSuccess) {
    send_stat.Add();
    return;
  }
  std::printf("ERROR: hxVpuePutFrame error code %d \n", static_cast<int>(r));
  refused.Add(static_cast<int>(r));  // said again, with its code, after the run
  ReleaseInbufData(addr);
}

void Encoder_Qv::ReleaseInbufData(void* addr) {
  std::shared_ptr<QVImage> done;  // released outside the lock
  std::lock_guard<std::mutex> g(inflight_lock);
  auto it = inflight.find(addr);
  if (it == inflight.end()) return;
  done = std::move(it->second);
  inflight.erase(it);
}

void Encoder_Qv::OnOutput(hxVpuFrameInfo* info) {
  FetchPackets();
  // The end event of an engine whose fetch shows no end: the task has ended
  // all the same, unless a fetch is still owed (it may hold a packet).
  if (info && info->task_status == hxVpuTaskEnd && status != E_END && !fetch_owed.load()) {
    status = E_END;
    frame_stat.Stop();
  }
}

void Encoder_Qv::FetchPackets() {
  std::lock_guard<std::mutex> fetch(fetch_lock);
  while (status != E_END) {
    auto packet = g_qvpacketpool.CreateSharedObject(instance);
    const hxError_t r = instance->Get(packet->info);
    if (r == hxErrorNotReady) return;  // nothing ready
    if (r != hxSuccess) {
      packet->info = hxVpuFrameInfo{};  // nothing fetched: nothing to give back
      fetch_owed = true;
      if (r == hxErrorVpuBusy) return;
      if (!fetch_refusals.Refused("hxVpueGetFrame", static_cast<int>(r))) return;
      fetch_owed = false;
      cut_short = 1;
      status = E_END;
      frame_stat.Stop();
      return;
    }
    fetch_refusals.Taken();
    if (packet->info.task_status == hxVpuTaskEnd) {
      status = E_END;
      frame_stat.Stop();
      return;
    }
    if (packet->info.len == 0) return;
    // Every fetched packet that holds data is handed back when dropped, also
    // the ones not kept (memory the drainer cannot write).
    packet->held = true;
    if (packet->info.mem_type != 0) continue;
    frame_stat.Add();
    std::lock_guard<std::mutex> g(packet_lock);
    packets.push_back(std::move(packet));
  }
}

void Encoder_Qv::OnEncodeError(int code) {
  if (failed.Add(code)) std::printf("ERROR: the engine could not encode a picture (error %d)\n", code);
}

void Encoder_Qv::OutOfMemory(const char* where) {
  std::lock_guard<std::mutex> fetch(fetch_lock);
  if (status == E_END) return;
  std::printf("ERROR: out of memory in %s (std::bad_alloc); the encoder ends\n", where);
  fetch_owed = false;
  cut_short = 1;
  status = E_END;
  frame_stat.Stop();
}

std::shared_ptr<QvPacket> Encoder_Qv::GetPacket() {
  if (end_pending.load()) {
    ODUNA_AI_CODEC::qvndev scope(device);
    SubmitEnd();
  }
  // A fetch the engine refused is asked again here.
  if (status != E_END && fetch_owed.exchange(false)) {
    ODUNA_AI_CODEC::qvndev scope(device);
    FetchPackets();
  }
  std::lock_guard<std::mutex> g(packet_lock);
  if (packets.empty()) return {};
  auto p = packets.front();
  packets.pop_front();
  return p;
}

std::shared_ptr<Encoder_b> make_runtime_encoder() { return std::make_shared<Encoder_Qv>(); }
