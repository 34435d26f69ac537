/*
 * Answers the host interpreter's string questions natively for ASCII text and passes non-ASCII
 * text to a process-wide fallback installed with set_text_fallback(); without one, those calls
 * throw. Stripping, the last split field and line-break detection are decided natively for any
 * UTF-8 through a lenient decoder, while utf8_at() and first_non_utf8() apply strict validity
 * checks. Each function depends only on its input and the installed fallback.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

#include "base/error.h"

namespace marvok::text {
namespace {

// Not owned; a later call to set_text_fallback() replaces it, and nullptr restores the throwing
// behaviour.
const Fallback* g_fallback = nullptr;

const Fallback& fallback() {
  if (g_fallback == nullptr)
    throw Error(ErrorKind::kRuntime, "no host fallback for non-ASCII text");
  return *g_fallback;
}

bool ascii_space(unsigned char c) {
  // Besides tab through CR, the interpreter counts 0x1c to 0x1f as white space.
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes one UTF-8 code point at s[i]; returns its length (1 on bad bytes).
size_t decode(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  // A sequence cut short by the end of s counts as one byte, so callers always advance; for bytes
  // 0xc3 0xa9, n is 2 and v is (0x03 << 6) | 0x29 = 0xe9.
  if (i + n > s.size()) n = 1;
  uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  *cp = v;
  return n;
}

// The interpreter's white space (Py_UNICODE_ISSPACE).
bool unicode_space(uint32_t cp) {
  if (cp < 0x80) return ascii_space(static_cast<unsigned char>(cp));
  return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// digits ('_'? digits)*, as float() reads them; advances i.
bool digit_run(std::string_view s, size_t& i) {
  if (i >= s.size() || !ascii_digit(s[i])) return false;
  while (i < s.size()) {
    if (ascii_digit(s[i])) {
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && ascii_digit(s[i + 1])) {
      i += 2;
    } else {
      break;
    }
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Only `a` is lowered, so `b` must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool ascii_float(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && ascii_space(s[b])) ++b;
  while (e > b && ascii_space(s[e - 1])) --e;
  s = s.substr(b, e - b);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  // Tested after the sign, so "-Infinity" and "+nan" are accepted in any case.
  if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
  bool whole = digit_run(s, i);
  bool frac = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digit_run(s, i);
  }
  // A lone "." fails, while "1." and ".5" pass.
  if (!whole && !frac) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The exponent needs digits: "1e" and "1e+" fail.
    if (!digit_run(s, i)) return false;
  }
  // Any byte left over fails, as in "1.5x".
  return i == s.size();
}

}  // namespace

void set_text_fallback(const Fallback* f) { g_fallback = f; }

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool isupper(std::string_view s) {
  if (!is_ascii(s)) return fallback().isupper(s);
  bool cased = false;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') return false;
    if (c >= 'A' && c <= 'Z') cased = true;
  }
  // Text with no cased letter is not upper case: "A1" gives true, "123" false.
  return cased;
}

bool isnumeric(std::string_view s) {
  if (!is_ascii(s)) return fallback().isnumeric(s);
  if (s.empty()) return false;
  for (char c : s)
    if (!ascii_digit(c)) return false;
  return true;
}

bool isdigit(std::string_view s) {
  if (!is_ascii(s)) return fallback().isdigit(s);
  // For ASCII the digits are exactly the numeric characters.
  return isnumeric(s);
}

bool float_accepts(std::string_view s) {
  if (!is_ascii(s)) return fallback().float_accepts(s);
  return ascii_float(s);
}

std::string repr(std::string_view s) {
  if (!is_ascii(s)) return fallback().repr(s);
  bool single = s.find('\'') != std::string_view::npos;
  bool dbl = s.find('"') != std::string_view::npos;
  // Double quotes are used only when the text holds a single quote and no double one; with both,
  // single quotes are kept and the inner single quotes escaped.
  char quote = single && !dbl ? '"' : '\'';
  std::string out(1, quote);
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr(items[i]);
  }
  out += "]";
  return out;
}

std::string lower(std::string_view s) {
  if (!is_ascii(s)) return fallback().lower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view last_field(std::string_view s) {
  s = strip(s);
  size_t e = s.size();
  size_t i = e;
  while (i > 0) {
    size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    uint32_t cp;
    decode(s, start, &cp);
    if (unicode_space(cp)) break;
    i = start;
  }
  return s.substr(i, e - i);
}

bool has_line_break(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode(s, i, &cp);
    // Tests code points rather than bytes, so a multi-byte separator such as U+2028 is found as
    // one character.
    if (cp == '\n' || cp == '\r' || cp == 0x0b || cp == 0x0c || (cp >= 0x1c && cp <= 0x1e) ||
        cp == 0x85 || cp == 0x2028 || cp == 0x2029)
      return true;
    i += n;
  }
  return false;
}

std::string_view strip(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t cp;
    size_t n = decode(s, b, &cp);
    if (!unicode_space(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    uint32_t cp;
    decode(s, start, &cp);
    if (!unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

size_t utf8_at(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t len = b < 0x80           ? 1
                     : (b >> 5) == 0x6  ? 2
                     : (b >> 4) == 0xE  ? 3
                     : (b >> 3) == 0x1E ? 4
                                        : 0;
  // A continuation byte or a lead byte of 0xf8 and above gives length 0, as does a sequence cut
  // off by the end.
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms by the smallest value each length may hold: 0xc0 0x80 decodes to 0,
  // below 0x80, so it is invalid.
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

size_t first_non_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint64_t words[4];  // 32 ASCII bytes at a time
    if (i + sizeof words <= s.size()) {
      // memcpy reads 32 bytes without any alignment requirement; when no high bit is set in them,
      // all 32 are ASCII.
      std::memcpy(words, s.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) == 0) {
        i += sizeof words;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    const size_t n = utf8_at(s, i, &cp);
    // The offset returned is that of the lead byte of the invalid sequence.
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

size_t line_number(std::string_view text, size_t offset) {
  size_t line = 1;
  // An offset past the end is clamped, giving the number of the last line.
  const size_t end = offset < text.size() ? offset : text.size();
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
      ++line;
  }
  return line;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // There is always at least one piece: "" gives [""], and "a,,b" gives ["a", "", "b"].
  out.push_back(s.substr(start));
  return out;
}

}  // namespace marvok::text
