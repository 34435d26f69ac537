// Hash maps keyed by text: Boost's flat map with xxHash, looked up by
// std::string_view without building a std::string.
#pragma once
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace marvok {

// The xxHash of a text.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return static_cast<size_t>(XXH3_64bits(s.data(), s.size()));
  }
};

// Text equality, for heterogeneous lookup.
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <class Value>
using TextMap = boost::unordered_flat_map<std::string, Value, TextHash, TextEqual>;

// map.try_emplace(key, value) for a key given as a view: the key text is
// copied only when it is new.
template <class Value>
std::pair<typename TextMap<Value>::iterator, bool> try_emplace_text(TextMap<Value>& map,
                                                                    std::string_view key,
                                                                    Value value) {
  auto it = map.find(key);
  if (it != map.end()) return {it, false};
  return map.emplace(std::string(key), std::move(value));
}

}  // namespace marvok
