// The table of the layer's records of codec contexts, and small helpers the
// codecs' files share.
#include <map>
#include <mutex>

#include "codec_ctx.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace avp {
namespace {

// The map owns one record per FFmpeg context, and the lock guards only the map. A record's address
// does not change while it stays in the map, so callers keep the pointer until take_ctx removes
// the record.
std::mutex g_ctx_lock;
std::map<const AVCodecContext*, std::unique_ptr<Ctx>> g_ctx;

}  // namespace

Ctx* find_ctx(const AVCodecContext* c) {
  std::lock_guard<std::mutex> g(g_ctx_lock);
  auto it = g_ctx.find(c);
  return it == g_ctx.end() ? nullptr : it->second.get();
}

// The record leaves the map and passes to the caller, so its destructor frees the dictionaries,
// buffers and frame once the caller drops it.
std::unique_ptr<Ctx> take_ctx(const AVCodecContext* c) {
  std::lock_guard<std::mutex> g(g_ctx_lock);
  auto it = g_ctx.find(c);
  if (it == g_ctx.end()) return nullptr;
  std::unique_ptr<Ctx> entry = std::move(it->second);
  g_ctx.erase(it);
  return entry;
}

// The record is made on the first call and reused on later ones; a null codec keeps the codec
// already recorded.
Ctx* register_ctx(const AVCodecContext* c, const AvpCodec* codec) {
  std::lock_guard<std::mutex> g(g_ctx_lock);
  auto& slot = g_ctx[c];
  if (!slot) slot = std::make_unique<Ctx>();
  if (codec) slot->codec = codec;
  return slot.get();
}

// A null list counts as empty.
bool contains(const AVPixelFormat* list, AVPixelFormat f) {
  for (; list && *list != AV_PIX_FMT_NONE; ++list)
    if (*list == f) return true;
  return false;
}

// av_pix_fmt_desc_get gives null for values outside FFmpeg's list, such as AVP_PIX_FMT_ODUNA, so
// those give false.
bool is_hw_format(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  return d && (d->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

// Only a whole decimal string counts: "42" gives 42, while "42x" or "abc" gives dflt.
int64_t int_of(const AVDictionaryEntry* e, int64_t dflt) {
  if (!e || !e->value) return dflt;
  char* end = nullptr;
  long long v = std::strtoll(e->value, &end, 10);
  return (end == e->value || *end) ? dflt : v;
}

}  // namespace avp
