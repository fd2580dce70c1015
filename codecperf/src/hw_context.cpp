// Device contexts per card and slot, and the decoders' format negotiation.
#include <cstdio>

#include "codecperf/hw_context.h"

// ---- device contexts ----

HwFF g_hwdevctxmrg;

HwFF::HwFF() : type_name("oduna") {}

HwFF::~HwFF() {
  // Every context the manager keeps goes with it; holders keep theirs alive.
  av_buffer_unref(&shared);
  for (auto& [dev, table] : slots)
    for (auto& [slot, ref] : table) av_buffer_unref(&ref);
  for (AVBufferRef*& ref : fresh_) av_buffer_unref(&ref);
}

// The type is found once and cached. When the lookup gives NONE, the available types are printed
// and NONE is returned, and because type stays NONE the next call looks it up again.
AvpHWDeviceType HwFF::GetHWType() {
  if (type != AVP_HWDEVICE_TYPE_NONE) return type;
  type = avp_hwdevice_find_type_by_name(type_name.c_str());
  if (type == AVP_HWDEVICE_TYPE_NONE) {
    std::printf("Device type %s is not supported.\n", type_name.c_str());
    std::printf("Available device types:");
    for (AvpHWDeviceType t = AVP_HWDEVICE_TYPE_NONE; (t = avp_hwdevice_iterate_types(t)) != AVP_HWDEVICE_TYPE_NONE;)
      std::printf(" %s", avp_hwdevice_get_type_name(t));
  }
  return type;
}

// The old shared reference is dropped before the new context is created. The result is the
// creation call's return code.
int HwFF::hw_init(AvpHWDeviceType t, const char* device) {
  av_buffer_unref(&shared);
  return avp_hwdevice_ctx_create(&shared, t, device, nullptr, 0);
}

// Returns a context carrying a single reference, owned by the caller, or null when the type is
// unknown or creation fails.
AVBufferRef* HwFF::NewDeviceCtx(const char* device) {
  AvpHWDeviceType t = GetHWType();
  if (t == AVP_HWDEVICE_TYPE_NONE) return nullptr;
  AVBufferRef* ctx = nullptr;
  if (avp_hwdevice_ctx_create(&ctx, t, device, nullptr, 0) < 0) {
    std::printf("Failed to create specified HW device.");
    return nullptr;
  }
  return ctx;
}

// The shared context is made on the first call only: later calls get that same device whatever
// device they name. Every non-null return is a new reference that the caller has to unref.
AVBufferRef* HwFF::GetHw_device_ctx(const char* device) {
  if (!shared) shared = NewDeviceCtx(device);
  return shared ? av_buffer_ref(shared) : nullptr;
}

// This always creates a new device. The manager keeps the first reference in fresh_ until it is
// destroyed, and the caller gets a second one.
AVBufferRef* HwFF::CreateHw_device_ctx(const char* device) {
  AVBufferRef* ctx = NewDeviceCtx(device);
  if (!ctx) return nullptr;
  fresh_.push_back(ctx);
  return av_buffer_ref(ctx);
}

AVBufferRef* HwFF::GetHw_device_ctx(const char* device, unsigned index) {
  // Each device name has eight slots, so index 9 and index 1 both map to slot 1 and share one
  // context.
  const unsigned slot = index & 7;
  auto dev = slots.find(device);
  if (dev != slots.end()) {
    auto it = dev->second.find(slot);
    if (it != dev->second.end()) return av_buffer_ref(it->second);
  }
  AVBufferRef* ctx = NewDeviceCtx(device);
  if (!ctx) return nullptr;
  // The manager owns the stored reference and releases it in its destructor; the caller gets a
  // reference of its own.
  slots[device][slot] = ctx;
  return av_buffer_ref(ctx);
}

// These HWDeviceCtx calls hand everything to the single g_hwdevctxmrg, so all callers share its
// cache of contexts.
AvpHWDeviceType HWDeviceCtx::GetHWType() { return g_hwdevctxmrg.GetHWType(); }
AVBufferRef* HWDeviceCtx::GetHWDeviceCtx(const char* device) { return g_hwdevctxmrg.GetHw_device_ctx(device); }
AVBufferRef* HWDeviceCtx::GetHWDeviceCtx(const char* device, unsigned index) {
  return g_hwdevctxmrg.GetHw_device_ctx(device, index);
}
AVBufferRef* HWDeviceCtx::CreateWDeviceCtx(const char* device) { return g_hwdevctxmrg.CreateHw_device_ctx(device); }

