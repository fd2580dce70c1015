// The platform codecs codecmill opens, written once: each name with the
// FFmpeg codec id it serves, the runtime engine's codec type and whether it
// decodes or encodes. The container input chooses its decoder here, and the
// runtime stages take their engine's codec type from here.
#pragma once

#include <map>
#include <string>

#include "hx/hx_video.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

enum class CodecRole { kDecoder, kEncoder };

struct QvCodec {
  const char* name;
  AVCodecID codec_id;
  hxVPUCodecType type;
  CodecRole role;
};

// Every platform codec, decoders first.
inline constexpr QvCodec kQvCodecs[] = {
    {"h264_qvvid", AV_CODEC_ID_H264, hxVpuH264, CodecRole::kDecoder},
    {"hevc_qvvid", AV_CODEC_ID_HEVC, hxVpuHevc, CodecRole::kDecoder},
    {"av1_qvvid", AV_CODEC_ID_AV1, hxVpuAv1, CodecRole::kDecoder},
    {"avs2_qvvid", AV_CODEC_ID_AVS2, hxVpuAvs2, CodecRole::kDecoder},
    {"h264_qvenc", AV_CODEC_ID_H264, hxVpuH264, CodecRole::kEncoder},
    {"hevc_qvenc", AV_CODEC_ID_HEVC, hxVpuHevc, CodecRole::kEncoder},
    {"av1_qvenc", AV_CODEC_ID_AV1, hxVpuAv1, CodecRole::kEncoder},
};

// Views of kQvCodecs, each read by one stage:
// the container input: an FFmpeg codec id to its decoder's name;
extern const std::map<AVCodecID, std::string> qvstreamname;
// the runtime decoder: a decoder name to the engine's codec type;
extern const std::map<std::string, hxVPUCodecType> hxcodectype_map;
// the runtime encoder: an encoder name (-c:v) to the engine's codec type.
extern const std::map<std::string, hxVPUCodecType> qvencodenametype;
