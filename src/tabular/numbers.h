// Numbers as the interpreter's str() writes them.
#pragma once
#include <cstdint>
#include <string>

namespace marvok::tabular {

// str(int): decimal, a leading "-" when negative.
void append_int(std::string& out, int64_t v);
// str(float): the shortest decimal that reads back as `v`, with ".0" on
// whole numbers in fixed form, in exponent form below 1e-4 and from 1e16 on
// ("1e-05", "1e+16"), and "nan", "inf", "-inf".
void append_float(std::string& out, double v);

std::string int_text(int64_t v);
std::string float_text(double v);

}  // namespace marvok::tabular
