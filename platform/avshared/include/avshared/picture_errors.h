// PictureErrors: which errors FFmpeg logged belong to which decoded picture.
//
// A decoder's context is watched (Watch). What the decoder logs while it
// decodes marks the next picture it gives: errors logged before a packet is
// sent and while it is taken belong to the picture that comes out next. What
// it logs during a call that fails (a packet refused, a picture that cannot
// be fetched) is said by that failure, and what it logged before its state
// was dropped belongs to no picture. Errors logged after the last picture
// fail the end of the stream.
//
// Only the decoder's own calls are watched: a parser or anything else that
// logs must be given a context of its own.
#ifndef AVSHARED_PICTURE_ERRORS_H
#define AVSHARED_PICTURE_ERRORS_H

#include <cstdint>

#include "avshared/logwatch.h"

namespace avshared {

class AVSHARED_API PictureErrors {
 public:
  PictureErrors() noexcept = default;  // watches nothing
  // Watches `ctx` (an AVCodecContext). ok() is false when no watch could be
  // had.
  explicit PictureErrors(const void* ctx) noexcept : watch_(ctx) {}

  bool ok() const noexcept { return watch_.ok(); }
  void reset() noexcept;

  // The decoder opened: what it logged so far belongs to no picture.
  void opened() noexcept { watch_.take(); }
  // Before a packet (or the end) is sent: what was logged since the last
  // picture is kept for the next one.
  void before_send() noexcept { unclaimed_ += watch_.take(); }
  // A call failed: what was logged during it is said by the failure.
  void failed() noexcept { watch_.take(); }
  // A picture came out: whether errors were logged for it.
  bool picture() noexcept;
  // The stream itself shows the packet about to be sent damaged (its
  // reference is missing): the next picture is marked, as by a logged error.
  void mark() noexcept { ++unclaimed_; }
  // The decoder's state was dropped: what it logged goes with it.
  void dropped() noexcept;
  // The end of the stream, after its last picture: whether errors were
  // logged after that picture.
  bool after_last() noexcept { return picture(); }

 private:
  Watch watch_;
  uint64_t unclaimed_ = 0;  // taken from the watch and not yet put on a picture
};

}  // namespace avshared

#endif  // AVSHARED_PICTURE_ERRORS_H
