/*
 * Num holds a register value that is an int, a float, or another kind carrying a type name and
 * text. Its operations follow a dynamic interpreter's rules and error texts, thrown as ScopeError
 * kinds. Integer arithmetic is 64-bit, and overflow raises Overflow instead of widening. A mix of
 * int and float computes in double, and float_repr prints doubles in the same shortest round-trip
 * form.
 */
#include "eyescope/num.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace eyescope {
namespace {

[[noreturn]] void type_error(const std::string& msg) { throw ScopeError(ErrorKind::Type, msg); }

[[noreturn]] void unsupported(const char* op, const Num& a, const Num& b) {
  type_error(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" + b.type_name() +
             "'");
}

std::int64_t checked(bool overflowed, std::int64_t v) {
  if (overflowed) throw ScopeError(ErrorKind::Overflow, "integer result too large for a register value");
  return v;
}

// An Other operand throws a Type error. Two ints use the overflow-checked integer op, and any
// other pair converts both to double.
template <class IntOp, class FloatOp>
Num arith(const char* op, const Num& a, const Num& b, IntOp iop, FloatOp fop) {
  if (a.kind() == Num::Kind::Other || b.kind() == Num::Kind::Other) unsupported(op, a, b);
  if (a.is_int() && b.is_int()) {
    std::int64_t r = 0;
    bool ovf = iop(a.int_value(), b.int_value(), &r);
    return Num::of(checked(ovf, r));
  }
  return Num::of_float(fop(a.float_value(), b.float_value()));
}

}  // namespace

std::string Num::type_name() const {
  switch (kind_) {
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Other:
      return type_;
  }
  return type_;
}

Num operator+(const Num& a, const Num& b) {
  return arith(
      "+", a, b, [](auto x, auto y, auto* r) { return __builtin_add_overflow(x, y, r); },
      [](double x, double y) { return x + y; });
}

Num operator-(const Num& a, const Num& b) {
  return arith(
      "-", a, b, [](auto x, auto y, auto* r) { return __builtin_sub_overflow(x, y, r); },
      [](double x, double y) { return x - y; });
}

Num operator*(const Num& a, const Num& b) {
  return arith(
      "*", a, b, [](auto x, auto y, auto* r) { return __builtin_mul_overflow(x, y, r); },
      [](double x, double y) { return x * y; });
}

Num Num::operator-() const {
  if (kind_ == Kind::Other) type_error("bad operand type for unary -: '" + type_ + "'");
  if (kind_ == Kind::Float) return of_float(-f_);
  std::int64_t r = 0;
  // Negating the int64 minimum overflows and throws.
  return of(checked(__builtin_sub_overflow(std::int64_t{0}, i_, &r), r));
}

// The result is always a float, even for two ints, so 7 / 2 gives 3.5. A zero divisor throws
// ZeroDivision before dividing.
Num Num::truediv(const Num& b) const {
  if (kind_ == Kind::Other || b.kind_ == Kind::Other) unsupported("/", *this, b);
  if (b.float_value() == 0.0) {
    throw ScopeError(ErrorKind::ZeroDivision, is_int() && b.is_int() ? "division by zero" : "float division by zero");
  }
  return of_float(float_value() / b.float_value());
}

// The result takes the divisor's sign: -7 % 3 gives 2, and 7 % -3 gives -2.
Num Num::mod(const Num& b) const {
  if (kind_ == Kind::Other || b.kind_ == Kind::Other) unsupported("%", *this, b);
  if (is_int() && b.is_int()) {
    if (b.i_ == 0) throw ScopeError(ErrorKind::ZeroDivision, "integer modulo by zero");
    // A divisor of -1 always leaves 0 and is answered early, so i_ % -1, which overflows for the
    // int64 minimum, is never evaluated.
    if (b.i_ == -1) return of(0);
    std::int64_t r = i_ % b.i_;
    if (r != 0 && ((r < 0) != (b.i_ < 0))) r += b.i_;
    return of(r);
  }
  double x = float_value(), y = b.float_value();
  if (y == 0.0) throw ScopeError(ErrorKind::ZeroDivision, "float modulo");
  double r = std::fmod(x, y);
  if (r != 0.0 && ((r < 0) != (y < 0))) r += y;
  // A zero float result takes the divisor's sign, so -6.0 % 3.0 gives 0.0 and 6.0 % -3.0 gives
  // -0.0.
  if (r == 0.0) r = std::copysign(0.0, y);
  return of_float(r);
}

