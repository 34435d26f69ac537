// The binding steps of a learning or cross-validation run, whose two
// caches the caller never sees: the HypothesisSetCache is the run's own
// map, the RuleCache the engine's table (hypothesis/binding.h), shared by
// both binding passes and every fold. The entries and the
// ExampleHypothesisLists made from them never reach the interpreter
// either: the run's coverage maps and selection read them natively, and
// only the selection's candidates become texts of the interpreter.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "base/parallel.h"
#include "hypothesis/table_binding.h"
#include "logic/terms.h"
#include "module/operations.h"
#include "selection/coverage.h"
#include "selection/rule_lists.h"

namespace marvok::py {

// Python objects for engine ids: the caller's own object where there is one.
class ObjectTable {
 public:
  void remember(uint32_t id, PyObject* obj) {
    if (objects_.size() <= id) objects_.resize(id + 1);
    if (!objects_[id]) objects_[id] = borrow(obj);
  }
  PyObject* get(uint32_t id, std::string_view text) {
    if (objects_.size() <= id) objects_.resize(id + 1);
    if (!objects_[id]) objects_[id] = str(text);
    return objects_[id].get();
  }

 private:
  std::vector<Ref> objects_;
};

// The entries of a run's last binding call, which only the coverage maps
// of its pass read: a rule new to the call (so in no entry of the
// positive side) or held by more of the call's entries than the negative
// map's bound allows can never be a candidate, so it is left out of the
// entries stored; the call's count of each rule is kept here.
struct PrunedEntries {
  uint32_t first_list = 0;      // the first entry that the call stored
  uint32_t known_rules = 0;     // the rules known before the call
  selection::CountBound bound;  // the negative map's bound (max_neg)
  std::vector<uint32_t> count;  // per rule: the call's entries that hold it
};

// What a run keeps from one binding call to the next. An entry of the
// HypothesisSetCache is kept in `entries`, compactly, and the cache maps
// each ExampleAtom to the number of its entry there: a run's entries are
// read only by its own coverage maps, which count them natively.
struct RunBinding {
  Ref hypotheses = check(PyDict_New());  // the HypothesisSetCache
  hypothesis::RunState state;            // the RuleCache and the tables
  std::unique_ptr<parallel::Pool> pool;  // made at the first call
  selection::RuleListStore entries;      // the entries, by number
  ObjectTable rules;                     // the rules as texts of the interpreter
  std::optional<PrunedEntries> pruned;   // during a last binding call that prunes

  // The number of rules the run's binding state knows (0 before the first call).
  size_t rule_count() const {
    const hypothesis::BindState* bound = state.state();
    return bound != nullptr ? bound->rule_count() : 0;
  }
};

// A run's ExampleHypothesisList: the number of each example's entry in
// the run's store, and what a pruned call left out of its entries.
struct RunEntries {
  std::vector<uint32_t> lists;
  std::optional<PrunedEntries> pruned;
};

// C33Y4E4 on the run's own caches (`hypo_set_dic` and `rule_set_dic` of
// `a` are not read). With `max_neg`, the entries it adds are pruned for
// the negative map with that bound (the run's last binding call, when
// the bound is a number).
RunEntries bind_in_run(const bind_theory_to_examples_args& a, RunBinding& run,
                       PyObject* max_neg = nullptr);

// J1VBG9R on a run's positive ExampleHypothesisList: the rules covering
// at least `min_pos` of its examples, in order of first appearance.
std::vector<uint32_t> run_positive_coverage(const RunBinding& run, const RunEntries& pos,
                                            PyObject* min_pos);

// YEKK20O on a run's negative ExampleHypothesisList: the rules of the
// positive map (`positive`, in its order) covering at most `max_neg` of
// its examples.
std::vector<uint32_t> run_negative_coverage(const RunBinding& run,
                                            const std::vector<uint32_t>& positive,
                                            const RunEntries& neg, PyObject* max_neg);

// TRRZPYK on a run's coverage maps, given as the rules of the negative
// map (`candidates`, in its order) and the two ExampleHypothesisLists
// they were counted from; `a.P` and `a.N` are not read.
Ref run_select(RunBinding& run, const std::vector<uint32_t>& candidates,
               const std::vector<uint32_t>& pos, const std::vector<uint32_t>& neg,
               const select_theory_args& a);

}  // namespace marvok::py
