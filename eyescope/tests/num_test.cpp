/*
 * Checks Num directly, with no port: its text form for floats, arithmetic across ints and floats,
 * and the error kinds and exact messages of its failures.
 */
#include <gtest/gtest.h>

#include "eyescope/num.hpp"

using eyescope::ErrorKind;
using eyescope::Num;
using eyescope::ScopeError;

// Integral floats keep ".0" and negative zero keeps its sign. Exponent form starts at 1e16 and at
// 1e-05 with a signed two-digit exponent, while a 15-digit integral value stays in fixed form.
TEST(Num, FloatReprMatchesInterpreter) {
  EXPECT_EQ(eyescope::float_repr(0.0), "0.0");
  EXPECT_EQ(eyescope::float_repr(-3.0), "-3.0");
  EXPECT_EQ(eyescope::float_repr(-1024.5), "-1024.5");
  EXPECT_EQ(eyescope::float_repr(1e16), "1e+16");
  EXPECT_EQ(eyescope::float_repr(123456789012345.0), "123456789012345.0");
  EXPECT_EQ(eyescope::float_repr(1e-5), "1e-05");
  EXPECT_EQ(eyescope::float_repr(0.0001), "0.0001");
  EXPECT_EQ(eyescope::float_repr(0.1), "0.1");
  EXPECT_EQ(eyescope::float_repr(-0.0), "-0.0");
}

// An int times a float gives a float, so 1024 − 2048·0.5 prints "0.0" while the all-int form
// prints "-1024". mod takes the divisor's sign (−5 mod 80 = 75), floor returns an int (−7.5 gives
// −8), and eq and lt compare across kinds.
TEST(Num, ArithmeticKeepsIntsAndPromotesFloats) {
  EXPECT_EQ((Num::of(1024) - Num::of(2048) * Num::of_float(0.5)).str(), "0.0");
  EXPECT_EQ((Num::of(1024) - Num::of(2048) * Num::of(1)).str(), "-1024");
  EXPECT_EQ(Num::of(7).truediv(Num::of(2)).str(), "3.5");
  EXPECT_EQ(Num::of(-5).mod(Num::of(80)).str(), "75");
  EXPECT_EQ(Num::of_float(-7.5).floor().str(), "-8");
  EXPECT_TRUE(Num::of(3).eq(Num::of_float(3.0)));
  EXPECT_TRUE(Num::of(0).eq(Num::of_float(-0.0)));
  EXPECT_TRUE(Num::of(2).lt(Num::of_float(2.5)));
  EXPECT_FALSE(Num::of(3).lt(Num::of_float(2.5)));
}

TEST(Num, FailuresCarryTheInterpreterKinds) {
  try {
    (void)Num::of(1).truediv(Num::of(0));
    FAIL();
  } catch (const ScopeError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ZeroDivision);
    EXPECT_STREQ(e.what(), "division by zero");
  }
  try {
    (void)Num::of(-5).mod(Num::of(0));
    FAIL();
  } catch (const ScopeError& e) {
    EXPECT_STREQ(e.what(), "integer modulo by zero");
  }
  try {
    (void)Num::of_float(2.0).as_int();
    FAIL();
  } catch (const ScopeError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Type);
    EXPECT_STREQ(e.what(), "'float' object cannot be interpreted as an integer");
  }
  // Arithmetic with a non-number and int64 overflow both throw instead of producing a value.
  EXPECT_THROW((void)(Num::of(1) - Num::other("str", "x")), ScopeError);
  EXPECT_THROW((void)(Num::of(INT64_MAX) + Num::of(1)), ScopeError);
}
