// The rule of the runtime stages for a call the engine refuses: the refusal
// is named once, the call is asked again, and after kEndAttempts refusals in
// a row the stage ends with its line.
#pragma once

// Refusals in a row after which the engine is taken to refuse for good.
constexpr int kEndAttempts = 100;

// Counts the refusals in a row of one call of one stage. Not locked: each
// count is kept by one thread, or under its stage's lock.
class RefusalCount {
 public:
  // `who` begins the stage's lines ("decoder_000: ", or ""); `stage` names
  // what ends ("decoder", "encoder", "input").
  RefusalCount(const char* stage, const char* who = "");

  // One more refusal of `call` with `code`. The first of a row is said
  // ("ERROR: <who><call> error code <code>; asked again") unless `say_first`
  // is false; the kEndAttempts-th is said ("ERROR: <who><call> refused<what>
  // <n> times in a row (<code>); the <stage> ends") and answers true: the
  // caller ends its stage. `what` names the thing refused (" a packet"), or
  // is empty.
  bool Refused(const char* call, int code, const char* what = "", bool say_first = true);
  // The call was taken: the next refusal starts a new row.
  void Taken() { in_a_row_ = 0; }
  int in_a_row() const { return in_a_row_; }

 private:
  const char* stage_;
  char who_[32];
  int in_a_row_ = 0;
};
