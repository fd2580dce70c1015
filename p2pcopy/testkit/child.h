// A program of the build started as a child of this process (a copy server,
// a client, a helper) that ends with this process: the test kit's
// testkit::Child (testkit/process.h), by the names the copy tests know.
#pragma once

#include "testkit/process.h"

namespace sdmakit {

using testkit::Child;
using testkit::environment_with;

}  // namespace sdmakit
