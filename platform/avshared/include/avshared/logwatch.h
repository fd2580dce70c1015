// Watch: counts the errors FFmpeg logs on a codec context.
//
// Some FFmpeg decoders conceal a picture they could not decode whole (a slice
// lost for want of memory, damaged data) and return it with neither
// decode_error_flags nor AV_FRAME_FLAG_CORRUPT set; the only sign is a message
// at AV_LOG_ERROR (or worse) logged with the decoder's context. A Watch counts
// those messages for one context. The first Watch installs one process-wide
// log callback that counts and then hands every message to
// av_log_default_callback, so printing and av_log_set_level work as before.
//
// The count covers messages logged with the context itself as their class
// (the decoder opened with one codec thread: frame threads log on copies),
// and those logged on the contexts it names as its own (`Members`): an
// input's reader logs on its private context as well as on the format
// context.
#ifndef AVSHARED_LOGWATCH_H
#define AVSHARED_LOGWATCH_H

#include <cstddef>
#include <cstdint>

#define AVSHARED_API __attribute__((visibility("default")))

namespace avshared {

// The contexts `ctx` logs through besides itself, asked when a message
// comes (they may be made after the watch began): writes at most `room` of
// them to `out` and returns how many. It must not allocate, lock or log.
using Members = int (*)(const void* ctx, const void** out, int room);
// The most members a context may name.
inline constexpr int kMembers = 4;

class AVSHARED_API Watch {
 public:
  Watch() noexcept = default;  // watches nothing
  // Watches `ctx` (an AVCodecContext, an AVFormatContext) and its `members`
  // (none when null) until destroyed or reset. Takes a slot of a fixed
  // table: no allocation, here or when a message is counted. ok() is false
  // when every slot is taken. The watch must end before `ctx` goes: the
  // members are asked of it until then.
  explicit Watch(const void* ctx, Members members = nullptr) noexcept;
  Watch(Watch&& o) noexcept;
  Watch& operator=(Watch&& o) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  bool ok() const noexcept { return slot_ >= 0; }
  // Messages at AV_LOG_ERROR or worse logged on the context (or a member)
  // since the watch began.
  uint64_t count() const noexcept;
  // Those logged since the previous take() (or since the watch began).
  uint64_t take() noexcept;
  // The words of the latest of them, as FFmpeg prints them (without the
  // context's prefix or the line's end), into `out` of `size` bytes; "" when
  // none was logged (or its words are being written at that moment). Returns
  // `out`.
  const char* latest(char* out, size_t size) const noexcept;
  // Stops watching; a message being matched against the context's members
  // meanwhile is waited for.
  void reset() noexcept;

 private:
  int slot_ = -1;
  uint64_t taken_ = 0;
};

// Slots in the table: contexts watched at one time.
inline constexpr int kSlots = 1024;
// The words kept of a context's latest error (longer ones are cut).
inline constexpr size_t kWordsKept = 160;

}  // namespace avshared

#endif  // AVSHARED_LOGWATCH_H
