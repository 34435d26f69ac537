// The rule lists of the examples of a learning run, held compactly until
// their coverage is counted.
//
// A run binds every example once and reads its list of rules again for
// each coverage map that holds the example; large problems bind tens of
// thousands of rules to each example. A list keeps its rule ids in the
// order they were found, written as the differences of consecutive ids
// (zigzag signs, seven bits a byte), in blocks that never move: two bytes
// or less a rule where the ids found for one example lie close together,
// against the eight of a pointer to a shared text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace marvok::selection {

class RuleListStore {
 public:
  // Stores `rules` (ids in their order) as a new list: its number.
  uint32_t add(std::span<const uint32_t> rules);
  // The number of lists stored.
  uint32_t size() const { return static_cast<uint32_t>(places_.size()); }
  // The number of ids of list `list`.
  uint32_t length(uint32_t list) const { return places_[list].length; }
  // Calls f(id) for each id of list `list`, in order.
  template <class F>
  void each(uint32_t list, F&& f) const {
    const Place& p = places_[list];
    const uint8_t* at = blocks_[p.block].get() + p.offset;
    uint32_t id = 0;
    for (uint32_t k = 0; k < p.length; ++k) {
      uint64_t zig = 0;
      for (unsigned shift = 0;; shift += 7) {
        const uint8_t byte = *at++;
        zig |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
      }
      const int64_t delta = static_cast<int64_t>(zig >> 1) ^ -static_cast<int64_t>(zig & 1);
      id = static_cast<uint32_t>(static_cast<int64_t>(id) + delta);
      f(id);
    }
  }
  // The bytes that the coded lists take.
  size_t bytes() const { return bytes_; }

 private:
  struct Place {
    uint32_t block;
    uint32_t offset;
    uint32_t length;
  };
  std::vector<Place> places_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t capacity_ = 0;  // of the last block
  size_t used_ = 0;      // of the last block
  size_t bytes_ = 0;
  std::vector<uint8_t> scratch_;
};

}  // namespace marvok::selection
