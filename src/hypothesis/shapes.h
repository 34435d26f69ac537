// Meta-rule shapes of one bottom clause.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "logic/terms.h"

namespace marvok::hypothesis {

// The predicate multisets already turned into shapes. Keys are predicate
// names sorted ascending, repeats kept.
class ShapeTrack {
 public:
  virtual ~ShapeTrack() = default;
  virtual bool contains(const std::vector<std::string_view>& key) = 0;
  virtual void add(const std::vector<std::string_view>& key) = 0;
};

// A track that lives inside one call; the caller's own track is asked by
// the interpreter (CallerShapeTrack in src/module/hypothesis_host.h).
class LocalShapeTrack : public ShapeTrack {
 public:
  bool contains(const std::vector<std::string_view>& key) override;
  void add(const std::vector<std::string_view>& key) override;

 private:
  FlatSet<std::string> keys_;
};

// The shapes of `clause` under the HeadTemplate `head`, for each body
// length of `lengths` in turn (each at least 0), in the order they are
// made, each text once. Keys of new shapes are added to `track`.
std::vector<std::string> clause_shapes(const std::vector<std::string_view>& clause,
                                       std::string_view head, const logic::Constants& constants,
                                       const std::vector<int64_t>& lengths, ShapeTrack& track);

// The body lengths of the shapes: `max_literals` alone when `exact`, else
// 1 to `max_literals`, none above `longest` (the longest clause's length).
std::vector<int64_t> body_lengths(int64_t max_literals, bool exact, size_t longest);

// The shapes of a sample of bottom clauses under the HeadTemplate `head`,
// each text once, in order of making: a clause of more than 50 literals
// keeps the first of each predicate; the body lengths are body_lengths()
// of `max_literals` up to the longest clause so reduced.
std::vector<std::string> sample_shapes(std::vector<std::vector<std::string_view>> clauses,
                                       std::string_view head, const logic::Constants& constants,
                                       int64_t max_literals, bool exact);

}  // namespace marvok::hypothesis
