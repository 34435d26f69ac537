// Set keys for tuples of texts: each text with its length in front, so
// that different tuples never give the same key.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marvok::hypothesis {

inline void append_counted(std::string& key, std::string_view text) {
  uint64_t n = text.size();
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(text);
}

inline std::string tuple_key(const std::vector<std::string_view>& texts) {
  std::string key;
  for (std::string_view text : texts) append_counted(key, text);
  return key;
}

}  // namespace marvok::hypothesis
