// The platform's codecs over FFmpeg's software codecs: names, hardware
// configuration, contexts, and the encoders: opening with the platform
// options and send/receive with device frames (the decoders: decoder.cpp).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "avshared/codec_facts.h"
#include "avshared/threaded_open.h"
#include "codec_ctx.h"
#include "internal.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace avp {
namespace {

struct PlatformName {
  const char* name;
  const char* backing;  // FFmpeg's codec, or null: the platform has none here
  bool decoder;
};

constexpr PlatformName kPlatformCodecs[] = {
    {"h264_qvvid", "h264", true},      {"hevc_qvvid", "hevc", true},     {"av1_qvvid", "libdav1d", true},
    {"avs2_qvvid", nullptr, true},     {"h264_qvenc", "libx264", false}, {"hevc_qvenc", "libx265", false},
    {"av1_qvenc", "libsvtav1", false},
};

const AvpCodecHWConfig kDeviceConfig = {AVP_PIX_FMT_ODUNA, AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX,
                                        AVP_HWDEVICE_TYPE_ODUNA};
const AvpCodecHWConfig kEncoderConfig = {
    AVP_PIX_FMT_ODUNA, AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX | AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX,
    AVP_HWDEVICE_TYPE_ODUNA};

std::mutex g_codecs_lock;
std::map<std::string, std::unique_ptr<AvpCodec>> g_codecs;  // key: 'd' or 'e' + name

const AvpCodec* find_codec(const char* name, bool decoder) {
  if (!name) return nullptr;
  std::string key = std::string(decoder ? "d" : "e") + name;
  std::lock_guard<std::mutex> g(g_codecs_lock);
  auto it = g_codecs.find(key);
  if (it != g_codecs.end()) return it->second.get();
  auto c = std::make_unique<AvpCodec>();
  bool found = false;
  for (const auto& p : kPlatformCodecs) {
    if (p.decoder != decoder || std::strcmp(p.name, name) != 0) continue;
    c->name = p.name;
    c->platform = 1;
    c->codec = !p.backing ? nullptr
               : decoder  ? avcodec_find_decoder_by_name(p.backing)
                          : avcodec_find_encoder_by_name(p.backing);
    found = true;
  }
  if (!found) {
    c->codec = decoder ? avcodec_find_decoder_by_name(name) : avcodec_find_encoder_by_name(name);
    if (!c->codec) return nullptr;
    c->name = c->codec->name;
  }
  c->is_decoder = decoder;
  return (g_codecs[key] = std::move(c)).get();
}

// ---- platform options ----

// Moves the platform's keys out of `given` into the context's record and
// turns them into the software encoder's options in c->mapped_opts (and into
// context fields). Other keys pass through unchanged. AVERROR(ENOMEM) when a
// key could not be kept.
int map_encoder_options(AVCodecContext* avctx, Ctx* c, AVDictionary* given) {
  // What the outside encoder takes (avshared's codec table; FFmpeg's own
  // encoders take FFmpeg's options as they are).
  static const avshared::EncoderFacts kPlain;
  const avshared::EncoderFacts* found = avshared::encoder_facts(c->codec->codec);
  const avshared::EncoderFacts& f = found ? *found : kPlain;
  const AVDictionaryEntry* e = nullptr;
  int failed = av_dict_copy(&c->platform_opts, given, 0) < 0 ? 1 : 0;
  AVDictionary** out = &c->mapped_opts;
  // A key whose memory could not be had would leave the option out: it is
  // counted, and the open fails rather than go on without it.
  auto put = [&failed](AVDictionary** d, const char* k, const std::string& v) {
    if (av_dict_set(d, k, v.c_str(), 0) < 0) ++failed;
  };
  std::string params;  // x265-params / svtav1-params
  auto param = [&](const std::string& kv) { params += (params.empty() ? "" : ":") + kv; };

  while ((e = av_dict_get(given, "", e, AV_DICT_IGNORE_SUFFIX))) {
    std::string k = e->key;
    if (k == "rc" || k == "rc_val" || k == "preset" || k == "rc-lookahead" || k == "profile") continue;
    put(out, e->key, e->value);
  }
  const int64_t rc = int_of(av_dict_get(given, "rc", nullptr, 0), 0);
  const int64_t rc_val = int_of(av_dict_get(given, "rc_val", nullptr, 0), 0);
  const AVDictionaryEntry* preset = av_dict_get(given, "preset", nullptr, 0);
  const AVDictionaryEntry* profile = av_dict_get(given, "profile", nullptr, 0);
  const int64_t lookahead = int_of(av_dict_get(given, "rc-lookahead", nullptr, 0), -1);

  if (f.own_params) param(f.own_params);

  if (rc == 1 && avctx->bit_rate > 0) {
    // Constant bit rate: the encoder's own mode where it has one (SVT-AV1
    // refuses a cap that is not above the rate), else the rate is also the cap.
    if (f.cbr_params) {
      param(f.cbr_params);
    } else {
      avctx->rc_max_rate = avctx->bit_rate;
      avctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(avctx->bit_rate, INT32_MAX));
      put(out, "maxrate", std::to_string(avctx->rc_max_rate));
      put(out, "bufsize", std::to_string(avctx->rc_buffer_size));
    }
  } else if (rc == 2 && avctx->bit_rate > 0) {
    if (f.vbr_params) param(f.vbr_params);
  } else if (rc == 3) {
    put(out, "crf", std::to_string(std::clamp<int64_t>(rc_val, f.crf_min, f.crf_max)));
    avctx->bit_rate = 0;
  }
  if (avctx->bit_rate > 0) put(out, "b", std::to_string(avctx->bit_rate));
  if (preset && preset->value[0]) {
    int number = 0;
    put(out, "preset", avshared::preset_number(f, preset->value, &number) ? std::to_string(number) : preset->value);
  }
  if (lookahead > 0 && f.lookahead_key) {
    if (f.lookahead_in_params)
      param(std::string(f.lookahead_key) + "=" + std::to_string(lookahead));
    else
      put(out, f.lookahead_key, std::to_string(lookahead));
  }
  if (profile && profile->value[0]) {
    if (f.numbered_profiles) {
      std::string p = profile->value;
      avctx->profile = p == "high"           ? FF_PROFILE_AV1_HIGH
                       : p == "professional" ? FF_PROFILE_AV1_PROFESSIONAL
                                             : FF_PROFILE_AV1_MAIN;
      put(out, "profile", std::to_string(avctx->profile));
    } else {
      put(out, "profile", profile->value);
    }
  }
  if (!params.empty() && f.params_key) put(out, f.params_key, params);
  return failed ? AVERROR(ENOMEM) : 0;
}

