// Packet pool, filter-graph holder, bitstream filter and graph images.
#include <chrono>
#include <cstdio>
#include <thread>

#include "avplatform/avplatform.h"
#include "codecperf/ff_input.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

// ---- packet pool ----

avpacketpool& g_avpacketpool = *new avpacketpool;

avpacketpool::~avpacketpool() {
  for (AVPacket* p : free_) av_packet_free(&p);
}

// TakeFree is handed lock_, free_ and blocks_ and may give back a packet from the free list; only
// when it gives none is a new one allocated, and only failure of that allocation throws. The
// deleter does not free the packet: it hands it to RebackInputFrame, so every packet made here
// goes back to this pool's free list.
std::shared_ptr<AVPacket> avpacketpool::CreatePacket() {
  AVPacket* p = codecpool_detail::TakeFree(lock_, free_, blocks_);
  if (!p && !(p = av_packet_alloc())) throw std::bad_alloc();
  // When its count cannot be allocated the shared_ptr gives the packet back
  // itself (through the deleter) before it throws: given back twice, the
  // packet would go out twice.
  return std::shared_ptr<AVPacket>(p, [this](AVPacket* q) { RebackInputFrame(q); });
}

// Goes through g_avpacketpool, so every caller of this function shares one free list.
std::shared_ptr<AVPacket> avpacketpool::CreateAvpacket() { return g_avpacketpool.CreatePacket(); }

// The unref runs before the lock is taken, so the payload is dropped outside the critical section
// and a packet on the free list never holds data from its last use.
void avpacketpool::RebackInputFrame(AVPacket* packet) {
  av_packet_unref(packet);
  std::lock_guard<std::mutex> g(lock_);
  free_.push_back(packet);
}

// The count is read under lock_, but it can change as soon as the lock is let go.
size_t avpacketpool::FreeCount() {
  std::lock_guard<std::mutex> g(lock_);
  return free_.size();
}

// ---- graph images ----

uint32_t frame_bytes(const AVFrame* frame) {
  if (!frame) return 0;
  // The last argument asks for an alignment of 1, the size of the picture with its rows packed.
  int n = avp_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
  return n > 0 ? static_cast<uint32_t>(n) : 0;  // an error is not a size
}

// Only the frame's buffers are dropped here, and only when holds_frame is set; the AVFrame itself
// is freed by Release.
ff_AvframeQv::~ff_AvframeQv() {
  if (holds_frame && frame()) av_frame_unref(frame());
}

uint8_t* ff_AvframeQv::Addr() { return frame() ? frame()->data[0] : nullptr; }
uint32_t ff_AvframeQv::Len() { return frame_bytes(frame()); }

// Allocates the empty AVFrame that frame() returns and throws bad_alloc when that fails.
void ff_AvframeQv::OnceInit(ff_AvframeQv* image) {
  image->addr = av_frame_alloc();
  if (!image->addr) throw std::bad_alloc();
}

// av_frame_free also drops the frame's buffers; addr is cleared so that frame() gives null
// afterwards.
void ff_AvframeQv::Release(ff_AvframeQv* image) {
  AVFrame* f = image->frame();
  av_frame_free(&f);
  image->addr = nullptr;
}

// ---- filter graph ----

Graph_FF::~Graph_FF() {
  avp_graph_free(&graph);
  av_buffer_unref(&hw_ref[0]);
  av_buffer_unref(&hw_ref[1]);
}

