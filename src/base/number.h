// Numbers that callers pass as bounds and limits, and the interpreter's
// comparison of an integer with them.
#pragma once
#include <cmath>
#include <cstdint>
#include <functional>

namespace marvok {

// The order asked of a comparison `k OP number`.
enum class Order { kLess, kLessEqual, kEqual, kGreater, kGreaterEqual };

// A caller's number as engine decisions read it: an integer within int64
// (or the side on which it overflows int64), a float, or a value of
// another type that only the host compares.
struct Number {
  enum Kind { kInt, kAbove, kBelow, kReal, kOther } kind = kOther;
  int64_t integer = 0;  // kInt
  double real = 0;      // kReal
  // kOther: `k OP value` as the host answers it for the int k.
  std::function<bool(int64_t k, Order op)> host;
};

// `k op n` as the interpreter compares the int k with the number n; k is
// exact as a double (|k| below 2**53).
inline bool compare(int64_t k, Order op, const Number& n) {
  int sign = 0;  // the sign of k - n
  switch (n.kind) {
    case Number::kInt:
      sign = (k > n.integer) - (k < n.integer);
      break;
    case Number::kAbove:
      sign = -1;
      break;
    case Number::kBelow:
      sign = 1;
      break;
    case Number::kReal: {
      double d = static_cast<double>(k);
      if (std::isnan(n.real)) return false;  // every order is false, as for NaN
      sign = (d > n.real) - (d < n.real);
      break;
    }
    case Number::kOther:
      return n.host(k, op);
  }
  switch (op) {
    case Order::kLess:
      return sign < 0;
    case Order::kLessEqual:
      return sign <= 0;
    case Order::kEqual:
      return sign == 0;
    case Order::kGreater:
      return sign > 0;
    case Order::kGreaterEqual:
      return sign >= 0;
  }
  return false;
}

}  // namespace marvok
