// The errors logged on a decoder's context, put on its pictures.
#include "avshared/picture_errors.h"

namespace avshared {

void PictureErrors::reset() noexcept {
  watch_.reset();
  unclaimed_ = 0;
}

bool PictureErrors::picture() noexcept {
  const bool logged = unclaimed_ + watch_.take() != 0;
  unclaimed_ = 0;
  return logged;
}

void PictureErrors::dropped() noexcept {
  watch_.take();
  unclaimed_ = 0;
}

}  // namespace avshared
