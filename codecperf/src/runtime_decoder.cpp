// Runtime video decoder stage: packets submitted to hxVpud*, decoded frames
// fetched from the output callback, and the decoder's output buffers.
#include <cstdio>

#include "avplatform/avplatform.h"
#include "codecperf/codec_names.h"
#include "codecperf/runtime_decoder.h"
#include "hx/hx_runtime.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavcodec/packet.h>
}

namespace {

// Decoded images, shared by every decoder; never destroyed, so images dropped
// late at exit still find it.
ObjectPool<DQVImage_msh>& g_dqvimgpool = *new ObjectPool<DQVImage_msh>();
// Frame handles of every decoder, likewise never destroyed.
ObjectPool<qvvpuframe>& g_vpuframepool = *new ObjectPool<qvvpuframe>();

// Answers that are no refusal: nothing to do now, or the task is over.
bool refusal(hxError_t r) { return r != hxSuccess && r != hxErrorNotReady && r != hxErrorVpuTaskEnded; }

int Outframecb(void* param, hxVpuFrameInfo* frame) {
  auto* d = static_cast<Decoder_QV*>(param);
  try {
    d->FetchReady(frame ? frame->buff_len : 0);
  } catch (const std::bad_alloc&) {
    d->OutOfMemory("the output callback");
  }
  return 0;
}

// The engine reported a decode error: a picture it delivered damaged, or one
// it could not decode. Counted, said after the run.
int DecodeErrorcb(void* param) {
  auto* e = static_cast<hxVPUDecodeErrorParameter*>(param);
  static_cast<Decoder_QV*>(e->inst)->OnDecodeError(e->err_code);
  return 0;
}

// The parameter sets of an H.264 or HEVC stream's extradata as Annex B units,
// as the stream's filter to Annex B writes them, into `sets`; none when it has
// none or the filter does not take them (the packets' own then serve). 0, or
// AVERROR(ENOMEM) when memory ran short on the way.
int annexb_parameter_sets(const AVCodecParameters* par, std::vector<uint8_t>& sets) {
  sets.clear();
  if (!par || !par->extradata || par->extradata_size <= 0) return 0;
  const char* name = par->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                     : par->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                         : nullptr;
  const AVBitStreamFilter* filter = name ? av_bsf_get_by_name(name) : nullptr;
  if (!filter) return 0;
  AVBSFContext* bsf = nullptr;
  int r = av_bsf_alloc(filter, &bsf);
  if (r >= 0) r = avcodec_parameters_copy(bsf->par_in, par);
  if (r >= 0) r = av_bsf_init(bsf);
  if (r >= 0 && bsf->par_out->extradata && bsf->par_out->extradata_size > 0) {
    const uint8_t* d = bsf->par_out->extradata;
    try {
      sets.assign(d, d + bsf->par_out->extradata_size);
    } catch (const std::bad_alloc&) {
      r = AVERROR(ENOMEM);
    }
  }
  av_bsf_free(&bsf);
  if (r == AVERROR(ENOMEM)) {
    sets.clear();
    return r;
  }
  return 0;
}

}  // namespace

AVPixelFormat runtime_decoder_picture_format(AVPixelFormat pixfmt) {
  return pixfmt == AV_PIX_FMT_YUV420P10LE ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
}

// ---- frame handles ----

qvvpuframe::qvvpuframe(std::shared_ptr<DecodeInstance> i, Decoder_QV* d) : info{}, instance(std::move(i)), decoder(d) {}

qvvpuframe::~qvvpuframe() {
  if (info.len == 0 || !decoder || !instance) return;
  decoder->FrameBack(*this);
}

// ---- decoder ----

namespace {
// The name a decoder's lines begin with.
std::string decoder_who(unsigned index) {
  char who[24];
  std::snprintf(who, sizeof who, "decoder_%03u: ", index);
  return who;
}
}  // namespace

Decoder_QV::Decoder_QV(unsigned idx)
    : Decoder_b(idx),
      frame_pool(g_vpuframepool),
      end_refusals("decoder", decoder_who(idx).c_str()),
      put_refusals("decoder", decoder_who(idx).c_str()),
      fetch_refusals("decoder", decoder_who(idx).c_str()) {}

Decoder_QV::~Decoder_QV() {
  // Pictures not handed out go back while the instance is still open, outside
  // the queue's lock (giving a frame back may take the fetch lock).
  std::vector<std::shared_ptr<QVImage>> undelivered;
  {
    std::lock_guard<std::mutex> g(queue_lock);
    undelivered.swap(ready_images);
    packets.clear();
  }
  undelivered.clear();
  CloseQvDecoder();
  buffers.ReleaseAll();
}