Num Num::abs() const {
  if (kind_ == Kind::Other) type_error("bad operand type for abs(): '" + type_ + "'");
  if (kind_ == Kind::Float) return of_float(std::fabs(f_));
  return i_ < 0 ? -*this : *this;
}

// Returns an Int. NaN throws Value, while infinities and results outside int64 (bound 2^63) throw
// Overflow.
Num Num::floor() const {
  if (kind_ == Kind::Other) type_error("must be real number, not " + type_);
  if (kind_ == Kind::Int) return *this;
  if (std::isnan(f_)) throw ScopeError(ErrorKind::Value, "cannot convert float NaN to integer");
  if (std::isinf(f_)) throw ScopeError(ErrorKind::Overflow, "cannot convert float infinity to integer");
  double fl = std::floor(f_);
  if (fl < -9.2233720368547758e18 || fl >= 9.2233720368547758e18) {
    throw ScopeError(ErrorKind::Overflow, "integer result too large for a register value");
  }
  return of(static_cast<std::int64_t>(fl));
}

bool Num::eq(const Num& b) const {
  // An Other value is never equal to anything, itself included.
  if (kind_ == Kind::Other || b.kind_ == Kind::Other) return false;
  if (is_int() && b.is_int()) return i_ == b.i_;
  if (is_int() || b.is_int()) {
    // Exact int/float comparison, as the interpreter does it.
    const Num& in = is_int() ? *this : b;
    double fl = is_int() ? b.f_ : f_;
    // 3 equals 3.0 but not 3.5. The float is converted to int rather than the int to double, so
    // large ints are not rounded.
    if (!std::isfinite(fl) || fl != std::floor(fl)) return false;
    if (fl < -9.2233720368547758e18 || fl >= 9.2233720368547758e18) return false;
    return static_cast<std::int64_t>(fl) == in.i_;
  }
  return f_ == b.f_;
}

bool Num::lt(const Num& b) const {
  if (kind_ == Kind::Other || b.kind_ == Kind::Other) {
    type_error("'<' not supported between instances of '" + type_name() + "' and '" + b.type_name() + "'");
  }
  if (is_int() && b.is_int()) return i_ < b.i_;
  if (is_int() != b.is_int()) {
    // Compare an int with a float exactly (no rounding of large ints).
    const bool left_int = is_int();
    std::int64_t iv = left_int ? i_ : b.i_;
    double fv = left_int ? b.f_ : f_;
    if (std::isnan(fv)) return false;
    double fl = std::floor(fv);
    // Floats beyond the int64 range compare with every int by which bound they pass.
    if (fl < -9.2233720368547758e18) return !left_int;
    if (fl >= 9.2233720368547758e18) return left_int;
    auto fi = static_cast<std::int64_t>(fl);
    // 3 < 3.5 holds because the floor is 3 with a fraction. 3.5 < 3 fails because 3 < 3 fails, and
    // 2.5 < 3 holds.
    bool frac = fv != fl;
    // left_int: iv < fv ; else fv < iv
    if (left_int) return iv < fi || (iv == fi && frac);
    return fi < iv;
  }
  return f_ < b.f_;
}

// Other values are always true.
bool Num::truthy() const {
  switch (kind_) {
    case Kind::Int:
      return i_ != 0;
    case Kind::Float:
      return f_ != 0.0;
    case Kind::Other:
      return true;
  }
  return true;
}

// Only Int passes, so a float such as 3.0 throws.
std::int64_t Num::as_int() const {
  if (kind_ != Kind::Int) type_error("'" + type_name() + "' object cannot be interpreted as an integer");
  return i_;
}

std::string Num::str() const {
  switch (kind_) {
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Float:
      return float_repr(f_);
    case Kind::Other:
      return text_;
  }
  return {};
}

// to_chars without a precision gives the shortest digits that round-trip. These are regrouped as
// fixed notation for exponents -4..15 and as scientific notation otherwise.
std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-d.ddde+XX" or "de-XX".
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // 0.1 ("1e-01") gives 0.1, 100.0 ("1e+02") gives 100.0, 0.0 gives 0.0, 1234.5 gives 1234.5, 1e16
  // gives 1e+16, and 1.5e-5 gives 1.5e-05.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
      auto intlen = static_cast<size_t>(exp) + 1;
      if (digits.size() <= intlen) {
        out = digits + std::string(intlen - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, intlen) + "." + digits.substr(intlen);
      }
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return neg ? "-" + out : out;
}

}  // namespace eyescope
