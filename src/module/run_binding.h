// The binding steps of a learning or cross-validation run, whose two
// caches the caller never sees: the HypothesisSetCache is the run's own
// map, the RuleCache the engine's table (hypothesis/binding.h), shared by
// both binding passes and every fold.
#pragma once
#include <memory>
#include <vector>

#include "base/parallel.h"
#include "hypothesis/table_binding.h"
#include "logic/terms.h"
#include "selection/rule_lists.h"
#include "module/operations.h"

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
};

// C33Y4E4 on the run's own caches (`hypo_set_dic` and `rule_set_dic` of
// `a` are not read): the ExampleHypothesisList, as the number of each
// example's entry in `run.entries`.
std::vector<uint32_t> bind_in_run(const bind_theory_to_examples_args& a, RunBinding& run);

// J1VBG9R on a run's positive ExampleHypothesisList: the rules covering
// at least `min_pos` of its examples, in order of first appearance.
std::vector<uint32_t> run_positive_coverage(const RunBinding& run,
                                            const std::vector<uint32_t>& pos, PyObject* min_pos);

// YEKK20O on a run's negative ExampleHypothesisList: the rules of the
// positive map (`positive`, in its order) covering at most `max_neg` of
// its examples.
std::vector<uint32_t> run_negative_coverage(const RunBinding& run,
                                            const std::vector<uint32_t>& positive,
                                            const std::vector<uint32_t>& neg, PyObject* max_neg);

// TRRZPYK on a run's coverage maps, given as the rules of the negative
// map (`candidates`, in its order) and the two ExampleHypothesisLists
// they were counted from; `a.P` and `a.N` are not read.
Ref run_select(RunBinding& run, const std::vector<uint32_t>& candidates,
               const std::vector<uint32_t>& pos, const std::vector<uint32_t>& neg,
               const select_theory_args& a);

}  // namespace marvok::py