void Decoder_QV::FrameBack(qvvpuframe& frame) {
  ODUNA_AI_CODEC::qvndev scope(dev_id);
  buffers.Free(frame.info.addr);
  // A buffer the engine may be waiting for: when it cannot be handed over now
  // the decoder thread asks the engine again. A buffer too small for the
  // engine's request is no fault: the pictures grew, and the request asked
  // again carries their size.
  const char* call = nullptr;
  hxError_t r = hxSuccess;
  try {
    r = HandOverBuffer(call);
  } catch (const std::bad_alloc&) {
    r = hxErrorMemoryAllocation;  // a larger buffer's entry: asked again
    call = "a buffer entry";
  }
  if (refusal(r) && r != hxErrorVpuOutOfBounds) {
    std::lock_guard<std::mutex> fetch(fetch_lock);
    FetchRefused(call, r);
  } else if (refusal(r)) {
    fetch_owed = true;
  }
  frame.instance->GiveBack(frame.info);
}

bool Decoder_QV::OpenDecoder(std::string name, AVCodecParameters* par, AVPixelFormat pixfmt, int device) {
  ODUNA_AI_CODEC::qvndev scope(device);
  dev_id = device;
  codec_name = name;
  owed = OwedPicturesOf(name, par);
  // Without them a stream that begins at a key picture other than an IDR
  // could not be decoded: short of memory, the decoder does not open.
  if (annexb_parameter_sets(par, parameter_sets) != 0) {
    std::printf("Error: decoder_%03u: out of memory for the stream's parameter sets\n", index);
    return false;
  }
  parameter_sets_sent = false;
  buffers.SetHost(pixfmt != AVP_PIX_FMT_ODUNA);
  if (runtime_decoder_picture_format(pixfmt) == AV_PIX_FMT_YUV420P) {
    dec_config.pp_planar_flag = hxDecPpPlanarYuv420;
    dec_config.padding_pixfmt = hxFormatI420;
  } else {
    dec_config.pp_planar_flag = hxDecPpPlanarNv12;
    dec_config.padding_pixfmt = hxFormatNV12;
  }
  auto it = hxcodectype_map.find(name);
  dec_config.code_type = it != hxcodectype_map.end() ? it->second : hxVpuH264;
  dec_config.output_dma_copy = 0;
  dec_config.pic_num = 0;
  dec_config.dpb_inc = 0;
  dec_config.priv = nullptr;
  std::shared_ptr<DecodeInstance> opened;
  const char* call = nullptr;
  const hxError_t r = OpenInstance(opened, call);
  if (r != hxSuccess) {
    std::printf("ERROR:%s %d ", call, static_cast<int>(r));
    return false;
  }
  instance = std::move(opened);
  std::printf("InitQvDecoder ok ");
  status = D_OPEN;
  return true;
}

hxError_t Decoder_QV::OpenInstance(std::shared_ptr<DecodeInstance>& out, const char*& call) {
  call = "hxVpudOpen";
  hxError_t r = hxSuccess;
  std::shared_ptr<DecodeInstance> opened = DecodeInstance::Open(r);
  if (!opened) return r;
  call = "hxVpudCtrl";
  r = opened->Control(hxSetDecAll, &dec_config);
  // Without its callback the decoder would never see a picture nor its end.
  if (r == hxSuccess) {
    hxVPUFrameCallback cb{nullptr, nullptr, Outframecb, this};
    r = opened->Control(hxSetFrameCallback, &cb);
  }
  // The engine's decode errors are counted: the run fails on them.
  if (r == hxSuccess) {
    decode_error = hxVPUDecodeErrorParameter{this, 0};
    hxVPUSpecialCallback action{hxVPUDecodeErrorCb, DecodeErrorcb, &decode_error};
    r = opened->Control(hxSetActionCallBack, &action);
  }
  if (r != hxSuccess) return r;  // an instance that cannot decode is closed with `opened`
  opened->Control(hxSetNoneBlockMode, nullptr);
  out = std::move(opened);
  return hxSuccess;
}

void Decoder_QV::StartNextPass() {
  std::shared_ptr<DecodeInstance> fresh, ended;
  const char* call = nullptr;
  const hxError_t r = OpenInstance(fresh, call);
  if (r != hxSuccess) {
    std::printf("ERROR: decoder_%03u: %s error code %d: the engine cannot start pass %d; the decoder ends\n", index,
                call, static_cast<int>(r), passes + 1);
    EndCutShort();
    return;
  }
  {
    std::lock_guard<std::mutex> fetch(fetch_lock);
    // The buffers the ended instance held without a picture in them are free
    // again (the pictures it gave hold theirs): reclaimed before the new
    // instance can be handed one.
    buffers.ReclaimFromEngine();
    ended = instance.exchange(std::move(fresh));
    fetch_owed = false;
    parameter_sets_sent = false;  // the new instance's first packet carries them too
    ++passes;
    pass_state = kRunning;
  }
  ended.reset();  // closed now, or once the ended pass's last frame is back
}

