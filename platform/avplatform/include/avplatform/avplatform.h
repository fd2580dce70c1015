// avplatform: the platform's additions to FFmpeg, as a thin layer over
// Debian's FFmpeg. Only the calls that touch the platform go through it:
//
//   - codec names: the platform decoders "h264_qvvid", "hevc_qvvid",
//     "av1_qvvid", "avs2_qvvid" and encoders "h264_qvenc", "hevc_qvenc",
//     "av1_qvenc", served by FFmpeg's software codecs (one codec thread each);
//   - the hardware device type "oduna" and its surface pixel format, values of
//     this layer's own that never reach FFmpeg; device contexts per card,
//     refused for a card the runtime does not have;
//   - the platform decoders' hardware configuration and the format
//     negotiation through the context's get_format callback;
//   - the upload filter "hwupload_oduna" (a real copy) and the scaler
//     "scale_oduna_bsh" (scale plus format) in filter-graph descriptions;
//   - the platform codec options ("rc", "rc_val", "dpb-inc", "preset",
//     "rc-lookahead", "profile") mapped to the software codecs' own, both
//     recorded per context.
//
// Device memory is host memory here: a device frame is an ordinary picture in
// the surface layout (NV12; from a platform decoder with its planes packed
// back to back, padding after the last) whose format is AVP_PIX_FMT_ODUNA and
// whose hw_frames_ctx names its card. Such a frame must reach FFmpeg only
// through this layer's calls, which copy it into a picture of FFmpeg's own
// layout where FFmpeg needs one.
//
// Configuration (README.md): AVP_FAULTS / AVP_FAULTS_FILE inject faults,
// AVP_TRACE records every platform call.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#define AVP_API __attribute__((visibility("default")))

// ---- device types and the surface format ----

// FFmpeg's own device types keep their values; the platform's type is one of
// this layer's, outside FFmpeg's list.
enum AvpHWDeviceType : int {
  AVP_HWDEVICE_TYPE_NONE = AV_HWDEVICE_TYPE_NONE,
  AVP_HWDEVICE_TYPE_ODUNA = 0x100,
};

// The hardware surface format: a value inside AVPixelFormat's range that
// FFmpeg does not use. Its pictures are laid out as AVP_SURFACE_SW_FORMAT.
inline constexpr AVPixelFormat AVP_PIX_FMT_ODUNA = static_cast<AVPixelFormat>(250);
inline constexpr AVPixelFormat AVP_SURFACE_SW_FORMAT = AV_PIX_FMT_NV12;
static_assert(AV_PIX_FMT_NB < 250, "the surface format value collides with FFmpeg's formats");

AVP_API AvpHWDeviceType avp_hwdevice_find_type_by_name(const char* name);
// Iterates over the available types (FFmpeg's, then the platform's); starts
// and ends with AVP_HWDEVICE_TYPE_NONE.
AVP_API AvpHWDeviceType avp_hwdevice_iterate_types(AvpHWDeviceType prev);
AVP_API const char* avp_hwdevice_get_type_name(AvpHWDeviceType type);
// Creates a device context. For the platform type `device` is the decimal card
// number; a card the runtime does not have gives AVERROR(ENODEV), a malformed
// number AVERROR(EINVAL). FFmpeg's types go to av_hwdevice_ctx_create.
AVP_API int avp_hwdevice_ctx_create(AVBufferRef** ref, AvpHWDeviceType type, const char* device, AVDictionary* opts,
                                    int flags);
// Card of a platform device context or of a device frame; -1 for anything else.
AVP_API int avp_hwdevice_card(const AVBufferRef* device_ctx);
AVP_API int avp_frame_card(const AVFrame* frame);

// ---- codecs ----

struct AvpCodec {
  const char* name;      // the name asked for ("h264_qvvid", or FFmpeg's own)
  const AVCodec* codec;  // the codec doing the work; null when the platform has none
  int is_decoder;
  int platform;  // 1 for the platform's codecs
};

struct AvpCodecHWConfig {
  AVPixelFormat pix_fmt;
  int methods;  // AV_CODEC_HW_CONFIG_METHOD_*
  AvpHWDeviceType device_type;
};

// Null when there is no such codec.
AVP_API const AvpCodec* avp_find_decoder_by_name(const char* name);
AVP_API const AvpCodec* avp_find_encoder_by_name(const char* name);
// The codec's hardware configurations, null past the last.
AVP_API const AvpCodecHWConfig* avp_codec_get_hw_config(const AvpCodec* codec, int index);

AVP_API AVCodecContext* avp_codec_alloc_context3(const AvpCodec* codec);
AVP_API void avp_codec_free_context(AVCodecContext** ctx);
// Opens like avcodec_open2. Platform decoders negotiate their output format
// through ctx->get_format with the surface format offered first; platform
// encoders take device frames (pix_fmt AVP_PIX_FMT_ODUNA with the frames'
// hw_frames_ctx) or host frames. The platform options in *options are
// recorded and mapped; keys neither the layer nor the codec knows stay there.
AVP_API int avp_codec_open2(AVCodecContext* ctx, const AvpCodec* codec, AVDictionary** options);
// The platform name of the context's codec ("h264_qvvid"), or FFmpeg's name.
AVP_API const char* avp_codec_name(const AVCodecContext* ctx);
// Sets a private option of a platform codec (e.g. "dpb-inc"); recorded.
AVP_API int avp_codec_opt_set_int(AVCodecContext* ctx, const char* name, int64_t value);
// The platform options the context was given, and what they became for the
// software codec. Valid until the context is freed.
AVP_API const AVDictionary* avp_codec_platform_options(const AVCodecContext* ctx);
AVP_API const AVDictionary* avp_codec_mapped_options(const AVCodecContext* ctx);

AVP_API int avp_codec_send_packet(AVCodecContext* ctx, const AVPacket* pkt);
AVP_API int avp_codec_receive_frame(AVCodecContext* ctx, AVFrame* frame);
AVP_API int avp_codec_send_frame(AVCodecContext* ctx, const AVFrame* frame);
AVP_API int avp_codec_receive_packet(AVCodecContext* ctx, AVPacket* pkt);
// 1 when a call of the platform codec failed for memory: it is not called
// again, and every later send and receive answers AVERROR(ENOMEM) (a codec
// that drains never gives its end). 0 otherwise, or for another context.
AVP_API int avp_codec_failed(const AVCodecContext* ctx);

// ---- pictures ----

// av_image_get_buffer_size that knows the surface format.
AVP_API int avp_image_get_buffer_size(AVPixelFormat fmt, int width, int height, int align);
AVP_API const char* avp_get_pix_fmt_name(AVPixelFormat fmt);

// ---- filter graphs ----

// avfilter_graph_parse_ptr with the platform's filters rewritten:
// "hwupload_oduna=device=N" (N a card the runtime has, else AVERROR(ENODEV))
// and "scale_oduna_bsh=w=W:h=H:format=F".
AVP_API int avp_graph_parse_ptr(AVFilterGraph* graph, const char* filters, AVFilterInOut** inputs,
                                AVFilterInOut** outputs);
// Sets a buffersink's accepted formats (list ended by AV_PIX_FMT_NONE). The
// surface format makes the sink hand out device frames.
AVP_API int avp_buffersink_set_pix_fmts(AVFilterContext* sink, const AVPixelFormat* fmts);
AVP_API int avp_buffersrc_add_frame_flags(AVFilterContext* src, AVFrame* frame, int flags);
AVP_API int avp_buffersink_get_frame(AVFilterContext* sink, AVFrame* frame);
AVP_API void avp_graph_free(AVFilterGraph** graph);
