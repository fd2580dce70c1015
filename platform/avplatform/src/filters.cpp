// The platform's filters in FFmpeg filter graphs: the upload filter
// "hwupload_oduna" makes the graph's pictures its own (a reader reuses the
// buffer a picture it queued points into, so a pass-through would corrupt
// it): every picture entering such a graph is copied, once, at its source;
// the scaler "scale_oduna_bsh" becomes scale plus format; sinks that accept
// the surface format hand out device frames. Pictures enter a graph in
// FFmpeg's layout.
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace avp {
namespace {

struct GraphInfo {
  int card = -1;                               // card of its upload filter
  std::vector<AVFilterContext*> device_sinks;  // sinks that hand out device frames
  AVBufferRef* frames = nullptr;               // frames context of its device frames
  int frames_w = 0, frames_h = 0;
  // The pictures the layer copies entering pictures into (one caller feeds a
  // graph's source at a time, so the pool is used outside the lock).
  std::shared_ptr<PicturePool> entering;
};

std::mutex g_graph_lock;
std::map<const AVFilterGraph*, GraphInfo> g_graphs;

// key=value pairs of one filter's arguments.
std::map<std::string, std::string> filter_args(const std::string& args) {
  std::map<std::string, std::string> kv;
  std::stringstream ss(args);
  for (std::string item; std::getline(ss, item, ':');) {
    size_t eq = item.find('=');
    if (eq == std::string::npos)
      kv[item] = "";
    else
      kv[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return kv;
}

// Rewrites one filter of a chain; sets *card for the upload filter.
int rewrite_filter(const std::string& filter, std::string* out, int* card) {
  size_t eq = filter.find('=');
  std::string name = filter.substr(0, eq);
  std::string args = eq == std::string::npos ? "" : filter.substr(eq + 1);
  if (name == "hwupload_oduna") {
    auto kv = filter_args(args);
    auto dev = kv.find("device");
    int ret = check_card(dev == kv.end() ? "0" : dev->second.c_str(), card);
    if (ret < 0) return ret;
    *out = "null";  // the copy is made where the picture enters the graph
    return 0;
  }
  if (name == "scale_oduna_bsh") {
    auto kv = filter_args(args);
    std::string w = kv.count("w") ? kv["w"] : "iw", h = kv.count("h") ? kv["h"] : "ih";
    *out = "scale=w=" + w + ":h=" + h;
    if (kv.count("format") && !kv["format"].empty()) {
      if (av_get_pix_fmt(kv["format"].c_str()) == AV_PIX_FMT_NONE) return AVERROR(EINVAL);
      *out += ",format=pix_fmts=" + kv["format"];
    }
    return 0;
  }
  *out = filter;
  return 0;
}

GraphInfo* info_of(const AVFilterGraph* g) {
  auto it = g_graphs.find(g);
  return it == g_graphs.end() ? nullptr : &it->second;
}

}  // namespace
}  // namespace avp

using namespace avp;

int avp_graph_parse_ptr(AVFilterGraph* graph, const char* filters, AVFilterInOut** inputs, AVFilterInOut** outputs) {
  return guarded([&] {
    if (!graph || !filters) return AVERROR(EINVAL);
    std::string desc, piece;
    int card = -1;
    std::stringstream ss(filters);
    while (std::getline(ss, piece, ',')) {
      std::string rewritten;
      int ret = rewrite_filter(piece, &rewritten, &card);
      if (ret < 0) {
        trace_call("graph_parse", filters, ret);
        return ret;
      }
      desc += (desc.empty() ? "" : ",") + rewritten;
    }
    int ret = avfilter_graph_parse_ptr(graph, desc.c_str(), inputs, outputs, nullptr);
    if (ret >= 0 && card >= 0) {
      std::lock_guard<std::mutex> g(g_graph_lock);
      g_graphs[graph].card = card;
    }
    trace_call("graph_parse", filters, ret);
    return ret;
  });
}

int avp_buffersink_set_pix_fmts(AVFilterContext* sink, const AVPixelFormat* fmts) {
  return guarded([&] {
    if (!sink || !fmts) return AVERROR(EINVAL);
    std::vector<AVPixelFormat> list;
    bool device = false;
    for (; *fmts != AV_PIX_FMT_NONE; ++fmts) {
      if (*fmts == AVP_PIX_FMT_ODUNA) device = true;
      AVPixelFormat f = *fmts == AVP_PIX_FMT_ODUNA ? AVP_SURFACE_SW_FORMAT : *fmts;
      bool seen = false;
      for (AVPixelFormat x : list) seen |= x == f;
      if (!seen) list.push_back(f);
    }
    int ret = list.empty()
                  ? 0
                  : av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(list.data()),
                                   static_cast<int>(list.size() * sizeof(AVPixelFormat)), AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0 && device) {
      std::lock_guard<std::mutex> g(g_graph_lock);
      g_graphs[sink->graph].device_sinks.push_back(sink);
    }
    return ret;
  });
}

int avp_buffersrc_add_frame_flags(AVFilterContext* src, AVFrame* frame, int flags) {
  if (!src || !frame) return av_buffersrc_add_frame_flags(src, frame, flags);
  bool uploads = false;
  {
    std::lock_guard<std::mutex> g(g_graph_lock);
    const GraphInfo* info = info_of(src->graph);
    uploads = info && info->card >= 0;
  }
  if (!uploads && frame->format != AVP_PIX_FMT_ODUNA && ffmpeg_layout(frame))
    return av_buffersrc_add_frame_flags(src, frame, flags);
  // A device frame enters a graph as its host layout. A picture FFmpeg's
  // filters cannot read in place (a packed surface, a caller's packed buffer,
  // a frame over a packet's bytes), and every picture an upload takes, enter
  // as a copy of FFmpeg's layout, made once, straight from the caller's
  // pixels, into a picture of the graph's own pool.
  return guarded([&] {
    std::shared_ptr<PicturePool> pool;
    {
      std::lock_guard<std::mutex> g(g_graph_lock);
      std::shared_ptr<PicturePool>& p = g_graphs[src->graph].entering;
      if (!p) p = std::make_shared<PicturePool>();
      pool = p;
    }
    AVFrame* view = nullptr;
    const AVFrame* from = frame;
    int ret = 0;
    if (frame->format == AVP_PIX_FMT_ODUNA) {
      view = av_frame_alloc();
      ret = view ? host_view(frame, view) : AVERROR(ENOMEM);
      from = view;
    }
    AVFrame* in = view;
    if (ret == 0 && (uploads || !ffmpeg_layout(from))) {
      in = av_frame_alloc();
      ret = in ? pool->copy(from, in) : AVERROR(ENOMEM);
    }
    if (ret == 0) ret = av_buffersrc_add_frame_flags(src, in, flags & ~AV_BUFFERSRC_FLAG_KEEP_REF);
    if (in != view) av_frame_free(&in);
    av_frame_free(&view);
    if (ret == 0 && !(flags & AV_BUFFERSRC_FLAG_KEEP_REF)) av_frame_unref(frame);
    return ret;
  });
}

int avp_buffersink_get_frame(AVFilterContext* sink, AVFrame* frame) {
  int ret = av_buffersink_get_frame(sink, frame);
  if (ret < 0) return ret;
  std::lock_guard<std::mutex> g(g_graph_lock);
  GraphInfo* info = info_of(sink->graph);
  bool device = false;
  if (info)
    for (AVFilterContext* s : info->device_sinks) device |= s == sink;
  if (!device) return 0;
  if (frame->format != AVP_SURFACE_SW_FORMAT) {
    av_frame_unref(frame);
    return AVERROR(EINVAL);
  }
  int card = info->card < 0 ? 0 : info->card;
  if (!info->frames || info->frames_w != frame->width || info->frames_h != frame->height) {
    av_buffer_unref(&info->frames);
    info->frames = make_frames_ctx(card, frame->width, frame->height);
    info->frames_w = frame->width;
    info->frames_h = frame->height;
  }
  ret = info->frames ? tag_device_frame(frame, info->frames) : AVERROR(ENOMEM);
  if (ret < 0) av_frame_unref(frame);
  return ret;
}

void avp_graph_free(AVFilterGraph** graph) {
  if (!graph || !*graph) return;
  {
    std::lock_guard<std::mutex> g(g_graph_lock);
    auto it = g_graphs.find(*graph);
    if (it != g_graphs.end()) {
      av_buffer_unref(&it->second.frames);
      g_graphs.erase(it);
    }
  }
  avfilter_graph_free(graph);
}