// The encoder's own format for input pictures of `in`.
AVPixelFormat encoder_format(const AVCodec* codec, AVPixelFormat in) {
  if (!codec->pix_fmts || contains(codec->pix_fmts, in)) return in;
  if (contains(codec->pix_fmts, AV_PIX_FMT_YUV420P)) return AV_PIX_FMT_YUV420P;
  return codec->pix_fmts[0];
}

// avcodec_open2 for an encoder, guarded; one that starts threads of its own
// opens only with room for them, waited for while it works
// (avshared::open_encoder), else ENOMEM.
int open_software_encoder(AVCodecContext* avctx, Ctx* c, AVDictionary** pass) {
  int ret = AVERROR(ENOMEM);
  if (avshared::open_encoder(avctx, c->codec->codec, pass, ret) == avshared::OpenOutcome::LeftBehind)
    c->left_behind = true;  // the open keeps the context and the options
  if (ret == 0) ret = c->check.open(avctx);
  return ret;
}

int open_encoder(AVCodecContext* avctx, Ctx* c, AVDictionary** options) {
  AVPixelFormat in = avctx->pix_fmt;
  if (in == AVP_PIX_FMT_ODUNA) {
    c->card = frames_card(avctx->hw_frames_ctx);
    if (c->card < 0) return AVERROR(EINVAL);  // device frames need the frames' context
    in = AVP_SURFACE_SW_FORMAT;
  } else if (in == AV_PIX_FMT_NONE || !av_pix_fmt_desc_get(in) || is_hw_format(in)) {
    return AVERROR(EINVAL);
  }
  if (avctx->hw_device_ctx && avp_hwdevice_card(avctx->hw_device_ctx) >= 0) {
    if (c->card < 0) c->card = avp_hwdevice_card(avctx->hw_device_ctx);
    av_buffer_unref(&c->device);
    c->device = avctx->hw_device_ctx;
    avctx->hw_device_ctx = nullptr;
  }
  av_buffer_unref(&c->frames);
  c->frames = avctx->hw_frames_ctx;
  avctx->hw_frames_ctx = nullptr;

  // SVT-AV1 prints its whole configuration unless told to report errors only.
  const avshared::EncoderFacts* facts = avshared::encoder_facts(c->codec->codec);
  if (facts && facts->quiet_env) setenv(facts->quiet_env, facts->quiet_env_value, 0);
  avctx->pix_fmt = encoder_format(c->codec->codec, in);
  avctx->thread_count = 1;
  // The platform encoders run at 25 pictures per second when given no rate.
  if (avctx->time_base.num <= 0 || avctx->time_base.den <= 0) avctx->time_base = AVRational{1, 25};
  if (avctx->framerate.num <= 0 || avctx->framerate.den <= 0) avctx->framerate = av_inv_q(avctx->time_base);
  av_dict_free(&c->platform_opts);
  av_dict_free(&c->mapped_opts);
  AVDictionary* pass = nullptr;
  if (map_encoder_options(avctx, c, options ? *options : nullptr) < 0 || av_dict_copy(&pass, c->mapped_opts, 0) < 0) {
    av_dict_free(&pass);
    return AVERROR(ENOMEM);
  }
  int ret = open_software_encoder(avctx, c, &pass);
  if (options) {
    // Hand back what nobody took: keys the software codec left that were not
    // the platform's. A list that cannot be made whole leaves the caller's as
    // it was and fails the open.
    AVDictionary* left = nullptr;
    const AVDictionaryEntry* e = nullptr;
    bool whole = true;
    while (whole && (e = av_dict_get(pass, "", e, AV_DICT_IGNORE_SUFFIX)))
      if (av_dict_get(*options, e->key, nullptr, 0)) whole = av_dict_set(&left, e->key, e->value, 0) >= 0;
    if (whole) {
      av_dict_free(options);
      *options = left;
    } else {
      av_dict_free(&left);
      if (ret >= 0) ret = AVERROR(ENOMEM);
    }
  }
  av_dict_free(&pass);
  return ret;
}

}  // namespace

