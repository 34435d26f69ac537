// Readable names for parameterised tests: GoogleTest allows letters, digits
// and "_" only, so the text a case is about is spelt out.
#pragma once
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace marvok::testing {

// `text` as a test name: letters and digits as they are, ":-" as "_if_",
// "&" as "_and_", brackets as "_lb_" and "_rb_", "(" and "," as "_", ")"
// dropped, a few other symbols by name and any other byte by its hex code;
// runs of "_" become one. "empty" for the empty text, "number_" before a
// name of digits only.
inline std::string test_name(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (text.substr(i, 2) == ":-") {
      out += "_if_";
      ++i;
    } else if (c < 0x80 && std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      switch (c) {
        case '&':
          out += "_and_";
          break;
        case '(':
        case ',':
        case '_':
          out += '_';
          break;
        case ')':
          break;
        case '[':
          out += "_lb_";
          break;
        case ']':
          out += "_rb_";
          break;
        case '$':
          out += "_dollar_";
          break;
        case '*':
          out += "_star_";
          break;
        case '.':
          out += "_dot_";
          break;
        case '-':
          out += "_minus_";
          break;
        case '+':
          out += "_plus_";
          break;
        case ' ':
          out += "_blank_";
          break;
        case '\'':
          out += "_quote_";
          break;
        default: {
          char hex[8];
          std::snprintf(hex, sizeof hex, "_x%02X_", c);
          out += hex;
        }
      }
    }
  }
  std::string collapsed;
  for (char c : out)
    if (c != '_' || collapsed.empty() || collapsed.back() != '_') collapsed += c;
  if (collapsed.empty()) return "empty";
  // CTest shows the parameter's bytes in place of a name of digits only.
  if (collapsed.find_first_not_of("0123456789") == std::string::npos) return "number_" + collapsed;
  return collapsed;
}

// A name generator for suites whose parameter has a text member `field`.
#define MARVOK_NAME_BY(field) \
  [](const auto& info) { return ::marvok::testing::test_name(info.param.field); }

}  // namespace marvok::testing
