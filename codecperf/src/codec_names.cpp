// The views of the platform codecs that the stages read.
#include "codecperf/codec_names.h"

namespace {

// Maps each decoder's codec id to its name, taken from kQvCodecs; emplace keeps the first entry
// when two decoders share an id.
std::map<AVCodecID, std::string> decoder_names_by_id() {
  std::map<AVCodecID, std::string> m;
  for (const QvCodec& c : kQvCodecs)
    if (c.role == CodecRole::kDecoder) m.emplace(c.codec_id, c.name);
  return m;
}

// Maps names to hxVPUCodecType for one role only; a repeated name keeps its first table entry.
std::map<std::string, hxVPUCodecType> types_by_name(CodecRole role) {
  std::map<std::string, hxVPUCodecType> m;
  for (const QvCodec& c : kQvCodecs)
    if (c.role == role) m.emplace(c.name, c.type);
  return m;
}

}  // namespace

// These maps are built once during static initialization, from the same table.
const std::map<AVCodecID, std::string> qvstreamname = decoder_names_by_id();
const std::map<std::string, hxVPUCodecType> hxcodectype_map = types_by_name(CodecRole::kDecoder);
const std::map<std::string, hxVPUCodecType> qvencodenametype = types_by_name(CodecRole::kEncoder);