// Any earlier graph is freed first, so the call can be repeated. It returns 0 on success, -12 when
// no graph could be allocated, and otherwise the AVERROR negated into a positive code. pix_fmts is
// a copy, so the terminator added below never reaches the caller's vector.
int Graph_FF::Init_filters(const char* args, const char* filters, std::vector<AVPixelFormat> pix_fmts,
                           AVBufferRef* hw_ctx) {
  avp_graph_free(&graph);
  sink = source = nullptr;
  const AVFilter* buffersrc = avfilter_get_by_name("buffer");
  const AVFilter* buffersink = avfilter_get_by_name("buffersink");
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  graph = avfilter_graph_alloc();
  // One picture at a time through an upload or a scale: the graph runs on its
  // caller's thread, without a pool of slice threads to wake for every picture.
  if (graph) graph->nb_threads = 1;
  int ret = 0;
  if (!outputs || !inputs || !graph) {
    ret = AVERROR(ENOMEM);
  } else {
    ret = avfilter_graph_create_filter(&source, buffersrc, "in", args, nullptr, graph);
    if (ret >= 0) ret = avfilter_graph_create_filter(&sink, buffersink, "out", nullptr, nullptr, graph);
    if (ret >= 0 && !pix_fmts.empty()) {
      // The sink reads the list up to AV_PIX_FMT_NONE. An empty list sets no formats at all.
      pix_fmts.push_back(AV_PIX_FMT_NONE);
      ret = avp_buffersink_set_pix_fmts(sink, pix_fmts.data());
    }
    if (ret >= 0) {
      // "in" and "out" are the labels that the open ends of the filter string link to. The parse
      // may consume or change these lists, and whatever is left is freed after the else block.
      outputs->name = av_strdup("in");
      outputs->filter_ctx = source;
      outputs->pad_idx = 0;
      outputs->next = nullptr;
      inputs->name = av_strdup("out");
      inputs->filter_ctx = sink;
      inputs->pad_idx = 0;
      inputs->next = nullptr;
      ret = avp_graph_parse_ptr(graph, filters, &inputs, &outputs);
    }
    // The hardware frames context goes on the source's output link before avfilter_graph_config,
    // so that format negotiation sees hardware frames. The link gets its own reference, and the
    // caller keeps theirs.
    if (ret >= 0 && hw_ctx && source->nb_outputs > 0) {
      source->outputs[0]->hw_frames_ctx = av_buffer_ref(hw_ctx);
      if (!source->outputs[0]->hw_frames_ctx) ret = AVERROR(ENOMEM);
    }
    if (ret >= 0) ret = avfilter_graph_config(graph, nullptr);
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (ret < 0) {
    // graph has to be checked before avp_graph_free, because the free sets it to null.
    bool no_graph = graph == nullptr;
    avp_graph_free(&graph);
    sink = source = nullptr;
    return no_graph ? -12 : -ret;
  }
  return 0;
}

// ---- bitstream filter ----

const std::map<AVCodecID, std::string> bsfnamemap = {
    {AV_CODEC_ID_H264, "h264_mp4toannexb"},
    {AV_CODEC_ID_HEVC, "hevc_mp4toannexb"},
    {AV_CODEC_ID_AV1, "extract_extradata"},
    {AV_CODEC_ID_AVS2, "extract_extradata"},
};

std::string GetBsfName(AVCodecID id) {
  auto it = bsfnamemap.find(id);
  // A codec that is not in the map gets "", and Init then fails at av_bsf_get_by_name with -1.
  return it == bsfnamemap.end() ? "" : it->second;
}

Bsf_ff::~Bsf_ff() { av_bsf_free(&ctx); }

// Returns -1 for a null par or a codec without a filter, and otherwise a library failure as a
// positive code.
int Bsf_ff::Init(AVCodecParameters* par) {
  if (!par) return -1;
  name = GetBsfName(par->codec_id);
  const AVBitStreamFilter* filter = av_bsf_get_by_name(name.c_str());
  if (!filter) return -1;
  int ret = av_bsf_alloc(filter, &ctx);
  if (ret >= 0) ret = avcodec_parameters_copy(ctx->par_in, par);
  if (ret >= 0) ret = av_bsf_init(ctx);
  if (ret < 0) {
    av_bsf_free(&ctx);  // an unusable filter is not kept
    return -ret;
  }
  return 0;
}

int Bsf_ff::SendPacket(std::shared_ptr<AVPacket> packet) {
  if (!ctx) return -AVERROR(EINVAL);
  // A null packet asks the filter to flush.
  return -av_bsf_send_packet(ctx, packet ? packet.get() : nullptr);
}

std::shared_ptr<AVPacket> Bsf_ff::CreateQvimage() { return avpacketpool::CreateAvpacket(); }

// Unlike the other methods, *error receives the raw AVERROR; on any result other than 0 the packet
// is reset, which sends it back to the pool.
std::shared_ptr<AVPacket> Bsf_ff::ReadPacket(int* error) {
  int ret = AVERROR(EINVAL);
  std::shared_ptr<AVPacket> p;
  if (ctx) {
    p = CreateQvimage();
    ret = av_bsf_receive_packet(ctx, p.get());
    if (ret != 0) p.reset();
  }
  if (error) *error = ret;
  return p;
}

int Bsf_ff::TransPacket(std::shared_ptr<AVPacket> packet, std::vector<std::shared_ptr<AVPacket>>& out) {
  if (!ctx) return -AVERROR(EINVAL);
  // A packet that is null or has no data or no size counts as the end, and a null packet is sent
  // to flush the filter.
  bool end = !packet || !packet->data || packet->size == 0;
  int ret = av_bsf_send_packet(ctx, end ? nullptr : packet.get());
  if (ret < 0) return -ret;
  // At the end the filter may still be busy; wait for it in bounded steps.
  for (int waits = 0;;) {
    auto p = CreateQvimage();
    ret = av_bsf_receive_packet(ctx, p.get());
    if (ret == 0) {
      out.push_back(std::move(p));
      continue;
    }
    if (!end) return 0;
    // At the end, EAGAIN is retried: because ++waits < 100, there are at most 99 sleeps of 10 ms,
    // which is 990 ms.
    if (ret == AVERROR(EAGAIN) && ++waits < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The marker has null data and size 0, so it passes the same end test used on this method's
    // input; it is pushed after an end that is not EAGAIN, or after the waits run out.
    auto marker = CreateQvimage();
    marker->data = nullptr;
    marker->size = 0;
    out.push_back(std::move(marker));
    return 0;
  }
}
