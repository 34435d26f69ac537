// Meta-rule shapes of bottom clauses.
//
// A subset of a bottom clause's literals turns into a shape when the
// multiset of its predicates (its key) is new to the track and the subset
// passes the link test; the subsets come body length by body length, in
// lexicographic order of positions, the clauses of a sample one after the
// other.
//
// A sample whose ConstantList is native is worked through over a worker
// pool (sample_shapes with a pool): every literal is read once up front,
// each clause is walked on its own against the track as it stood before
// its wave of clauses, and the waves are merged clause by clause, in
// order, so that each key goes to the first clause that reached it, as
// one clause after the other (a small sample goes one clause per wave on
// the calling thread). Keys are sequences of predicate ids, packed into
// one word where they fit. The walk is depth first over the positions and
// skips every subset whose first literals already fail the link test.
//
// Generated trains, 1,500 positives all sampled, max_literals 5
// (bench/bench_learning.py --wide 3000, 8 cores shared with other work):
// the step took 4.8-5.7 s one subset after the other with text keys, and
// takes 0.03-0.09 s now on one thread or on eight; with 4 cars a train
// (24-literal bottom clauses), 15-29 s against 0.02-0.12 s. The learning
// run around it: 5.5 s against 1.0-1.2 s.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/interner.h"
#include "base/parallel.h"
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

// A track that lives inside one call, its keys held as sequences of name
// ids; the caller's own track is asked by the interpreter
// (CallerShapeTrack in src/module/hypothesis_host.h).
class LocalShapeTrack : public ShapeTrack {
 public:
  bool contains(const std::vector<std::string_view>& key) override;
  void add(const std::vector<std::string_view>& key) override;

 private:
  // The ids of `key`'s names into ids_; false when a name was never added.
  bool ids_of(const std::vector<std::string_view>& key, bool add);

  Interner names_;
  IdSeqInterner keys_;
  std::vector<uint32_t> ids_;
};

// The shapes of `clause` under the HeadTemplate `head`, for each body
// length of `lengths` in turn (each at least 0), in the order they are
// made, each text once. Keys of new shapes are added to `track`, which is
// asked about every subset, in order, before its link test.
std::vector<std::string> clause_shapes(const std::vector<std::string_view>& clause,
                                       std::string_view head, const logic::Constants& constants,
                                       const std::vector<int64_t>& lengths, ShapeTrack& track);

// The body lengths of the shapes: `max_literals` alone when `exact`, else
// 1 to `max_literals`, none above `longest` (the longest clause's length).
std::vector<int64_t> body_lengths(int64_t max_literals, bool exact, size_t longest);

// The shapes of a sample of bottom clauses under the HeadTemplate `head`,
// each text once, in order of making: a clause of more than 50 literals
// keeps the first of each predicate; the body lengths are body_lengths()
// of `max_literals` up to the longest clause so reduced. One clause after
// the other with clause_shapes(), the ConstantList asked as the link tests
// go.
std::vector<std::string> sample_shapes(std::vector<std::vector<std::string_view>> clauses,
                                       std::string_view head, const logic::Constants& constants,
                                       int64_t max_literals, bool exact);

// The same shapes, with the same errors, every literal read up front (so
// asking `constants` must change nothing, and be safe from any thread);
// the clauses are walked over `pool` when they have `spread_from` subsets
// or more in all, else on the calling thread (starting the workers would
// cost more than a few milliseconds of walking).
std::vector<std::string> sample_shapes(std::vector<std::vector<std::string_view>> clauses,
                                       std::string_view head, const logic::Constants& constants,
                                       int64_t max_literals, bool exact, parallel::Pool& pool,
                                       double spread_from = 1 << 18);

}  // namespace marvok::hypothesis
