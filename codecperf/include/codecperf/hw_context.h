// Hardware device contexts and the pixel formats the FFmpeg decoders
// negotiate. The platform's device type and contexts come from the platform
// FFmpeg layer (avplatform).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "avplatform/avplatform.h"

// Device-context manager: one shared context, one per (card, slot) and fresh
// ones. Used on the main thread only.
class HwFF {
 public:
  HwFF();
  HwFF(const HwFF&) = delete;
  HwFF& operator=(const HwFF&) = delete;
  virtual ~HwFF();

  AvpHWDeviceType GetHWType();
  int hw_init(AvpHWDeviceType type, const char* device);
  AVBufferRef* GetHw_device_ctx(const char* device);
  AVBufferRef* GetHw_device_ctx(const char* device, unsigned index);
  AVBufferRef* CreateHw_device_ctx(const char* device);

  std::string type_name;
  AVBufferRef* shared = nullptr;
  std::map<std::string, std::map<unsigned, AVBufferRef*>> slots;
  AvpHWDeviceType type = AVP_HWDEVICE_TYPE_NONE;

 private:
  // A new device context on `device` of the device type: null, said, when the
  // type is unknown or the context cannot be created.
  AVBufferRef* NewDeviceCtx(const char* device);
  std::vector<AVBufferRef*> fresh_;  // fresh contexts, kept to the end
};
extern HwFF g_hwdevctxmrg;

// Static facade over g_hwdevctxmrg; every call returns a new reference.
struct HWDeviceCtx {
  static AvpHWDeviceType GetHWType();
  static AVBufferRef* GetHWDeviceCtx(const char* device);
  static AVBufferRef* GetHWDeviceCtx(const char* device, unsigned index);
  static AVBufferRef* CreateWDeviceCtx(const char* device);
};

// The card number as a device string ("0", "1", ...), or "" for a negative
// number.
std::string card_string(int device);

// Which output format each decoder negotiates.
class hwPixelFormat {
 public:
  int SetVChlPixelFormate(AVCodecContext* ctx, AVPixelFormat fmt);
  bool CHeckHwFormate(const std::string& decoder_name);
  AVPixelFormat Wanted(AVCodecContext* ctx);
  void ReleseCtxPixelFormate(AVCodecContext* ctx);

 private:
  std::mutex lock_;
  std::map<std::string, AVPixelFormat> by_name_;
  std::map<AVCodecContext*, AVPixelFormat> by_ctx_;
};
extern hwPixelFormat g_PixelformateConfig;

int SetVChlPixelFormate(AVCodecContext* ctx, AVPixelFormat fmt);
AVPixelFormat get_hw_format(AVCodecContext* ctx, const AVPixelFormat* offered);
bool CHeckHwFormate(std::string decoder_name);
void ReleseCtxPixelFormate(AVCodecContext* ctx);
