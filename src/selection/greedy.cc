/*
 * Chooses a theory greedily by sweeping candidates in a given order while tracking which positive
 * and negative example positions the chosen rules cover. Dense maps one side's positions onto
 * compact bit indices, Bits is a plain bitset over them, and Cover pairs a covered set with a
 * scratch set. Cover::count_new counts a candidate's uncovered positions once each and leaves them
 * marked, and take() or drop() then commits or discards them. greedy_sweep seeds both covers with
 * the start rule, then asks the AccuracyTest about each eligible candidate that adds a positive.
 */
#include "selection/greedy.h"

#include <algorithm>

#include "base/error.h"
#include "base/hash.h"
#include "base/interrupt.h"

namespace marvok::selection {
namespace {

// Dense indices for the positions of one side: the positions themselves
// when they are small and non-negative, else their ranks.
class Dense {
 public:
  explicit Dense(const std::vector<int64_t>& values) {
    if (values.empty()) return;
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    // Positions are used directly when all are non-negative and the largest is below 4 × count +
    // 1024. For example, 100 values with a maximum of 1400 give 1401 bits and no map.
    if (*lo >= 0 && static_cast<uint64_t>(*hi) < 4 * values.size() + 1024) {
      size_ = static_cast<size_t>(*hi) + 1;
      return;
    }
    remap_ = true;
    // try_emplace keeps the first id of a repeated value, so ids run from 0 to distinct − 1 in
    // order of first occurrence.
    for (int64_t v : values) ids_.try_emplace(v, ids_.size());
    size_ = ids_.size();
  }
  size_t size() const { return size_; }
  // at() throws for a value the constructor never saw; Cover only passes values taken from the
  // same lists.
  size_t operator()(int64_t v) const { return remap_ ? ids_.at(v) : static_cast<size_t>(v); }

 private:
  bool remap_ = false;
  size_t size_ = 0;
  FlatMap<int64_t, size_t> ids_;
};

class Bits {
 public:
  // The size rounds up to whole words (n = 65 gives 2 words); there is no bounds check on i.
  explicit Bits(size_t n) : words_((n + 63) / 64, 0) {}
  bool test(size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  void set(size_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
  void reset(size_t i) { words_[i >> 6] &= ~(uint64_t{1} << (i & 63)); }

 private:
  std::vector<uint64_t> words_;
};

// The covered examples of one side, with a scratch set to count the new
// positions of a candidate once each.
class Cover {
 public:
  Cover(const PositionLists& lists)
      : lists_(lists), dense_(lists.values), covered_(dense_.size()), fresh_(dense_.size()) {}

  // Distinct positions of candidate c not covered yet; they stay marked
  // in the scratch set until take() or drop().
  size_t count_new(size_t c) {
    // The previous call's marks must already be settled by take() or drop(). Only marked_ is
    // cleared here, so a fresh_ bit left set would hide that position from this count.
    marked_.clear();
    for (size_t k = lists_.offset[c]; k < lists_.offset[c + 1]; ++k) {
      size_t d = dense_(lists_.values[k]);
      // Testing fresh_ skips a position repeated within the same list, so a duplicate counts once.
      if (covered_.test(d) || fresh_.test(d)) continue;
      fresh_.set(d);
      marked_.push_back(d);
    }
    return marked_.size();
  }
  void take() {
    for (size_t d : marked_) {
      fresh_.reset(d);
      covered_.set(d);
    }
    count_ += marked_.size();
    marked_.clear();
  }
  void drop() {
    for (size_t d : marked_) fresh_.reset(d);
    marked_.clear();
  }
  size_t count() const { return count_; }

 private:
  const PositionLists& lists_;
  Dense dense_;
  Bits covered_, fresh_;
  std::vector<size_t> marked_;
  size_t count_ = 0;
};

}  // namespace

double CountAccuracy::value(size_t pos, size_t neg) const {
  // Example: p = 10, n = 10, pos = 6, neg = 2 gives (6 + 8) / 20 = 0.7.
  return static_cast<double>(static_cast<long long>(pos) + (n_ - static_cast<long long>(neg))) /
         static_cast<double>(p_ + n_);
}

bool CountAccuracy::improves(size_t pos, size_t neg) {
  double acc = value(pos, neg);
  // A tie with the best is rejected, so a candidate must raise accuracy strictly.
  if (!(acc > best_)) return false;
  best_ = acc;
  return true;
}

std::vector<size_t> greedy_sweep(const PositionLists& pos, const PositionLists& neg,
                                 const std::vector<char>& eligible,
                                 const std::vector<size_t>& order, AccuracyTest& test) {
  const size_t n = pos.size();
  // An empty order returns before the size checks run.
  if (order.empty()) return {};
  if (neg.size() != n || eligible.size() != n)
    throw Error(ErrorKind::kValue, "coverage lists of different lengths");
  for (size_t c : order)
    if (c >= n) throw Error(ErrorKind::kIndex, "index out of range");
  Cover pos_cover(pos), neg_cover(neg);
  // The start rule is taken whatever eligible says. When the loop reaches it again at the end of
  // order, all its positives are covered, new_pos is 0, and it is skipped.
  const size_t start = order.back();
  pos_cover.count_new(start);
  pos_cover.take();
  neg_cover.count_new(start);
  neg_cover.take();
  std::vector<size_t> chosen{start};
  interrupt::Ticker ticker;
  for (size_t c : order) {
    ticker.tick();
    if (!eligible[c]) continue;
    size_t new_pos = pos_cover.count_new(c);
    // Negatives are not counted for a candidate with no new positive; its positive marks are
    // empty, so no drop() is needed.
    if (new_pos == 0) continue;
    size_t new_neg = neg_cover.count_new(c);
    // The test receives the totals the covers would have after accepting c.
    if (test.improves(pos_cover.count() + new_pos, neg_cover.count() + new_neg)) {
      pos_cover.take();
      neg_cover.take();
      chosen.push_back(c);
    } else {
      pos_cover.drop();
      neg_cover.drop();
    }
  }
  return chosen;
}

}  // namespace marvok::selection
