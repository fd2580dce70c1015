// The exported decoder and encoder calls (hx_video.h).
#include <string>

#include "decoder.h"
#include "encoder.h"

using namespace hxvid;

namespace {

// The fault gate of a control: the call's own name, then one name per code
// ("hxVpudCtrl.14"), so a test can fail one control alone. Either refusal
// is traced under the call's own name.
hxError_t gate_control(GatedCall call, hxVPUControlType code) {
  // A refusal under the plain name ends here, so a fault set on the call fails every control
  // before any per-code name is consulted.
  if (hxError_t e = gate(call)) return e;
  const std::string named = std::string(call.name()) + "." + std::to_string(static_cast<int>(code));
  return hxrt::port::fail(hxrt::port::gate(named.c_str(), call.name()));
}

// The lookup's result comes back through `e`, and the device is used only when `e` is hxSuccess.
int current_device(hxError_t& e) {
  int dev = 0;
  e = hxrt::port::current_device(dev);
  return dev;
}

template <class T>
hxError_t open(GatedCall call, Kind kind, hxVPUInst* inst) {
  // A gate refusal is returned as it stands, without going through done.
  if (hxError_t e = gate(call)) return e;
  // Device -1 stands for "no device known" in every done call here.
  if (!inst) return done(call, -1, hxErrorInvalidValue);
  *inst = nullptr;
  // The handle is cleared before the device lookup, so a failed open leaves the caller a null
  // handle.
  hxError_t e;
  const int dev = current_device(e);
  if (e) return done(call, -1, e);
  *inst = add_instance(std::make_shared<T>(dev));
  (void)kind;
  // The handle given out is the instance's own address (add_instance keys the table by it).
  return done(call, dev, hxSuccess);
}

hxError_t close(GatedCall call, Kind kind, hxVPUInst inst) {
  if (hxError_t e = gate(call)) return e;
  // Removal under the table's lock comes before shutdown, so a second close or any later call with
  // this handle finds nothing and gets hxErrorInvalidResourceHandle; calls that already found it
  // keep their own shared pointer.
  auto i = remove_instance(inst, kind);
  if (!i) return done(call, -1, hxErrorInvalidResourceHandle);
  i->shutdown();
  return done(call, i->device, hxSuccess);
}

// find_instance returns null unless the stored kind equals `kind`, and the result is then cast to
// T unchecked, so each caller pairs T with its matching Kind.
template <class T>
std::shared_ptr<T> find(hxVPUInst inst, Kind kind) {
  return std::static_pointer_cast<T>(find_instance(inst, kind));
}

}  // namespace

