/*
 * Appends lists of rule ids to blocks of bytes that never move, each id stored as a zigzag varint
 * of its difference from the previous id. add() encodes into scratch_, copies the bytes into the
 * last block or a new one, and records the block, offset and id count as a Place. Its return value
 * is the list number that each() decodes.
 */
#include "selection/rule_lists.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"

namespace marvok::selection {
namespace {

constexpr size_t kFirstBlock = size_t{1} << 16;
constexpr size_t kLargestBlock = size_t{1} << 24;

}  // namespace

uint32_t RuleListStore::add(std::span<const uint32_t> rules) {
  if (places_.size() >= UINT32_MAX || rules.size() >= UINT32_MAX)
    throw Error(ErrorKind::kRuntime, "too many rule lists to keep");
  scratch_.clear();
  uint32_t previous = 0;
  for (uint32_t id : rules) {
    const int64_t delta = static_cast<int64_t>(id) - static_cast<int64_t>(previous);
    // Zigzag maps −1 to 1, 1 to 2 and −2 to 3. For example, ids 5, 3 give deltas 5 and −2, coded
    // as bytes 10 and 3.
    uint64_t zig = (static_cast<uint64_t>(delta) << 1) ^ static_cast<uint64_t>(delta >> 63);
    // Seven bits go in each byte, with the high bit set while more follow; 300 becomes 0xAC, 0x02.
    while (zig >= 0x80) {
      scratch_.push_back(static_cast<uint8_t>(zig | 0x80));
      zig >>= 7;
    }
    scratch_.push_back(static_cast<uint8_t>(zig));
    previous = id;
  }
  const size_t n = scratch_.size();
  if (n > UINT32_MAX) throw Error(ErrorKind::kRuntime, "a rule list too long to keep");
  if (blocks_.empty() || capacity_ - used_ < n) {
    // A new block holds at least n bytes and at least 64 KiB, growing by doubling up to 16 MiB.
    // Space left in the old block is not used again.
    capacity_ = std::max({n, std::min(capacity_ * 2, kLargestBlock), kFirstBlock});
    blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(capacity_));
    used_ = 0;
  }
  // An empty list copies nothing but still gets a Place of length 0.
  if (n) std::memcpy(blocks_.back().get() + used_, scratch_.data(), n);
  places_.push_back({static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(used_),
                     static_cast<uint32_t>(rules.size())});
  used_ += n;
  bytes_ += n;
  if (scratch_.capacity() > kLargestBlock) std::vector<uint8_t>().swap(scratch_);
  return static_cast<uint32_t>(places_.size() - 1);
}

}  // namespace marvok::selection
