// A stand-in for a codec context in the log watch's tests: what FFmpeg's
// logging needs of one (its class first), nothing else.
#pragma once

extern "C" {
#include <libavutil/log.h>
#include <libavutil/version.h>
}

namespace avshared_test {

inline const AVClass* fake_class() {
  static const AVClass c = [] {
    AVClass k{};
    k.class_name = "watched";
    k.item_name = av_default_item_name;
    k.version = LIBAVUTIL_VERSION_INT;
    return k;
  }();
  return &c;
}

struct FakeContext {
  const AVClass* cls = fake_class();
};

}  // namespace avshared_test