bool Decoder_QV::SendPacket(std::shared_ptr<AVPacket> packet) {
  if (packet) CountPacket(*packet);
  std::lock_guard<std::mutex> g(queue_lock);
  packets.push_back(std::move(packet));
  return true;
}

std::shared_ptr<AVPacket> Decoder_QV::PopPacket() {
  std::lock_guard<std::mutex> g(queue_lock);
  if (packets.empty()) return {};
  auto p = packets.front();
  packets.pop_front();
  return p;
}

void Decoder_QV::RebackFrame(std::shared_ptr<AVPacket> packet) {
  std::lock_guard<std::mutex> g(queue_lock);
  packets.push_front(std::move(packet));
}

bool Decoder_QV::SendPacket_in(std::shared_ptr<AVPacket> packet) {
  const std::shared_ptr<DecodeInstance> current = Instance();
  if (!current) return false;  // closed
  const bool has_data = packet->data && packet->size > 0;
  if (!has_data && status != D_OPEN) return true;  // the end was already sent
  if (!has_data) {
    // The end of a pass ends the instance's task as the end of the input
    // does; the next pass then starts on a fresh instance. Marked before the
    // call: the engine may announce the end before the call returns.
    const bool pass_end = IsPassEnd(packet.get());
    if (pass_end) pass_state = kEnding;
    const hxError_t r = current->Control(hxStopCodecWhenFinish, nullptr);
    if (r == hxSuccess && pass_end) return true;
    if (pass_end) pass_state = kRunning;
    if (r == hxSuccess) {
      // The engine may announce the end, and its output callback mark the
      // decoder ended, before the call returns: the status moves to flushing
      // only from open, so that end is never overwritten.
      int open = D_OPEN;
      status.compare_exchange_strong(open, D_FLUSH);
      send_stat.Add();
      return true;
    }
    // A refused end is asked again on the next call; an engine that keeps
    // refusing it will never end the task, so the decoder ends here.
    if (r != hxErrorVpuBusy && end_refusals.Refused("the engine", static_cast<int>(r),
                                                    pass_end ? " the end of a pass" : " the end of the stream", false))
      return EndCutShort();
    RebackFrame(std::move(packet));
    return false;
  }
  in_frame.addr = packet->data;
  in_frame.len = static_cast<uint32_t>(packet->size);
  // The first packet carries the stream's parameter sets before its own units.
  if (!parameter_sets_sent && !parameter_sets.empty()) {
    first_packet = parameter_sets;
    first_packet.insert(first_packet.end(), packet->data, packet->data + packet->size);
    in_frame.addr = first_packet.data();
    in_frame.len = static_cast<uint32_t>(first_packet.size());
  }
  in_frame.type = (packet->flags & AV_PKT_FLAG_KEY) ? hxPacketType : hxPacketNonKey;
  if (dec_config.code_type == hxVpuAv1) in_frame.type = hxPacketNonKey;
  if (dec_config.code_type == hxVpuHevc || dec_config.code_type == hxVpuAvs2) in_frame.type = hxPacketType;
  const hxError_t r = current->Put(in_frame);
  if (r != hxSuccess) {
    // Busy: the engine's queue is full. Anything else is named, and asked
    // again too; an engine that keeps refusing ends the decoder.
    if (r != hxErrorVpuBusy && put_refusals.Refused("hxVpudPutFrame", static_cast<int>(r), " a packet"))
      return EndCutShort();
    RebackFrame(std::move(packet));
    return false;
  }
  put_refusals.Taken();
  send_stat.Add();
  if (!first_packet.empty()) {
    parameter_sets_sent = true;
    first_packet = std::vector<uint8_t>();
  }
  return true;
}

void Decoder_QV::DoDecoding(std::vector<std::shared_ptr<QVImage>>& out) {
  ODUNA_AI_CODEC::qvndev scope(dev_id);
  // A fetch the engine refused is asked again here, as a busy packet is.
  const bool open = Instance() != nullptr;
  if (open && status != D_END && fetch_owed.exchange(false)) FetchReady(0);
  if (status != D_END && pass_state == kEnded) StartNextPass();
  // The engine bounds what it holds: with its input queue full it answers
  // busy and the packet waits here. Packets that give no picture (a stream
  // cut before its first key frame) therefore never stop the submission, and
  // the end always reaches the engine.
  if (open && status == D_OPEN && pass_state == kRunning) {
    if (auto packet = PopPacket()) SendPacket_in(std::move(packet));
  }
  std::lock_guard<std::mutex> g(queue_lock);
  if (!ready_images.empty()) {
    out.insert(out.end(), ready_images.begin(), ready_images.end());
    ready_images.clear();
  }
}

