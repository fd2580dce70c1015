// The reading of topology files, once per process. The runtime and the
// system-management library each load the file HX_TOPOLOGY names at their
// first call; both must see the same topology, also when the file gives its
// bytes only once (a pipe, "<(...)") or changes in between. The text read
// lives in one small shared library (libhxtopofile.so), as the list of gated
// calls does, so that the libraries that each carry a copy of the parser see
// one read.
#pragma once

#include <cstddef>
#include <string>

#define HXCFG_TOPOFILE_API __attribute__((visibility("default")))

namespace hxcfg {

// Largest topology file taken: far above any topology of 256 devices with
// comments, and a bound on what a device such as /dev/zero can make the
// process read.
inline constexpr size_t kTopologyFileMax = size_t(16) << 20;

// The text of the file at `path`, or false and `err` ("<path>: <reason>").
// The first read of a path in the process decides: every later read of the
// same path gives the same text, or the same refusal, without touching the
// file again. A read that runs out of memory throws std::bad_alloc and is
// tried again next time when the file is a regular one; one that consumed
// part of a pipe is refused from then on.
HXCFG_TOPOFILE_API bool read_topology_file(const std::string& path, std::string& text, std::string& err);

}  // namespace hxcfg
