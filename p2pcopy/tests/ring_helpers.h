// Rings and buffers for the queue, packet and copy tests.
#pragma once

#include "sim_fixture.h"
#include "testkit.h"

namespace sdmatest {

using sdmakit::make_ring;

class RingTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    start_and_init();
  }
};

}  // namespace sdmatest
