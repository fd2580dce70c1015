// The damage a stream's syntax shows, on the decoder's pictures and its log.
#include "avshared/stream_damage.h"

extern "C" {
#include <libavutil/log.h>
}

namespace avshared {

// A gap is logged once, on the packet where the damage begins, since gap() is set only then; the
// packets after it that still miss their reference are marked on `logged` instead.
void StreamDamage::packet(void* avctx, const OwedPictures& rule, PictureErrors& logged) noexcept {
  if (rule.gap())
    av_log(avctx, AV_LOG_ERROR,
           "a reference picture is missing (a frame_num gap, which the stream's SPS does not allow): the pictures "
           "up to the next IDR picture or recovery point are damaged\n");
  else if (rule.missing_reference())
    logged.mark();
  // Each kind of unchecked hash is warned of once: with CRC already said, a later packet with both
  // CRC and checksum hashes leaves only kHashChecksum here.
  const unsigned unchecked = rule.picture_hashes() & (kHashCrc | kHashChecksum) & ~hashes_said_;
  if (unchecked) {
    hashes_said_ |= unchecked;
    av_log(avctx, AV_LOG_WARNING, "the stream's %s picture hashes are not checked (only MD5 ones are)\n",
           unchecked == kHashCrc        ? "CRC"
           : unchecked == kHashChecksum ? "checksum"
                                        : "CRC and checksum");
  }
}

}  // namespace avshared