std::string card_string(int device) {
  // Large enough for any int; a negative card is no card.
  char buf[16];
  // For example, 3 gives "3" and -1 gives "". The longest int, "-2147483648", needs 12 bytes,
  // which fits in buf.
  if (device < 0) return "";
  std::snprintf(buf, sizeof buf, "%d", device);
  return buf;
}

// ---- pixel formats ----

hwPixelFormat g_PixelformateConfig;

int hwPixelFormat::SetVChlPixelFormate(AVCodecContext* ctx, AVPixelFormat fmt) {
  std::lock_guard<std::mutex> g(lock_);
  // A later call for the same context replaces the earlier format. The function always returns 1.
  by_ctx_[ctx] = fmt;
  return 1;
}

// Returns true when the name is already cached, or when no device type is available. Otherwise it
// caches the pix_fmt of the decoder's first config that has the device-context method and the
// current type. lock_ is not held during the search, so two threads may both search; emplace keeps
// the first result.
bool hwPixelFormat::CHeckHwFormate(const std::string& decoder_name) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (by_name_.count(decoder_name)) return true;
  }
  AvpHWDeviceType t = HWDeviceCtx::GetHWType();
  if (t == AVP_HWDEVICE_TYPE_NONE) return true;
  const AvpCodec* decoder = avp_find_decoder_by_name(decoder_name.c_str());
  for (int i = 0; decoder; ++i) {
    const AvpCodecHWConfig* config = avp_codec_get_hw_config(decoder, i);
    if (!config) break;
    if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == t) {
      std::lock_guard<std::mutex> g(lock_);
      by_name_.emplace(decoder_name, config->pix_fmt);
      return true;
    }
  }
  std::printf("Error : Decoder %s does not support device type %s.\n", decoder ? decoder->name : decoder_name.c_str(),
              avp_hwdevice_get_type_name(t));
  return false;
}

// A format set for this context wins unless it is NONE. If there is none, the format cached for
// the decoder's name is used, and failing that, NONE.
AVPixelFormat hwPixelFormat::Wanted(AVCodecContext* ctx) {
  std::string name = avp_codec_name(ctx);  // outside the lock: the layer has its own
  std::lock_guard<std::mutex> g(lock_);
  auto c = by_ctx_.find(ctx);
  if (c != by_ctx_.end() && c->second != AV_PIX_FMT_NONE) return c->second;
  auto n = by_name_.find(name);
  return n == by_name_.end() ? AV_PIX_FMT_NONE : n->second;
}

void hwPixelFormat::ReleseCtxPixelFormate(AVCodecContext* ctx) {
  std::lock_guard<std::mutex> g(lock_);
  // Erasing the entry when a context goes away keeps a later context at the same address from
  // inheriting its format.
  by_ctx_.erase(ctx);
}

int SetVChlPixelFormate(AVCodecContext* ctx, AVPixelFormat fmt) {
  return g_PixelformateConfig.SetVChlPixelFormate(ctx, fmt);
}

bool CHeckHwFormate(std::string decoder_name) { return g_PixelformateConfig.CHeckHwFormate(decoder_name); }

void ReleseCtxPixelFormate(AVCodecContext* ctx) { g_PixelformateConfig.ReleseCtxPixelFormate(ctx); }

AVPixelFormat get_hw_format(AVCodecContext* ctx, const AVPixelFormat* offered) {
  AVPixelFormat wanted = g_PixelformateConfig.Wanted(ctx);
  // The wanted format is returned only if the offered list, read up to its NONE terminator,
  // contains it; otherwise, including when nothing is wanted, an error is printed and NONE is
  // returned.
  for (const AVPixelFormat* p = offered; wanted != AV_PIX_FMT_NONE && p && *p != AV_PIX_FMT_NONE; ++p)
    if (*p == wanted) return wanted;
  std::printf("ERROR:Failed to get HW surface format.\n");
  return AV_PIX_FMT_NONE;
}