std::shared_ptr<qvvpuframe> Decoder_QV::GetFreeVpuFrame() { return frame_pool.CreateSharedObject(Instance(), this); }

void Decoder_QV::FetchReady(uint32_t size) {
  // Every picture ready is fetched: an event answered by a buffer request
  // leaves its picture for a later one, and the end event must not be taken
  // up by a picture, or the end is never seen.
  for (;;) {
    const int64_t fetched = frame_stat.count.load();
    ReadFrame(size);
    if (frame_stat.count.load() == fetched || status == D_END) break;
  }
}

void Decoder_QV::FetchRefused(const char* call, hxError_t code) {
  fetch_owed = true;
  if (!fetch_refusals.Refused(call, static_cast<int>(code))) return;
  fetch_owed = false;
  EndCutShort();
}

void Decoder_QV::OnDecodeError(int code) {
  if (engine_errors.Add(code))
    std::printf("ERROR: decoder_%03u: the engine reported a decode error (error %d)\n", index, code);
}

void Decoder_QV::OutOfMemory(const char* where) {
  std::lock_guard<std::mutex> fetch(fetch_lock);
  if (status == D_END) return;
  std::printf("ERROR: decoder_%03u: out of memory in %s (std::bad_alloc); the decoder ends\n", index, where);
  fetch_owed = false;
  EndCutShort();
}

void Decoder_QV::ReadFrame(uint32_t size) {
  std::lock_guard<std::mutex> fetch(fetch_lock);
  if (status == D_END) {
    std::printf("d_status == D_END ");
    return;
  }
  auto frame = GetFreeVpuFrame();
  if (!frame->instance) return;  // closed
  hxError_t r = frame->instance->Get(frame->info);
  if (r == hxErrorNoHbmMemory) {
    uint64_t want = size > frame->info.buff_len ? size : frame->info.buff_len;
    frame->info = hxVpuFrameInfo{};  // nothing fetched: nothing to give back
    buffers.Want(want);
    const char* call = nullptr;
    r = HandOverBuffer(call);
    if (refusal(r))
      FetchRefused(call, r);
    else
      fetch_refusals.Taken();
    return;
  }
  if (r != hxSuccess) {
    frame->info = hxVpuFrameInfo{};
    if (r == hxErrorVpuBusy)
      fetch_owed = true;
    else if (refusal(r))
      FetchRefused("hxVpudGetFrame", r);
    return;
  }
  fetch_refusals.Taken();
  if (frame->info.task_status == hxVpuTaskEnd) {
    frame->info.len = 0;
    if (pass_state == kEnding) {
      pass_state = kEnded;  // the decoder thread starts the next pass
      return;
    }
    std::printf("status end");
    status = D_END;
    frame_stat.Stop();
    return;
  }
  if (frame->info.len == 0) return;
  buffers.HoldsPicture(frame->info.addr);
  auto image = g_dqvimgpool.CreateSharedObject();
  const hxVpuFrameInfo& i = frame->info;
  image->index = CreateImageIndex();
  image->is_runtime = 1;
  image->addr = i.addr;
  image->len = i.len;
  image->format = static_cast<uint32_t>(i.PixelFormat);
  image->width = i.Width;
  image->height = i.Height;
  for (int k = 0; k < 3; ++k) {
    image->data[k] = i.data[k];
    image->line_size[k] = i.line_size[k];
    image->stride[k] = i.stride[k];
  }
  image->mem_type = i.mem_type;
  image->frame = std::move(frame);
  frame_stat.Add();
  std::lock_guard<std::mutex> g(queue_lock);
  ready_images.push_back(std::move(image));
}

bool Decoder_QV::EndCutShort() {
  cut_short = 1;
  status = D_END;
  frame_stat.Stop();
  return false;
}

bool Decoder_QV::CloseQvDecoder() {
  // Closed now, whatever still holds it: no callback of its engine comes
  // after this, and a frame given back later reaches no instance.
  if (auto ended = instance.exchange(nullptr)) ended->Close();
  return true;
}

hxError_t Decoder_QV::HandOverBuffer(const char*& call) {
  const std::shared_ptr<DecodeInstance> current = Instance();
  if (!current) return hxErrorNotReady;  // closed: nothing to hand it to
  hxVpuUserData user{};
  hxError_t r = hxSuccess;
  if (!buffers.Take(user, &r)) {
    call = buffers.Host() ? "hxMallocHost" : "hxMallocManaged";
    return r != hxSuccess ? r : hxErrorNotReady;
  }
  call = "hxVpudPutFrame";
  r = current->HandOver(user);
  if (r != hxSuccess) buffers.Free(user.userbuff);  // not with the engine: free again
  return r;
}

std::shared_ptr<Decoder_b> make_runtime_decoder(unsigned index) { return std::make_shared<Decoder_QV>(index); }
