// Numbers as the scope's scripts see them: a value is an integer, a float, or
// something else (a string, a list...) that only carries its type name so the
// operation that trips over it can say so. Arithmetic follows the interpreter's
// rules for the operations the searches use: int op int stays int, anything with
// a float becomes float, true division always gives a float.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace eyescope {

// Failures carry the interpreter's exception kind; the binding raises them as
// that exception with the message unchanged.
enum class ErrorKind { Type, Attribute, Value, Index, ZeroDivision, UnboundLocal, Timeout, Overflow };

class ScopeError : public std::runtime_error {
 public:
  ScopeError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

class Num {
 public:
  enum class Kind { Int, Float, Other };

  Num() = default;
  static Num of(std::int64_t v) {
    Num n;
    n.kind_ = Kind::Int;
    n.i_ = v;
    return n;
  }
  static Num of_float(double v) {
    Num n;
    n.kind_ = Kind::Float;
    n.f_ = v;
    return n;
  }
  static Num other(std::string type_name, std::string text = {}) {
    Num n;
    n.kind_ = Kind::Other;
    n.type_ = std::move(type_name);
    n.text_ = std::move(text);
    return n;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  std::int64_t int_value() const noexcept { return i_; }
  double float_value() const noexcept { return kind_ == Kind::Int ? static_cast<double>(i_) : f_; }
  // Name of the interpreter type, as error messages print it.
  std::string type_name() const;

  friend Num operator+(const Num& a, const Num& b);
  friend Num operator-(const Num& a, const Num& b);
  friend Num operator*(const Num& a, const Num& b);
  Num operator-() const;
  Num truediv(const Num& b) const;  // a / b
  Num mod(const Num& b) const;      // a % b, result has the sign of b
  Num abs() const;
  Num floor() const;  // math.floor: an int for ints and floats

  bool eq(const Num& b) const;  // ==; an Other compares unequal to numbers
  bool lt(const Num& b) const;  // <; TypeError for an Other
  bool gt(const Num& b) const { return b.lt(*this); }
  bool truthy() const;

  // The value as a range bound or index: an int, else the interpreter's TypeError.
  std::int64_t as_int() const;
  // str() of the value.
  std::string str() const;

 private:
  Kind kind_ = Kind::Int;
  std::int64_t i_ = 0;
  double f_ = 0.0;
  std::string type_;
  std::string text_;
};

// str() of a float, the interpreter's shortest round-trip form ("0.0", "-3.0", "1e+16").
std::string float_repr(double v);

}  // namespace eyescope
