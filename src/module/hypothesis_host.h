// The interpreter's side of hypothesis space construction: the caller's
// PredicateComboTrack, PredicateRelation, PredicateArityTable and
// RuleCache as the engine's interfaces, one binding call over the
// candidate theory, and the caller's table bound by hypothesis::bind_table.
#pragma once
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallel.h"
#include "hypothesis/binding.h"
#include "hypothesis/shapes.h"
#include "hypothesis/table_binding.h"
#include "hypothesis/theory.h"
#include "logic/terms.h"
#include "module/operations.h"
#include "module/run_binding.h"

namespace marvok::py {

// random.sample(population, k) on the interpreter's process-wide generator.
Ref sample(PyObject* population, PyObject* k);

// The texts of a tuple of our own; `method` names the str method that the
// parser would call on an element that is not a text.
std::vector<std::string_view> literal_texts(PyObject* tuple, const char* method);

// ---------------------------------------------------------------- shapes

// The caller's PredicateComboTrack: keys are tuples of predicate names. A
// track made inside one call is hypothesis::LocalShapeTrack (src/hypothesis/shapes.h).
class CallerShapeTrack : public hypothesis::ShapeTrack {
 public:
  explicit CallerShapeTrack(PyObject* track) : track_(track) {}
  bool contains(const std::vector<std::string_view>& key) override;
  void add(const std::vector<std::string_view>& key) override;

 private:
  static Ref tuple_of(const std::vector<std::string_view>& key);
  PyObject* track_;
};

// ---------------------------------------------------------------- candidate theory

// Membership in the caller's PredicateRelation by the interpreter's `in`;
// a relation of text pairs is read natively into hypothesis::PairSet
// (src/hypothesis/theory.h).
class CallerPairs : public hypothesis::PairTest {
 public:
  explicit CallerPairs(PyObject* relation) : relation_(relation) {}
  bool holds(std::string_view a, std::string_view b) const override;

 private:
  PyObject* relation_;
};

// The relation as a set of text pairs when the list's elements can be read
// natively: two-element lists of texts; lists of another length, tuples,
// texts, numbers and None never equal a two-element list.
std::optional<hypothesis::PairSet> native_pairs(PyObject* relation);

// The predicates of each arity in the caller's PredicateArityTable, in
// table order, read when first needed.
class PredicatesByArity {
 public:
  explicit PredicatesByArity(PyObject* table) : table_(table) {}
  const std::vector<std::string>& of(size_t count);

 private:
  PyObject* table_;
  Ref items_;
  std::map<size_t, std::vector<std::string>> by_arity_;
};

// ---------------------------------------------------------------- binding

// The caller's RuleCache: a map from sorted literal-text tuples to the
// canonical RuleString or an empty list.
class CallerRuleCache : public hypothesis::RuleCacheStore {
 public:
  CallerRuleCache(PyObject* map, hypothesis::BindState& state, ObjectTable& literals,
                  ObjectTable& rules)
      : map_(map), state_(state), literals_(literals), rules_(rules) {}

  std::optional<hypothesis::Verdict> find(const std::vector<uint32_t>& key) override;
  void store(const std::vector<uint32_t>& key, const hypothesis::Verdict& verdict) override;

 private:
  Ref tuple_of(const std::vector<uint32_t>& key);

  PyObject* map_;
  hypothesis::BindState& state_;
  ObjectTable& literals_;
  ObjectTable& rules_;
  std::vector<uint32_t> key_ids_;
  Ref key_;
};

// One binding call: the Binder over the candidate theory, set up when the
// first example needs binding, over the caller's RuleCache or the run's.
class TheoryBinding {
 public:
  TheoryBinding(const bind_theory_to_examples_args& a, RunBinding* run) : a_(a), run_(run) {}

  bool ready() const { return binder_.has_value(); }

  // Sets up the Binder over the candidate theory, once.
  void set_up();

  // Whether examples may be bound in batches on worker threads: the
  // ConstantList is native, nothing is pruned and there is a theory.
  bool batches() const;

  // Whether the literals of a bottom clause can be read ahead of their
  // turn: an exact list or tuple, of exact texts when they become keys of
  // the caller's RuleCache.
  bool readable_ahead(PyObject* bottom_clause) const;

  // The working bottom clause: a random sample of bc_count literals when
  // reduce_bc, else the bottom clause itself.
  Ref working_clause(PyObject* bottom_clause);

