// The road of a learning run and of a cross-validation run: the order of
// the steps, the arguments each step receives, the sort of the candidate
// theory, the caches shared by the binding steps, and the clock readings.
//
// The values that travel along the road (tables, theories, maps, records)
// belong to the host and stay opaque here; the host also runs each step
// (with its random draws, progress bars and printing) and reads the clock.
// The Python binding is one host; the engine's tests use a recording one.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "learning/evaluation.h"

namespace marvok::learning {

// A value held by the host; the road only hands it from step to step.
class HostValue {
 public:
  virtual ~HostValue() = default;
};
using Value = std::shared_ptr<const HostValue>;

// The five metrics of a result record, in field order.
enum class Metric { kAccuracy, kPrecision, kSensitivity, kSpecificity, kFscore };
constexpr std::array<Metric, 5> kMetrics = {Metric::kAccuracy, Metric::kPrecision,
                                            Metric::kSensitivity, Metric::kSpecificity,
                                            Metric::kFscore};

// The four tables of a MarvokFold.
enum class FoldField { kPosFold, kNegFold, kPosDict, kNegDict };

// What the road asks of its host. Every call may throw; the road stops at
// the first error, as the run does. The run's own parameters (constants,
// thresholds, switches) stay with the host, which passes them to the steps
// unchanged.
class Host {
 public:
  virtual ~Host() = default;

  // ---- host facilities
  // A reading of the wall clock (time.time), kept as the host's value.
  virtual Value clock() = 0;
  // A new reading of the clock minus `start`, with the host's arithmetic.
  virtual Value since(const Value& start) = 0;
  // The number of entries of a table.
  virtual int64_t size(const Value& table) = 0;
  // The first key of a table in insertion order; IndexError when empty.
  virtual Value first_key(const Value& table) = 0;
  // The number of characters of each rule of a theory, in order.
  virtual std::vector<int64_t> rule_lengths(const Value& theory) = 0;
  // A new list of the theory's rules in the order of `order` (positions).
  virtual Value reordered(const Value& theory, const std::vector<size_t>& order) = 0;
  // The run's quiet switch (`verbose`), tested when the road needs it.
  virtual bool quiet() = 0;
  // Starts loading the background that the run's evaluations will use,
  // so that the load overlaps the learning; nothing a call can observe
  // changes, and a load that cannot be made ahead (or fails) is left to
  // the evaluation, which makes and reports it as it always does.
  virtual void load_background() = 0;

  // ---- the steps of the hypothesis space (run once per run)
  // Z4AR5FE: the HeadTemplate of an example.
  virtual Value head_template(const Value& example) = 0;
  // LDLCI4T: the PredicateArityTable (draws its sample).
  virtual Value arity_table(const Value& pos, const Value& neg, int64_t size_1, int64_t size_2) = 0;
  // CRFJZ0D: the PredicateRelation (seeds the generator with `size`).
  virtual Value predicate_relation(const Value& pos, int64_t size) = 0;
  // The caller's meta rules when they test true, else null.
  virtual Value given_meta_rules() = 0;
  // GNW45FQ: meta rules generated from a sample of the positives.
  virtual Value generate_meta_rules(const Value& pos) = 0;
  // EUSOTFW: the CandidateTheory.
  virtual Value candidate_theory(const Value& head, const Value& meta_rules, const Value& arity,
                                 const Value& relation) = 0;
  // The HypothesisSetCache and RuleCache of a run, created empty.
  virtual Value new_caches() = 0;

  // ---- the steps of learning from one pair of tables
  // C33Y4E4: the ExampleHypothesisList of a table, filling the caches.
  // `last`: no later step binds with these caches, so the entries that
  // this call adds are read only by the coverage maps of this pass.
  virtual Value bind(const Value& table, const Value& head, const Value& theory, const Value& arity,
                     const Value& caches, bool last) = 0;
  // J1VBG9R: the positive RuleCoverageMap.
  virtual Value positive_coverage(const Value& pos_hypotheses) = 0;
  // YEKK20O: the negative RuleCoverageMap of the positive map's rules.
  virtual Value negative_coverage(const Value& positive_map, const Value& neg_hypotheses) = 0;
  // TRRZPYK: the TheoryList (printed unless quiet).
  virtual Value select(const Value& positive_map, const Value& negative_map, int64_t n_pos,
                       int64_t n_neg) = 0;
  // evaluate_theory_prolog_training or evaluate_theory_prolog: the record.
  virtual Value evaluate(const Value& theory, const Value& pos, const Value& neg,
                         Banner banner) = 0;
  // One metric field of an evaluation record.
  virtual Value metric(const Value& record, Metric which) = 0;

  // ---- folds and results
  // A field of the MarvokFold.
  virtual Value fold_field(FoldField field) = 0;
  // The number of folds to run (`k_fold`).
  virtual int64_t fold_count() = 0;
  // fold_table[number]: KeyError when missing.
  virtual Value fold(const Value& fold_table, int64_t number) = 0;
  // A new empty table.
  virtual Value new_table() = 0;
  // table.update(part).
  virtual void update(const Value& table, const Value& part) = 0;
  // A new list of the values.
  virtual Value list_of(const std::vector<Value>& values) = 0;
  // The result record Marvok(theory, five metrics, time_learn).
  virtual Value record(const Value& theory, const std::array<Value, 5>& metrics,
                       const Value& time_learn) = 0;
};

// The positions of a theory's rules sorted by length, longest first; rules
// of equal length keep their order.
std::vector<size_t> longest_first(const std::vector<int64_t>& lengths);

// marvok_learn on the tables `pos` and `neg`: the result record.
Value learn(Host& host, const Value& pos, const Value& neg);

// marvok_cross_validation on the host's MarvokFold: the result record with
// one value per fold in each metric.
Value cross_validate(Host& host);

}  // namespace marvok::learning
