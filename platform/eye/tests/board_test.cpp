/*
 * Tests each Board feature on a fresh board over the built-in map: reset values, masking by access
 * kind, tracing, fault injection, strict mode, no-read-back mode and behaviour hooks. The last
 * test plugs in a small model that sets a word on reset, increments a word on each read and clears
 * a bit on a particular write.
 */
#include <gtest/gtest.h>

#include "eyeboard/board.hpp"

using eyeboard::Access;
using eyeboard::Board;
using eyeboard::BoardFault;

TEST(Board, StartsFromResetValues) {
  Board b;
  EXPECT_EQ(b.peek(0x1100), 0x0040);  // LANE0 RX_STAT_LD_VAL_1
  EXPECT_EQ(b.peek(0x1300), 0x0040);  // lane 1
  EXPECT_EQ(b.peek(0x509d), 0x2000);  // LANEX RX_DPLL_FREQ
  EXPECT_EQ(b.peek(0x1101), 0xffff);
  EXPECT_EQ(b.peek(0x10), 0);
  EXPECT_TRUE(b.known(0x1100));
  EXPECT_FALSE(b.known(0x10));
}

TEST(Board, ReadOnlyBitsIgnoreWrites) {
  Board b;
  b.writereg(0x1106, 0xffff);  // read-only counter
  EXPECT_EQ(b.readreg(0x1106), 0);
  b.writereg(0x1110, 0xffff);  // RESERVED_15_6 read-only
  EXPECT_EQ(b.readreg(0x1110), 0x003f);
  b.writereg(0x103c, 0xffff);  // read-only register
  EXPECT_EQ(b.readreg(0x103c), 0);
  b.writereg(0x10, 0xabcd);  // outside the map: plain word
  EXPECT_EQ(b.readreg(0x10), 0xabcd);
  b.poke(0x1106, 0x8001);  // set-up bypasses access kinds
  EXPECT_EQ(b.readreg(0x1106), 0x8001);
}

TEST(Board, TraceRecordsDriverAccesses) {
  Board b;
  b.writereg(0x1100, 0x8040);
  EXPECT_EQ(b.readreg(0x1100), 0x8040);
  b.peek(0x1100);
  std::vector<Access> want{{'W', 0x1100, 0x8040}, {'R', 0x1100, 0x8040}};
  EXPECT_EQ(b.trace(), want);
  // peek is neither counted nor traced, so only the two driver accesses count.
  EXPECT_EQ(b.access_count(), 2u);
  b.set_tracing(false);
  b.readreg(0x1100);
  EXPECT_EQ(b.trace().size(), 2u);
  b.clear_trace();
  EXPECT_TRUE(b.trace().empty());
}

TEST(Board, FaultInjection) {
  Board b;
  b.fail_on_access(2, "second access fails");
  b.readreg(0x1100);
  EXPECT_THROW(
      {
        try {
          b.readreg(0x1100);
        } catch (const BoardFault& e) {
          EXPECT_STREQ(e.what(), "second access fails");
          throw;
        }
      },
      BoardFault);
  // The nth fault cleared itself when it fired, so this read passes.
  b.readreg(0x1100);  // fires once
  b.fail_on_address(0x1101, "W", "no writes here");
  EXPECT_NO_THROW(b.readreg(0x1101));
  EXPECT_THROW(b.writereg(0x1101, 1), BoardFault);
  // check_faults throws before write_masked runs.
  EXPECT_EQ(b.peek(0x1101), 0xffff);  // failed write changed nothing
  b.clear_faults();
  EXPECT_NO_THROW(b.writereg(0x1101, 1));
  EXPECT_THROW(b.fail_on_address(1, "X", "m"), std::invalid_argument);
}

TEST(Board, StrictRejectsUnknownAddresses) {
  Board b(nullptr, true);
  EXPECT_THROW(b.readreg(0x10), BoardFault);
  EXPECT_NO_THROW(b.readreg(0x1100));
}

TEST(Board, NoReadBack) {
  Board b;
  b.set_no_readback(true);
  b.set_readback_value(0x5a5a);
  b.writereg(0x1100, 0x1234);
  EXPECT_EQ(b.readreg(0x1100), 0x5a5a);
  // Writes still reach the words in no-read-back mode; peek shows them.
  EXPECT_EQ(b.peek(0x1100), 0x1234);
}

namespace {
// The hooks use only the Words they receive, never the Board.
struct Counter : eyeboard::Behaviour {
  int resets = 0, writes = 0;
  void on_reset(eyeboard::Words& w) override {
    ++resets;
    w.set(0x1106, 0x8000);
  }
  void on_read(eyeboard::Words& w, std::uint32_t a, std::uint16_t& v) override {
    if (a == 0x1109) {
      // The stored word is incremented and then returned, so successive reads give 1, then 2.
      w.set(a, static_cast<std::uint16_t>(w.get(a) + 1));
      v = w.get(a);
    }
  }
  void on_write(eyeboard::Words& w, std::uint32_t a, std::uint16_t data, std::uint16_t stored) override {
    ++writes;
    // The stored word at 0x1100 is 0x8040 here, so 0x1106 becomes 0x8040 & 0x7fff = 0x0040.
    if (a == 0x1100 && (data & 0x8000)) w.set(0x1106, static_cast<std::uint16_t>(stored & 0x7fff));
  }
};
}  // namespace

TEST(Board, BehaviourHooks) {
  auto model = std::make_shared<Counter>();
  Board b(model);
  EXPECT_EQ(model->resets, 1);
  EXPECT_EQ(b.readreg(0x1106), 0x8000);
  EXPECT_EQ(b.readreg(0x1109), 1);
  EXPECT_EQ(b.readreg(0x1109), 2);
  b.writereg(0x1100, 0x8040);
  EXPECT_EQ(model->writes, 1);
  EXPECT_EQ(b.readreg(0x1106), 0x0040);
  b.reset();
  EXPECT_EQ(model->resets, 2);
  // reset discards the model's increments; on_reset runs again and sets 0x1106 once more.
  EXPECT_EQ(b.peek(0x1109), 0);
  EXPECT_EQ(b.behaviour(), model.get());
}