  // The literal ids of a working bottom clause, in order.
  void read(PyObject* clause, std::vector<uint32_t>& ids);

  // Remembers the caller's objects of the literals read ahead (`literals`
  // per clause, with their ids), for the keys of the caller's RuleCache.
  void remember(const std::vector<Ref>& literals, const std::vector<std::vector<uint32_t>>& ids);

  // The entry of rule ids: a list of their texts, or in a run the number
  // of the list kept in the run's store.
  Ref entry(const std::vector<uint32_t>& rules);

  // The entry of the canonical rules bound to one example's bottom clause, now.
  Ref bind(PyObject* bottom_clause);

  hypothesis::Binder& binder() { return *binder_; }
  hypothesis::RuleCacheStore* store() { return cache_ ? &*cache_ : nullptr; }
  bool reduces() const { return reduce_; }

 private:
  // The rules of an entry to store in the run: all of them, or in a
  // pruned call those that can still be candidates, each counted.
  const std::vector<uint32_t>& kept(const std::vector<uint32_t>& rules);

  const bind_theory_to_examples_args& a_;
  RunBinding* run_;
  bool reduce_ = false;
  bool native_ = false;
  Ref theory_;
  std::unique_ptr<logic::Constants> constants_;
  std::unique_ptr<hypothesis::BindState> own_state_;
  hypothesis::BindState* state_ = nullptr;
  std::optional<hypothesis::Binder> binder_;
  std::optional<CallerRuleCache> cache_;
  ObjectTable literal_objects_, rule_objects_;
  std::vector<uint32_t> ids_, kept_;
};

// The interpreter's side of binding a table (hypothesis::bind_table): the
// caller's table and HypothesisSetCache, the progress bar, the random
// draws of reduced clauses. In batches, the table and cache are exact
// maps keyed by plain texts, read ahead without running code of the
// caller's; one at a time, `one` binds as the interpreter does.
class InterpreterTable final : public hypothesis::TableHost {
 public:
  InterpreterTable(const bind_theory_to_examples_args& a, PyObject* hypo, TheoryBinding& binding,
                   PyObject* keys)
      : a_(a), hypo_(hypo), binding_(binding), keys_(keys), hypotheses_(check(PyList_New(0))) {}

  // One example as the interpreter binds it, its entry listed.
  void one(PyObject* example);

  // Binds the examples in batches, walking `bar` as they are handed out.
  Ref bind_all(PyObject* bar, parallel::Pool& pool);

  // The ExampleHypothesisList so far.
  Ref result() { return borrow(hypotheses_.get()); }

  void begin_batch(size_t first) override;
  Ahead read_ahead(size_t i, std::vector<std::string_view>& texts) override;
  hypothesis::Binder& binder() override { return binding_.binder(); }
  hypothesis::RuleCacheStore* store() override { return binding_.store(); }
  void interned(const std::vector<std::vector<uint32_t>>& clauses) override {
    binding_.remember(literals_, clauses);
  }
  void bound(size_t i, const std::vector<uint32_t>& rules) override {
    slot(i).entry = binding_.entry(rules);
  }
  void hand_out(size_t i) override;
  void bind_alone(size_t) override { one(next_bar().get()); }
  void set_aside() override {
    if (PyErr_Occurred()) aside_.save();
  }
  void draw_again(const std::vector<size_t>& examples) override;
  [[noreturn]] void fail(std::exception_ptr error) override;

 private:
  // What an example of the batch holds until it is handed out.
  struct Slot {
    Ref entry;          // cached, or bound
    Ref bottom_clause;  // bound: to draw its sample again
  };
  Slot& slot(size_t i) { return slots_[i - first_]; }

  // The generator's state: random.getstate().
  static Ref draws();

  // The pending error, kept for the example's turn.
  Ahead kept();

  // The bar's next example.
  Ref next_bar();

  const bind_theory_to_examples_args& a_;
  PyObject* hypo_;
  TheoryBinding& binding_;
  PyObject* keys_;  // the table's keys, a list
  Ref hypotheses_;  // the ExampleHypothesisList
  Ref bar_;         // the bar's iterator, in batches
  size_t first_ = 0;
  std::vector<Slot> slots_;    // per example of the batch
  std::vector<Ref> literals_;  // per clause of the batch: its literals (our copy)
  Ref random_state_;           // the generator's state at the batch's start
  SavedError aside_, read_error_;
};

}  // namespace marvok::py
