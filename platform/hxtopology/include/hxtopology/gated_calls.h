// The names of the calls the stand-in libraries gate, as HX_FAULTS items may
// name them. Each library registers its own names when it is loaded (a
// namespace-scope `GatedCalls` object); the fault plan is checked against
// every name registered in the process when it is parsed, which each library
// does at its first call, after all libraries of the program are loaded.
//
// The names live in one small shared library (libhxcallnames.so) so that the
// libraries that each carry a copy of the parsers see one list.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#define HXCFG_CALLNAMES_API __attribute__((visibility("default")))

namespace hxcfg {

// Registers call names, and prefixes that take a number up to 0xffff (a
// prefix "ctrl." lets items name "ctrl.14", one control code alone).
HXCFG_CALLNAMES_API void register_gated_calls(std::initializer_list<const char*> names,
                                              std::initializer_list<const char*> numbered = {});

// True for a registered name, or a registered prefix followed by a number.
HXCFG_CALLNAMES_API bool known_call(const std::string& name);

// Registers at construction: one namespace-scope object per library.
struct GatedCalls {
  GatedCalls(std::initializer_list<const char*> names, std::initializer_list<const char*> numbered = {}) {
    register_gated_calls(names, numbered);
  }
};

}  // namespace hxcfg