void after_call(const AVCodecContext* avctx, Ctx* c, int ret) {
  switch (avshared::after_call(avctx->codec, ret)) {
    case avshared::AfterCall::kLeftAlone:
      c->left_behind = true;
      [[fallthrough]];
    case avshared::AfterCall::kNotCalledAgain:
      c->failed = true;
      break;
    case avshared::AfterCall::kCallAgain:
      break;
  }
}

bool is_platform_codec(const std::string& name) {
  for (const auto& p : kPlatformCodecs)
    if (name == p.name) return true;
  return false;
}

}  // namespace avp

using namespace avp;

const AvpCodec* avp_find_decoder_by_name(const char* name) {
  return guarded_ptr([&] { return find_codec(name, true); });
}
const AvpCodec* avp_find_encoder_by_name(const char* name) {
  return guarded_ptr([&] { return find_codec(name, false); });
}

const AvpCodecHWConfig* avp_codec_get_hw_config(const AvpCodec* codec, int index) {
  if (!codec || !codec->platform || index != 0) return nullptr;
  return codec->is_decoder ? &kDeviceConfig : &kEncoderConfig;
}

AVCodecContext* avp_codec_alloc_context3(const AvpCodec* codec) {
  AVCodecContext* avctx = avcodec_alloc_context3(codec ? codec->codec : nullptr);
  // A context the layer cannot keep its record of is no context.
  if (avctx && codec && !guarded_ptr([&] { return register_ctx(avctx, codec); })) avcodec_free_context(&avctx);
  return avctx;
}

