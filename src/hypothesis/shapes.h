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
// the interpreter (CallerShapeTrack in src/module/hypothesis_ops.cc).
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

}  // namespace marvok::hypothesis
