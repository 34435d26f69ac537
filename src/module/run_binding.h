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

// What a run keeps from one binding call to the next.
struct RunBinding {
  Ref hypotheses = check(PyDict_New());  // the HypothesisSetCache
  hypothesis::RunState state;            // the RuleCache and the tables
  std::unique_ptr<parallel::Pool> pool;  // made at the first call
  ObjectTable rules;                     // the rules as texts of the interpreter
};

// C33Y4E4 on the run's own caches (`hypo_set_dic` and `rule_set_dic` of
// `a` are not read): the ExampleHypothesisList.
Ref bind_in_run(const bind_theory_to_examples_args& a, RunBinding& run);

}  // namespace marvok::py
