// Rings and buffers for the queue, packet and copy tests.
#pragma once

#include "rings.h"
#include "sim_fixture.h"

namespace sdmatest {

using simhost::make_ring;

class RingTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    start_and_init();
  }
};

}  // namespace sdmatest
