// The names of the calls the stand-in libraries gate, as HX_FAULTS items may
// name them. Each library registers its own names when it is loaded (a
// namespace-scope `GatedCalls` object); the fault plan is checked against
// every name registered in the process when it is parsed, which each library
// does at its first call, after all libraries of the program are loaded.
//
// The names live in one small shared library (libhxcallnames.so) so that the
// libraries that each carry a copy of the parsers see one list.
//
// A library writes its names once, in a constexpr array: it registers that
// array, and its gates name their call as a `ListedCall` of it, so a gate
// cannot name a call the library does not register.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#define HXCFG_CALLNAMES_API __attribute__((visibility("default")))

namespace hxcfg {

// Registers call names, and prefixes that take a number up to 0xffff (a
// prefix "ctrl." lets items name "ctrl.14", one control code alone).
HXCFG_CALLNAMES_API void register_gated_calls(std::span<const char* const> names,
                                              std::span<const char* const> numbered = {}) noexcept;
inline void register_gated_calls(std::initializer_list<const char*> names,
                                 std::initializer_list<const char*> numbered = {}) noexcept {
  register_gated_calls(std::span<const char* const>(names.begin(), names.size()),
                       std::span<const char* const>(numbered.begin(), numbered.size()));
}

// Never throws: a registration that runs out of memory is remembered, and a
// later known_call() that cannot find a name throws std::bad_alloc.
// True for a registered name, or a registered prefix followed by a number.
HXCFG_CALLNAMES_API bool known_call(const std::string& name);

// Registers at construction: one namespace-scope object per library.
struct GatedCalls {
  GatedCalls(std::span<const char* const> names, std::span<const char* const> numbered = {}) {
    register_gated_calls(names, numbered);
  }
  GatedCalls(std::initializer_list<const char*> names, std::initializer_list<const char*> numbered = {}) {
    register_gated_calls(names, numbered);
  }
};

// One entry of a library's list of gated calls (`List`, the constexpr array
// of names it registers), made from the call's name when the code compiles:
// a name that is not in the list does not compile.
template <const auto& List>
class ListedCall {
 public:
  // Implicit, so a gate names its call by the string literal.
  consteval ListedCall(const char* name) : name_(find(name)) {}  // NOLINT(google-explicit-constructor)
  constexpr const char* name() const { return name_; }

 private:
  static consteval const char* find(std::string_view name) {
    for (const char* listed : List)
      if (name == listed) return listed;
    throw "not a call of this library's list of gated calls";  // stops the compilation
  }
  const char* name_;
};

}  // namespace hxcfg