void avp_codec_free_context(AVCodecContext** avctx) {
  if (!avctx || !*avctx) return;
  Ctx* open = find_ctx(*avctx);
  if (open && open->left_behind) {
    // Its open still holds it: only the layer's record goes.
    std::unique_ptr<Ctx> entry = take_ctx(*avctx);
    *avctx = nullptr;
    return;
  }
  if (open && open->codec && open->codec->platform && !open->codec->is_decoder && !open->ended && !open->failed &&
      avcodec_is_open(*avctx)) {
    // SVT-AV1 waits for ever in its clean-up unless it has seen a picture and
    // the end of its input: give it both and drop what comes out.
    const avshared::EncoderFacts* facts = avshared::encoder_facts((*avctx)->codec);
    if (open->next_pts == 0 && facts && facts->close_needs_a_picture) {
      AVFrame* blank = av_frame_alloc();
      if (blank) {
        blank->format = (*avctx)->pix_fmt;
        blank->width = (*avctx)->width;
        blank->height = (*avctx)->height;
        if (av_frame_get_buffer(blank, 0) == 0) {
          const ptrdiff_t ls[4] = {blank->linesize[0], blank->linesize[1], blank->linesize[2], blank->linesize[3]};
          av_image_fill_black(blank->data, ls, static_cast<AVPixelFormat>(blank->format), AVCOL_RANGE_MPEG,
                              blank->width, blank->height);
          blank->pts = 0;
          avcodec_send_frame(*avctx, blank);
        }
        av_frame_free(&blank);
      }
    }
    AVPacket* pkt = av_packet_alloc();
    if (pkt && avcodec_send_frame(*avctx, nullptr) == 0) {
      while (avcodec_receive_packet(*avctx, pkt) == 0) av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  std::unique_ptr<Ctx> entry = take_ctx(*avctx);
  avshared::free_encoder_context(avctx);
}

int avp_codec_open2(AVCodecContext* avctx, const AvpCodec* codec, AVDictionary** options) {
  if (!avctx || !codec) return AVERROR(EINVAL);
  if (!codec->platform) return avcodec_open2(avctx, codec->codec, options);
  const int ret = guarded([&] {
    Ctx* c = register_ctx(avctx, codec);
    if (c->left_behind) return AVERROR(ENOMEM);  // an earlier open still holds the context
    if (fault_open(codec->name)) return AVERROR_EXTERNAL;
    if (!codec->codec) return codec->is_decoder ? AVERROR_DECODER_NOT_FOUND : AVERROR_ENCODER_NOT_FOUND;
    return codec->is_decoder ? open_decoder(avctx, c, options) : open_encoder(avctx, c, options);
  });
  trace_call("open", codec->name, ret);
  return ret;
}

const char* avp_codec_name(const AVCodecContext* avctx) {
  if (!avctx) return "";
  if (Ctx* c = find_ctx(avctx); c && c->codec) return c->codec->name;
  return avctx->codec ? avctx->codec->name : "";
}

int avp_codec_failed(const AVCodecContext* avctx) {
  const Ctx* c = avctx ? find_ctx(avctx) : nullptr;
  return c && (c->failed || c->left_behind) ? 1 : 0;
}

int avp_codec_opt_set_int(AVCodecContext* avctx, const char* name, int64_t value) {
  if (!avctx || !name) return AVERROR(EINVAL);
  Ctx* c = find_ctx(avctx);
  if (!c || !c->codec || !c->codec->platform) return av_opt_set_int(avctx->priv_data, name, value, 0);
  // "dpb-inc" asks the platform decoder for more picture buffers: more device
  // surfaces (kSurfaces per step) when it opens.
  if (!c->codec->is_decoder || std::strcmp(name, "dpb-inc") != 0) return AVERROR_OPTION_NOT_FOUND;
  return av_dict_set_int(&c->platform_opts, name, value, 0) < 0 ? AVERROR(ENOMEM) : 0;
}

const AVDictionary* avp_codec_platform_options(const AVCodecContext* avctx) {
  Ctx* c = find_ctx(avctx);
  return c ? c->platform_opts : nullptr;
}

const AVDictionary* avp_codec_mapped_options(const AVCodecContext* avctx) {
  Ctx* c = find_ctx(avctx);
  return c ? c->mapped_opts : nullptr;
}

int avp_codec_send_frame(AVCodecContext* avctx, const AVFrame* frame) {
  return guarded([&] {
    Ctx* c = find_ctx(avctx);
    if (!c || !c->codec->platform) return avcodec_send_frame(avctx, frame);
    // Its open never returned, or a call failed for memory: not called again.
    if (c->left_behind || c->failed) return AVERROR(ENOMEM);
    int ret = fault_send(++c->sends);
    if (ret == 0 && !frame) {
      ret = avcodec_send_frame(avctx, nullptr);
      if (ret == 0) c->ended = true;
      after_call(avctx, c, ret);
    }
    if (ret == 0 && frame) {
      if (frame->width != avctx->width || frame->height != avctx->height) {
        ret = AVERROR(EINVAL);  // the encoder does not scale
      } else {
        AVFrame* in = av_frame_alloc();
        if (!in) return AVERROR(ENOMEM);
        // A picture already in the encoder's format and laid out as FFmpeg's
        // own is handed over by reference: the software encoder copies it
        // into its own pictures when it encodes.
        ret = host_view(frame, in);
        if (ret == 0 && (in->format != avctx->pix_fmt || !ffmpeg_layout(in))) {
          av_frame_unref(in);
          ret = c->packer.pack(frame, avctx->pix_fmt, PictureLayout::kFFmpeg, in);
        }
        if (ret == 0) {
          // The platform encoders number their pictures themselves.
          in->pts = c->next_pts;
          in->pict_type = AV_PICTURE_TYPE_NONE;
          ret = avcodec_send_frame(avctx, in);
          if (ret == 0) c->next_pts++;
          after_call(avctx, c, ret);
        }
        av_frame_free(&in);
      }
    }
    if (ret < 0 || !frame) trace_call("send_frame", c->codec->name, ret);
    return ret;
  });
}

int avp_codec_receive_packet(AVCodecContext* avctx, AVPacket* pkt) {
  Ctx* c = find_ctx(avctx);
  // Its open never returned, or a call failed for memory: not called again.
  if (c && (c->left_behind || c->failed)) return AVERROR(ENOMEM);
  const int ret = avcodec_receive_packet(avctx, pkt);
  if (c) after_call(avctx, c, ret);
  if (ret < 0 || !c) return ret;
  // A damaged packet, and every one after it, is not given out: the stream is
  // cut there.
  if (const int bad = c->check.check(pkt); bad < 0) {
    av_packet_unref(pkt);
    trace_call("receive_packet", c->codec->name, bad);
    return bad;
  }
  return 0;
}
