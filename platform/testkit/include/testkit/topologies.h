// The test topologies the runtime stand-ins' tests share (HX_TOPOLOGY files,
// in this folder's topologies/; the runtime stand-in's README gives the format).
#pragma once

#include <string>

namespace testkit {

// The path of topology file `name`, or of their folder when `name` is empty.
std::string topology(const std::string& name = "");

}  // namespace testkit
