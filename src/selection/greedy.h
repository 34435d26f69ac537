// Greedy theory selection over coverage lists.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace marvok::selection {

// Example positions of each candidate, flat: candidate c holds
// values[offset[c] .. offset[c+1]). Positions are any integers; a list
// may repeat one, which counts once.
struct PositionLists {
  std::vector<size_t> offset{0};
  std::vector<int64_t> values;
  size_t size() const { return offset.size() - 1; }
  void add(const std::vector<int64_t>& list) {
    values.insert(values.end(), list.begin(), list.end());
    offset.push_back(values.size());
  }
};

// Decides whether a selection covering `pos` positives and `neg`
// negatives (distinct counts) is more accurate than the best so far, and
// when it is, takes it as the new best.
class AccuracyTest {
 public:
  virtual ~AccuracyTest() = default;
  virtual bool improves(size_t pos, size_t neg) = 0;
};

// The accuracy (pos + (n - neg)) / (p + n) of a selection covering pos of
// p positives and neg of n negatives, for counts below 2**50, where the
// division of doubles is the interpreter's exact one; p + n is not 0.
class CountAccuracy final : public AccuracyTest {
 public:
  CountAccuracy(long long p, long long n) : p_(p), n_(n) {}
  // Takes the start rule's covers as the best so far.
  void start(size_t pos, size_t neg) { best_ = value(pos, neg); }
  bool improves(size_t pos, size_t neg) override;

 private:
  double value(size_t pos, size_t neg) const;
  long long p_, n_;
  double best_ = 0;
};

// The sweep. `order` holds every candidate index, ascending by score; its
// last element is the start rule, already scored by the caller. Each
// candidate in `order` is examined once, in that order: it is skipped
// unless `eligible` and covering a positive not yet covered, and accepted
// when `test` finds the enlarged covers more accurate. Returns the start
// rule followed by the accepted candidates. Cost: the sizes of the
// examined lists, plus the spread of the positions.
std::vector<size_t> greedy_sweep(const PositionLists& pos, const PositionLists& neg,
                                 const std::vector<char>& eligible,
                                 const std::vector<size_t>& order, AccuracyTest& test);

}  // namespace marvok::selection
