// Device and error calls.
#include "runtime_internal.h"

using hxrt::fail;

extern "C" {

// ---- initialisation, devices -------------------------------------------------

hxError_t hxInit(unsigned int flags) {
  // Any non-zero flags value is refused with hxErrorInvalidValue; only zero succeeds.
  return hxrt::entry("hxInit", [&] { return fail(flags ? hxErrorInvalidValue : hxSuccess); });
}

hxError_t hxGetDeviceCount(int* count) {
  // The device count is read from the topology in force, so it changes if a later configuration
  // applies a different topology.
  return hxrt::entry("hxGetDeviceCount", [&](hxrt::Runtime& R) {
    if (!count) return fail(hxErrorInvalidValue);
    *count = R.config.topology()->devices();
    return hxSuccess;
  });
}

hxError_t hxSetDevice(int dev) {
  return hxrt::entry("hxSetDevice", [&](hxrt::Runtime& R) {
    // This sets only the calling thread's current device; current_device later checks it again
    // against whatever topology is then in force.
    if (dev < 0 || dev >= R.config.topology()->devices()) return fail(hxErrorInvalidDevice);
    hxrt::t_device = dev;
    return hxSuccess;
  });
}

hxError_t hxGetDevice(int* dev) {
  // No range check here: the thread's stored index is reported as it stands, even if the topology
  // has since shrunk.
  return hxrt::entry("hxGetDevice", [&] {
    if (!dev) return fail(hxErrorInvalidValue);
    *dev = hxrt::t_device;
    return hxSuccess;
  });
}

hxError_t hxGetSubDeviceCount(int dev, int* dies) {
  return hxrt::entry("hxGetSubDeviceCount", [&](hxrt::Runtime& R) {
    // One snapshot of the topology serves both the range check and the die count, so a topology
    // applied meanwhile by another thread cannot mix the two.
    auto t = R.config.topology();
    if (!dies) return fail(hxErrorInvalidValue);
    if (dev < 0 || dev >= t->devices()) return fail(hxErrorInvalidDevice);
    *dies = t->dies;
    return hxSuccess;
  });
}

hxError_t hxSetSubDevice(int dev, int die, int dies) {
  return hxrt::entry("hxSetSubDevice", [&](hxrt::Runtime& R) {
    auto t = R.config.topology();
    if (dev < 0 || dev >= t->devices()) return fail(hxErrorInvalidDevice);
    if (dies != t->dies) return fail(hxErrorInvalidValue);
    if (die < -1 || die >= t->dies) return fail(hxErrorInvalidDevice);
    // The flat index is card times dies plus die, and die -1 picks die 0. For example, with 2 dies
    // per card and card_of(dev) equal to 1, die 1 gives device 3 and die -1 gives device 2.
    hxrt::t_device = t->card_of(dev) * t->dies + (die < 0 ? 0 : die);
    return hxSuccess;
  });
}

hxError_t hxDeviceSynchronize(void) {
  return hxrt::entry("hxDeviceSynchronize", [&](hxrt::Runtime& R) {
    int dev = 0;
    // This fails with hxErrorInvalidDevice when the thread's device lies outside the current
    // topology. The drain result's int is then taken as a runtime error code.
    if (hxError_t e = R.config.current_device(dev)) return fail(e);
    return fail(static_cast<hxError_t>(R.streams.drain_all(dev, false)));
  });
}

hxError_t hxDeviceCanAccessPeer(int* canAccess, int dev, int peer) {
  return hxrt::entry("hxDeviceCanAccessPeer", [&](hxrt::Runtime& R) {
    auto t = R.config.topology();
    if (!canAccess) return fail(hxErrorInvalidValue);
    if (dev < 0 || dev >= t->devices() || peer < 0 || peer >= t->devices()) return fail(hxErrorInvalidDevice);
    *canAccess = (dev != peer && t->pair(dev, peer).present && t->pair(dev, peer).peer) ? 1 : 0;
    return hxSuccess;
  });
}

hxError_t hxExtGetLinkTypeAndHopCount(int devA, int devB, uint32_t* linkType, uint32_t* hopCount) {
  return hxrt::entry("hxExtGetLinkTypeAndHopCount", [&](hxrt::Runtime& R) {
    auto t = R.config.topology();
    if (!linkType || !hopCount) return fail(hxErrorInvalidValue);
    if (devA < 0 || devA >= t->devices() || devB < 0 || devB >= t->devices()) return fail(hxErrorInvalidDevice);
    // A device has no link to itself, so equal indices are refused before any pair lookup.
    if (devA == devB) return fail(hxErrorInvalidValue);
    const hxcfg::PairLink& p = t->pair(devA, devB);
    // Two devices without a pair entry get a distinct code, not a zero hop count.
    if (!p.present) return fail(hxErrorNoKernelLink);
    *linkType = p.type;
    *hopCount = p.hops;
    return hxSuccess;
  });
}

// ---- errors ---------------------------------------------------------------------

hxError_t hxGetLastError(void) {
  // Reading clears the error: a second call returns hxSuccess unless another failure was stored in
  // between.
  const hxError_t e = hxrt::t_lastError;
  hxrt::t_lastError = hxSuccess;
  return e;
}

const char* hxGetErrorString(hxError_t code) {
  // The switch has no default case; hxErrorMax and any value outside the enum reach the fallback
  // string below.
  switch (code) {
    case hxSuccess:
      return "no error";
    case hxErrorInvalidValue:
      return "invalid argument";
    case hxErrorMemoryAllocation:
      return "out of memory";
    case hxErrorInitializationError:
      return "initialization error";
    case hxErrorLaunchFailure:
      return "unspecified launch failure";
    case hxErrorInvalidConfiguration:
      return "invalid configuration argument";
    case hxErrorInvalidDevice:
      return "invalid device ordinal";
    case hxErrorInvalidResourceHandle:
      return "invalid resource handle";
    case hxErrorNotReady:
      return "device not ready";
    case hxErrorInvalidImage:
      return "device kernel image is invalid";
    case hxErrorNotFound:
      return "named symbol not found";
    case hxErrorInvalidDeviceFunction:
      return "invalid device function";
    case hxErrorPeerAccessUnsupported:
      return "peer access is not supported between these two devices";
    case hxErrorInvalidMemcpyDirection:
      return "invalid copy direction";
    case hxErrorNotSupported:
      return "operation not supported";
    case hxErrorNoKernelLink:
      return "no link between the devices";
    case hxErrorUnknown:
      return "unknown error";
    case hxErrorVpuBusy:
      return "video engine busy";
    case hxErrorVpuTaskEnded:
      return "video engine task has ended";
    case hxErrorVpuNotConfigured:
      return "video engine instance not configured";
    case hxErrorVpuCodecUnsupported:
      return "codec not supported by the video engine";
    case hxErrorVpuStreamError:
      return "video engine could not process the data";
    case hxErrorVpuOutOfBounds:
      return "buffer too small for the data";
    case hxErrorNoMemory:
      return "video engine out of memory";
    case hxErrorNoHbmMemory:
      return "decoder needs an output buffer";
    case hxErrorMax:
      break;
  }
  return "unrecognized error code";
}

}  // extern "C"
