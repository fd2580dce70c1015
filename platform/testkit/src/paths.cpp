#include "testkit/preload.h"
#include "testkit/topologies.h"

namespace testkit {

std::string alloc_fault_lib() { return TESTKIT_ALLOC_FAULT_LIB; }

std::string thread_start_fault_lib() { return TESTKIT_THREAD_START_FAULT_LIB; }

std::string topology(const std::string& name) {
  return name.empty() ? std::string(TESTKIT_TOPOLOGIES) : std::string(TESTKIT_TOPOLOGIES) + "/" + name;
}

}  // namespace testkit