extern "C" {

hxError_t hxVpudOpen(hxVPUInst* inst) {
  return guarded("hxVpudOpen", [&] { return open<Decoder>("hxVpudOpen", Kind::Decoder, inst); });
}
hxError_t hxVpudClose(hxVPUInst inst) {
  return guarded("hxVpudClose", [&] { return close("hxVpudClose", Kind::Decoder, inst); });
}
hxError_t hxVpueOpen(hxVPUInst* inst) {
  return guarded("hxVpueOpen", [&] { return open<Encoder>("hxVpueOpen", Kind::Encoder, inst); });
}
hxError_t hxVpueClose(hxVPUInst inst) {
  return guarded("hxVpueClose", [&] { return close("hxVpueClose", Kind::Encoder, inst); });
}

// Order: the gates (call name, then per code), the handle lookup, the controls shared with the
// encoder, then the decoder's own; any other code is hxErrorInvalidValue.
hxError_t hxVpudCtrl(hxVPUInst inst, hxVPUControlType code, void* value) {
  return guarded("hxVpudCtrl", [&] {
    if (hxError_t e = gate_control("hxVpudCtrl", code)) return e;
    auto d = find<Decoder>(inst, Kind::Decoder);
    if (!d) return done("hxVpudCtrl", -1, hxErrorInvalidResourceHandle);
    hxError_t rc = hxSuccess;
    // A false return leaves the code to the switch below; otherwise `rc` already holds the shared
    // control's result.
    if (!d->common_control(code, value, rc)) {
      switch (code) {
        case hxSetDecAll:
          rc = d->configure(static_cast<const hxVPUDecParameterType*>(value));
          break;
        case hxSetPaddingWidth:
          rc = d->set_padding(value);
          break;
        default:
          rc = hxErrorInvalidValue;
          break;
      }
    }
    return done("hxVpudCtrl", d->device, rc);
  });
}

hxError_t hxVpueCtrl(hxVPUInst inst, hxVPUControlType code, void* value) {
  return guarded("hxVpueCtrl", [&] {
    if (hxError_t e = gate_control("hxVpueCtrl", code)) return e;
    auto enc = find<Encoder>(inst, Kind::Encoder);
    if (!enc) return done("hxVpueCtrl", -1, hxErrorInvalidResourceHandle);
    hxError_t rc = hxSuccess;
    if (!enc->common_control(code, value, rc)) {
      switch (code) {
        case hxSetEncAll:
          rc = enc->configure(static_cast<const hxVPUEncParamterType*>(value));
          break;
        case hxSetEncAdvancedConfig:
          rc = enc->set_advanced(value);
          break;
        case hxSetVuiParam:
          rc = enc->set_vui(value);
          break;
        case hxSetEncBitRateWindow:
          rc = enc->set_bit_rate_window(value);
          break;
        // The encoder takes a padding width with any non-null value and stores nothing from it.
        case hxSetPaddingWidth:
          rc = value ? hxSuccess : hxErrorInvalidValue;
          break;
        default:
          rc = hxErrorInvalidValue;
          break;
      }
    }
    return done("hxVpueCtrl", enc->device, rc);
  });
}

hxError_t hxVpudPutFrame(hxVPUInst inst, hxVpuFrameInfo* frame, hxVpuUserData* user) {
  return guarded("hxVpudPutFrame", [&] {
    if (hxError_t e = gate("hxVpudPutFrame")) return e;
    auto d = find<Decoder>(inst, Kind::Decoder);
    if (!d) return done("hxVpudPutFrame", -1, hxErrorInvalidResourceHandle);
    // One of the two: a packet, or an output buffer.
    if ((frame == nullptr) == (user == nullptr)) return done("hxVpudPutFrame", d->device, hxErrorInvalidValue);
    // A packet goes to the decoder's input and a user buffer to its output-buffer supply.
    return done("hxVpudPutFrame", d->device, frame ? d->put(frame) : d->hand_buffer(user));
  });
}

// The third argument is ignored, in this call as in hxVpueGetFrame.
hxError_t hxVpudGetFrame(hxVPUInst inst, hxVpuFrameInfo* frame, void*) {
  return guarded("hxVpudGetFrame", [&] {
    if (hxError_t e = gate("hxVpudGetFrame")) return e;
    auto d = find<Decoder>(inst, Kind::Decoder);
    if (!d) return done("hxVpudGetFrame", -1, hxErrorInvalidResourceHandle);
    if (!frame) return done("hxVpudGetFrame", d->device, hxErrorInvalidValue);
    return done("hxVpudGetFrame", d->device, d->get_frame(frame));
  });
}

hxError_t hxVpuePutFrame(hxVPUInst inst, hxVpuFrameInfo* frame, hxVpuUserData* reserved) {
  return guarded("hxVpuePutFrame", [&] {
    if (hxError_t e = gate("hxVpuePutFrame")) return e;
    auto enc = find<Encoder>(inst, Kind::Encoder);
    if (!enc) return done("hxVpuePutFrame", -1, hxErrorInvalidResourceHandle);
    // The user-data argument is reserved: anything but null is refused.
    if (!frame || reserved) return done("hxVpuePutFrame", enc->device, hxErrorInvalidValue);
    return done("hxVpuePutFrame", enc->device, enc->put(frame));
  });
}

hxError_t hxVpueGetFrame(hxVPUInst inst, hxVpuFrameInfo* frame, void*) {
  return guarded("hxVpueGetFrame", [&] {
    if (hxError_t e = gate("hxVpueGetFrame")) return e;
    auto enc = find<Encoder>(inst, Kind::Encoder);
    if (!enc) return done("hxVpueGetFrame", -1, hxErrorInvalidResourceHandle);
    if (!frame) return done("hxVpueGetFrame", enc->device, hxErrorInvalidValue);
    return done("hxVpueGetFrame", enc->device, enc->get_frame(frame));
  });
}

}  // extern "C"
