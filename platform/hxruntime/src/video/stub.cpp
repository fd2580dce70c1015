// Placeholder engine: every call is gated and reports that the engine is not there yet.
#include "engine_port.h"
#include "hx/hx_jpeg.h"
#include "hx/hx_video.h"

extern "C" {

hxError_t hxVpudOpen(hxVPUInst* inst) {
  if (hxError_t e = hxrt::port::gate("hxVpudOpen")) return hxrt::port::fail(e);
  // A non-null handle pointer is cleared, so a caller that ignores the error holds no stale
  // handle; this happens only after the gate has passed, and a null pointer still gets
  // hxErrorNotSupported rather than an invalid-value code.
  if (inst) *inst = nullptr;
  return hxrt::port::fail(hxErrorNotSupported);
}

// The close, control and frame calls look at none of their arguments: any handle, even null, gets
// either the gate's code or hxErrorNotSupported.
hxError_t hxVpudClose(hxVPUInst) {
  if (hxError_t e = hxrt::port::gate("hxVpudClose")) return hxrt::port::fail(e);
  return hxrt::port::fail(hxErrorNotSupported);
}

hxError_t hxVpudCtrl(hxVPUInst, hxVPUControlType, void*) {
  if (hxError_t e = hxrt::port::gate("hxVpudCtrl")) return hxrt::port::fail(e);
  return hxrt::port::fail(hxErrorNotSupported);
}

hxError_t hxVpudPutFrame(hxVPUInst, hxVpuFrameInfo*, hxVpuUserData*) {
  if (hxError_t e = hxrt::port::gate("hxVpudPutFrame")) return hxrt::port::fail(e);
  return hxrt::port::fail(hxErrorNotSupported);
}

hxError_t hxVpudGetFrame(hxVPUInst, hxVpuFrameInfo*, void*) {
  if (hxError_t e = hxrt::port::gate("hxVpudGetFrame")) return hxrt::port::fail(e);
  return hxrt::port::fail(hxErrorNotSupported);
}

// The encoder calls match the decoder's one for one, each gated under its own name so a fault set
// names one of them alone.
hxError_t hxVpueOpen(hxVPUInst* inst) {
  if (hxError_t e = hxrt::port::gate("hxVpueOpen")) return hxrt::port::fail(e);
  if (inst) *inst = nullptr;
  return hxrt::port::fail(hxErrorNotSupported);
}

hxError_t hxVpueClose(hxVPUInst) {
  if (hxError_t e = hxrt::port::gate("hxVpueClose")) return hxrt::port::fail(e);
  return hxrt::port::fail(hxErrorNotSupported);
}

hxError_t hxVpueCtrl(hxVPUInst, hxVPUControlType, void*) {
  if (hxError_t e = hxrt::port::gate("hxVpueCtrl")) return hxrt::port::fail(e);
  return hxrt::port::fail(hxErrorNotSupported);
}

hxError_t hxVpuePutFrame(hxVPUInst, hxVpuFrameInfo*, hxVpuUserData*) {
  if (hxError_t e = hxrt::port::gate("hxVpuePutFrame")) return hxrt::port::fail(e);
  return hxrt::port::fail(hxErrorNotSupported);
}

hxError_t hxVpueGetFrame(hxVPUInst, hxVpuFrameInfo*, void*) {
  if (hxError_t e = hxrt::port::gate("hxVpueGetFrame")) return hxrt::port::fail(e);
  return hxrt::port::fail(hxErrorNotSupported);
}

}  // extern "C"
