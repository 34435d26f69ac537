#include "tabular/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace marvok::tabular {

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest round-trip digits come from to_chars in scientific form
// ("d.ddde±XX"); they are laid out as the interpreter's repr lays out the
// digits of its own shortest conversion: fixed notation while the decimal
// point falls from 4 places before the first digit to 16 after it.
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exponent = 0;  // "e+05" -> 5, "e-07" -> -7
  std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exponent);
  int decpt = exponent + 1;  // digits before the decimal point
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    out += exponent < 0 ? "e-" : "e+";
    int e = std::abs(exponent);
    if (e < 10) out += '0';
    append_int(out, e);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (decpt >= n) {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(decpt - n), '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<size_t>(decpt));
    out += '.';
    out.append(digits + decpt, static_cast<size_t>(n - decpt));
  }
}

std::string int_text(int64_t v) {
  std::string out;
  append_int(out, v);
  return out;
}

std::string float_text(double v) {
  std::string out;
  append_float(out, v);
  return out;
}

}  // namespace marvok::tabular
