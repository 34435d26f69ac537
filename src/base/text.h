// Character classes and text forms with the host interpreter's semantics.
//
// All text is UTF-8. ASCII text is answered natively; for other text the
// answers come from the host fallback installed with set_text_fallback()
// (the binding asks the interpreter itself), so results are identical to
// the interpreter's str methods and float() for every input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marvok::text {

// What the engine cannot answer by itself for non-ASCII text.
class Fallback {
 public:
  virtual ~Fallback() = default;
  virtual bool isupper(std::string_view s) const = 0;
  virtual bool isnumeric(std::string_view s) const = 0;
  virtual bool isdigit(std::string_view s) const = 0;
  virtual bool float_accepts(std::string_view s) const = 0;
  virtual std::string repr(std::string_view s) const = 0;
  virtual std::string lower(std::string_view s) const = 0;
};

// Installed once by the embedding before any engine call; without one,
// non-ASCII questions raise RuntimeError.
void set_text_fallback(const Fallback* fallback);

bool is_ascii(std::string_view s);

// str.isupper(): at least one cased character, none lower case.
bool isupper(std::string_view s);
// str.isnumeric(): non-empty, every character numeric.
bool isnumeric(std::string_view s);
// str.isdigit(): non-empty, every character a digit.
bool isdigit(std::string_view s);
// True exactly when float(s) succeeds for the text s; for values other than
// texts the binding's I61TSJ3 operation asks float() itself
// (src/module/logic_ops.cc).
bool float_accepts(std::string_view s);
// repr(s) of a text.
std::string repr(std::string_view s);
// str(list) for a list of texts: "['a', 'b']".
std::string list_repr(const std::vector<std::string>& items);

// str.lower(): the full Unicode lower-case mapping (ASCII natively).
std::string lower(std::string_view s);

// The last piece of str.split() with no argument; empty when there is none.
std::string_view last_field(std::string_view s);

// True when the text holds a character at which str.splitlines() cuts.
bool has_line_break(std::string_view s);

// str.strip() with no argument: strips the interpreter's white space
// (Unicode-aware, decided natively for all UTF-8).
std::string_view strip(std::string_view s);

// The UTF-8 byte-order mark, which some editors put at the start of a file.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The text without a byte-order mark at its start.
inline std::string_view without_bom(std::string_view s) {
  return s.starts_with(kByteOrderMark) ? s.substr(kByteOrderMark.size()) : s;
}

// The length in bytes of the UTF-8 sequence at s[i], its code point in *cp;
// 0 when the bytes there are not UTF-8 as the interpreter's strict decoder
// judges them (no overlong forms, surrogates or values above U+10FFFF).
size_t utf8_at(std::string_view s, size_t i, uint32_t* cp);

// The offset of the first byte of `s` that is not part of UTF-8 text, or
// npos when all of it is.
size_t first_non_utf8(std::string_view s);

// The number (from 1) of the line of `text` that holds byte `offset`; a
// line ends at LF, CR LF or CR, as the interpreter's text files read.
size_t line_number(std::string_view text, size_t offset);

// str.split(sep) for a one-character separator: keeps empty pieces.
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace marvok::text
