// A filter graph through the layer for the tests: a buffer source, the
// platform's filters and a buffersink of the layer's formats.
#pragma once

#include "avplatform/avplatform.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/mem.h>
}

struct LayerGraph {
  AVFilterGraph* graph = avfilter_graph_alloc();
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;

  LayerGraph() = default;
  LayerGraph(const LayerGraph&) = delete;
  LayerGraph& operator=(const LayerGraph&) = delete;
  ~LayerGraph() { avp_graph_free(&graph); }

  // A source of `args` ("video_size=...:pix_fmt=...:time_base=...") and a sink
  // that takes `sink_fmt`, joined by `filters` as avp_graph_parse_ptr rewrites
  // them: its result (or the failing call's), the graph not yet configured.
  int parse(const char* args, const char* filters, AVPixelFormat sink_fmt) {
    int ret = avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph);
    if (ret >= 0)
      ret = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph);
    AVPixelFormat fmts[] = {sink_fmt, AV_PIX_FMT_NONE};
    if (ret >= 0) ret = avp_buffersink_set_pix_fmts(sink, fmts);
    if (ret < 0) return ret;
    AVFilterInOut* out = avfilter_inout_alloc();
    AVFilterInOut* in = avfilter_inout_alloc();
    out->name = av_strdup("in");
    out->filter_ctx = src;
    in->name = av_strdup("out");
    in->filter_ctx = sink;
    ret = avp_graph_parse_ptr(graph, filters, &in, &out);
    avfilter_inout_free(&in);
    avfilter_inout_free(&out);
    return ret;
  }
};
