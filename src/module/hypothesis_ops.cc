// Bindings of hypothesis space construction: the random draws, the
// progress bar and the caller's maps stay with the interpreter; the work
// on literal texts is done by the engine, on our own copies of the
// caller's lists (user code may run in between: a ConstantList's `in`, a
// map's methods).
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "hypothesis/arity.h"
#include "hypothesis/binding.h"
#include "hypothesis/pruning.h"
#include "hypothesis/relation.h"
#include "hypothesis/shapes.h"
#include "hypothesis/table_binding.h"
#include "hypothesis/theory.h"
#include "logic/literal.h"
#include "logic/rule.h"
#include "logic/terms.h"
#include "module/convert.h"
#include "module/operations.h"
#include "module/run_binding.h"
#include "selection/chain.h"

namespace marvok::py {
namespace {

namespace hyp = marvok::hypothesis;

// ---------------------------------------------------------------- helpers

// random.sample(population, k) on the interpreter's process-wide generator.
Ref sample(PyObject* population, PyObject* k) {
  return call(import_attr("random", "sample").get(), population, k);
}

// The keys of a map, sorted ascending by the interpreter.
Ref sorted_keys(PyObject* map) {
  Ref keys = check(PyMapping_Keys(map));
  if (!PyList_CheckExact(keys.get())) keys = check(PySequence_List(keys.get()));
  check(PyList_Sort(keys.get()));
  return keys;
}

// The texts of a tuple of our own; `method` names the str method that the
// parser would call on an element that is not a text.
std::vector<std::string_view> literal_texts(PyObject* tuple, const char* method) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<size_t>(PyTuple_GET_SIZE(tuple)));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i)
    out.push_back(text_arg(PyTuple_GET_ITEM(tuple, i), method));
  return out;
}

// The sample of a table's sorted keys: random.sample(keys, size), our own copy.
Ref draw(PyObject* keys, PyObject* size) { return own_items(sample(keys, size).get()); }

// The HeadTemplate of the first drawn key.
std::string drawn_head(PyObject* drawn, const logic::Constants& constants) {
  Ref first = check(PySequence_GetItem(drawn, 0));
  return logic::head_template(text_arg(first.get(), "replace"), constants);
}

// The literal texts of every drawn example's bottom clause, read from our
// own copies of the lists (kept alive in `keep`).
std::vector<std::vector<std::string_view>> drawn_clauses(PyObject* table, PyObject* drawn,
                                                         std::vector<Ref>& keep) {
  std::vector<std::vector<std::string_view>> clauses;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(drawn); ++i) {
    Ref bc = check(PyObject_GetItem(table, PyTuple_GET_ITEM(drawn, i)));
    Ref items = own_items(bc.get());
    clauses.push_back(literal_texts(items.get(), "replace"));
    keep.push_back(std::move(items));
  }
  return clauses;
}

// int(n * 0.1) with the interpreter's arithmetic.
Ref tenth_of(PyObject* n) {
  Ref product = check(PyNumber_Multiply(n, check(PyFloat_FromDouble(0.1)).get()));
  return check(PyNumber_Long(product.get()));
}

// The sample size: `key_size` when it tests true, else int(n * 0.1).
Ref sample_size(PyObject* key_size, PyObject* n) {
  return truth(key_size) ? borrow(key_size) : tenth_of(n);
}

// ---------------------------------------------------------------- arity table

// Sorts `bc` in place with the interpreter and gives its compressed form.
Ref compress(PyObject* bc) {
  call_method(bc, "sort");
  Ref items = own_items(bc);
  std::vector<size_t> kept = hyp::compressed_positions(literal_texts(items.get(), "split"));
  return new_list(kept.size(), [&](size_t i) {
    return borrow(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(kept[i])));
  });
}

// ---------------------------------------------------------------- predicate relation

// The PredicateRelation as the interpreter holds it: a list of [a, b] lists.
Ref relation_to_py(const std::vector<hyp::PredicatePair>& relation) {
  return new_list(relation.size(), [&](size_t i) {
    return new_list(2,
                    [&](size_t k) { return str(k == 0 ? relation[i].first : relation[i].second); });
  });
}

// ---------------------------------------------------------------- shapes

// The caller's PredicateComboTrack: keys are tuples of predicate names. A
// track made inside one call is hyp::LocalShapeTrack (src/hypothesis/shapes.h).
class CallerShapeTrack : public hyp::ShapeTrack {
 public:
  explicit CallerShapeTrack(PyObject* track) : track_(track) {}
  bool contains(const std::vector<std::string_view>& key) override {
    return check(PySequence_Contains(track_, tuple_of(key).get())) == 1;
  }
  void add(const std::vector<std::string_view>& key) override {
    check(PyObject_SetItem(track_, tuple_of(key).get(), str("").get()));
  }

 private:
  static Ref tuple_of(const std::vector<std::string_view>& key) {
    return new_tuple(key.size(), [&](size_t i) { return str(key[i]); });
  }
  PyObject* track_;
};

// max_literals as the shapes read it, after the interpreter's errors for
// values that its range (or, when `exact`, its combinations) refuses.
int64_t shape_limit(PyObject* max_literals, bool exact) {
  if (exact) {
    call(import_attr("itertools", "combinations").get(), check(PyTuple_New(0)).get(), max_literals);
  } else {
    Ref one = py_int(1);
    Ref stop = check(PyNumber_Add(max_literals, one.get()));
    call(reinterpret_cast<PyObject*>(&PyRange_Type), one.get(), stop.get());
  }
  Py_ssize_t limit = PyNumber_AsSsize_t(max_literals, nullptr);
  if (limit == -1 && PyErr_Occurred()) throw HostError();
  return limit;
}

// ---------------------------------------------------------------- candidate theory

// Membership in the caller's PredicateRelation by the interpreter's `in`;
// a relation of text pairs is read natively into hyp::PairSet
// (src/hypothesis/theory.h).
class CallerPairs : public hyp::PairTest {
 public:
  explicit CallerPairs(PyObject* relation) : relation_(relation) {}
  bool holds(std::string_view a, std::string_view b) const override {
    Ref pair = new_list(2, [&](size_t k) { return str(k == 0 ? a : b); });
    return check(PySequence_Contains(relation_, pair.get())) == 1;
  }

 private:
  PyObject* relation_;
};

// The relation as a set of text pairs when the list's elements can be read
// natively: two-element lists of texts; lists of another length, tuples,
// texts, numbers and None never equal a two-element list.
std::optional<hyp::PairSet> native_pairs(PyObject* relation) {
  if (!PyList_CheckExact(relation)) return std::nullopt;
  hyp::PairSet pairs;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(relation); ++i) {
    PyObject* el = PyList_GET_ITEM(relation, i);
    if (PyList_CheckExact(el)) {
      if (PyList_GET_SIZE(el) != 2) continue;
      PyObject* a = PyList_GET_ITEM(el, 0);
      PyObject* b = PyList_GET_ITEM(el, 1);
      if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return std::nullopt;
      pairs.add(utf8(a), utf8(b));
    } else if (!(PyTuple_CheckExact(el) || PyUnicode_CheckExact(el) || PyLong_CheckExact(el) ||
                 PyFloat_CheckExact(el) || el == Py_None || PyBool_Check(el))) {
      return std::nullopt;
    }
  }
  return pairs;
}

// The predicates of each arity in the caller's PredicateArityTable, in
// table order, read when first needed.
class PredicatesByArity {
 public:
  explicit PredicatesByArity(PyObject* table) : table_(table) {}
  const std::vector<std::string>& of(size_t count) {
    auto found = by_arity_.find(count);
    if (found != by_arity_.end()) return found->second;
    if (!items_) items_ = check(PyMapping_Items(table_));
    Ref c = py_int(static_cast<long long>(count));
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items_.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items_.get(), i);
      Ref key = check(PySequence_GetItem(item, 0));
      Ref value = check(PySequence_GetItem(item, 1));
      if (check(PyObject_RichCompareBool(value.get(), c.get(), Py_EQ)))
        names.emplace_back(text_arg(key.get(), "replace"));
    }
    return by_arity_.emplace(count, std::move(names)).first->second;
  }

 private:
  PyObject* table_;
  Ref items_;
  std::map<size_t, std::vector<std::string>> by_arity_;
};

// ---------------------------------------------------------------- literal pruning

// The candidate literal lists as literal ids of `table`, remembering the
// caller's text objects.
std::vector<std::vector<uint32_t>> position_lists(PyObject* list_1, hyp::LiteralTable& table,
                                                  ObjectTable& objects) {
  std::vector<std::vector<uint32_t>> lists;
  iterate(own_items(list_1).get(), [&](PyObject* position) {
    Ref items = own_items(position);
    std::vector<uint32_t> ids;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyTuple_GET_ITEM(items.get(), i);
      uint32_t id = table.add(text_arg(item, "replace"));
      objects.remember(id, item);
      ids.push_back(id);
    }
    lists.push_back(std::move(ids));
  });
  return lists;
}

// The pruned lists: the first position keeps the caller's objects, later
// ones hold new texts.
Ref pruned_to_py(const std::vector<std::vector<uint32_t>>& pruned, const hyp::LiteralTable& table,
                 ObjectTable& objects) {
  return new_list(pruned.size(), [&](size_t k) {
    return new_list(pruned[k].size(), [&](size_t i) {
      uint32_t id = pruned[k][i];
      return k == 0 ? borrow(objects.get(id, table.text(id))) : str(table.text(id));
    });
  });
}

// ---------------------------------------------------------------- binding

// The caller's RuleCache: a map from sorted literal-text tuples to the
// canonical RuleString or an empty list.
class CallerRuleCache : public hyp::RuleCacheStore {
 public:
  CallerRuleCache(PyObject* map, hyp::BindState& state, ObjectTable& literals, ObjectTable& rules)
      : map_(map), state_(state), literals_(literals), rules_(rules) {}

  std::optional<hyp::Verdict> find(const std::vector<uint32_t>& key) override {
    key_ids_ = key;
    key_ = tuple_of(key);
    PyObject* value = nullptr;
    Ref owned;
    if (PyDict_CheckExact(map_)) {
      value = PyDict_GetItemWithError(map_, key_.get());
      if (value == nullptr) {
        if (PyErr_Occurred()) throw HostError();
        return std::nullopt;
      }
    } else {
      if (!check(PySequence_Contains(map_, key_.get()))) return std::nullopt;
      owned = check(PyObject_GetItem(map_, key_.get()));
      value = owned.get();
    }
    Ref hold = borrow(value);
    if (PyUnicode_Check(value)) {
      uint32_t id = state_.add_rule(utf8(value));
      rules_.remember(id, value);
      return hyp::Verdict{false, id};
    }
    Ref empty = check(PyList_New(0));
    if (check(PyObject_RichCompareBool(value, empty.get(), Py_EQ))) return hyp::Verdict{};
    not_text(value, "partition");
  }

  void store(const std::vector<uint32_t>& key, const hyp::Verdict& verdict) override {
    if (!key_ || key != key_ids_) key_ = tuple_of(key);
    Ref value = verdict.rejected ? check(PyList_New(0))
                                 : borrow(rules_.get(verdict.rule, state_.rule_text(verdict.rule)));
    check(PyObject_SetItem(map_, key_.get(), value.get()));
  }

 private:
  Ref tuple_of(const std::vector<uint32_t>& key) {
    return new_tuple(key.size(), [&](size_t i) {
      return borrow(literals_.get(key[i], state_.literal_text(key[i])));
    });
  }

  PyObject* map_;
  hyp::BindState& state_;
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

  void set_up() {
    if (binder_) return;
    reduce_ = truth(a_.reduce_bc);
    hyp::BindOptions options;
    options.optimize = truth(a_.optimize);
    options.rule_noise_check = truth(a_.rule_noise_check);
    options.chain_order = [](std::string_view rule) {
      return selection::chain_order(rule, selection::ChainPasses::kTwo);
    };
    // The caller's theory as given (its size is read again at each example).
    theory_ =
        PyList_Check(a_.BT) || PyTuple_Check(a_.BT) ? borrow(a_.BT) : check(PySequence_List(a_.BT));
    Ref rules = own_items(theory_.get());
    std::vector<std::string_view> texts = literal_texts(rules.get(), "partition");
    std::string_view head = texts.empty() ? std::string_view() : text_arg(a_.head, "replace");
    std::unique_ptr<logic::Constants> constants = constants_from(a_.constant);
    native_ = native(*constants);
    if (run_ != nullptr) {
      state_ = &run_->state.adopt(std::move(constants));
    } else {
      constants_ = std::move(constants);
      own_state_ = std::make_unique<hyp::BindState>(*constants_, true);
      state_ = own_state_.get();
      cache_.emplace(a_.rule_set_dic, *state_, literal_objects_, rule_objects_);
    }
    binder_.emplace(*state_, head, texts, options);
  }

  // Whether examples may be bound in batches on worker threads: the
  // ConstantList is native, nothing is pruned and there is a theory.
  bool batches() const {
    return native_ && binder_->batches() && PySequence_Fast_GET_SIZE(theory_.get()) > 0;
  }

  // Whether the literals of a bottom clause can be read ahead of their
  // turn: an exact list or tuple, of exact texts when they become keys of
  // the caller's RuleCache.
  bool readable_ahead(PyObject* bottom_clause) const {
    if (!PyList_CheckExact(bottom_clause) && !PyTuple_CheckExact(bottom_clause)) return false;
    if (run_ != nullptr) return true;
    Ref items = own_items(bottom_clause);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
      if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(items.get(), i))) return false;
    return true;
  }

  // The working bottom clause: a random sample of bc_count literals when
  // reduce_bc, else the bottom clause itself.
  Ref working_clause(PyObject* bottom_clause) {
    return reduce_ ? sample(bottom_clause, a_.bc_count) : borrow(bottom_clause);
  }

  // The literal ids of a working bottom clause, in order.
  void read(PyObject* clause, std::vector<uint32_t>& ids) {
    Ref items = own_items(clause);
    ids.clear();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyTuple_GET_ITEM(items.get(), i);
      uint32_t id = state_->add_literal(text_arg(item, "replace"));
      if (run_ == nullptr) literal_objects_.remember(id, item);
      ids.push_back(id);
    }
  }

  // Remembers the caller's objects of the literals read ahead (`literals`
  // per clause, with their ids), for the keys of the caller's RuleCache.
  void remember(const std::vector<Ref>& literals, const std::vector<std::vector<uint32_t>>& ids) {
    if (run_ != nullptr) return;
    for (size_t c = 0; c < literals.size(); ++c)
      for (size_t k = 0; k < ids[c].size(); ++k)
        literal_objects_.remember(ids[c][k], PyTuple_GET_ITEM(literals[c].get(), k));
  }

  // The entry of rule ids: a list of their texts, or in a run the number
  // of the list kept in the run's store.
  Ref entry(const std::vector<uint32_t>& rules) {
    if (run_ != nullptr) return check(PyLong_FromUnsignedLong(run_->entries.add(kept(rules))));
    return new_list(rules.size(), [&](size_t i) {
      return borrow(rule_objects_.get(rules[i], state_->rule_text(rules[i])));
    });
  }

  // The entry of the canonical rules bound to one example's bottom clause, now.
  Ref bind(PyObject* bottom_clause) {
    set_up();
    Ref bc = working_clause(bottom_clause);
    if (PySequence_Fast_GET_SIZE(theory_.get()) == 0) return entry({});
    read(bc.get(), ids_);
    return entry(binder_->bind(ids_, store()));
  }

  hyp::Binder& binder() { return *binder_; }
  hyp::RuleCacheStore* store() { return cache_ ? &*cache_ : nullptr; }
  bool reduces() const { return reduce_; }

 private:
  // The rules of an entry to store in the run: all of them, or in a
  // pruned call those that can still be candidates, each counted.
  const std::vector<uint32_t>& kept(const std::vector<uint32_t>& rules) {
    if (!run_->pruned) return rules;
    PrunedEntries& p = *run_->pruned;
    kept_.clear();
    for (uint32_t r : rules) {
      if (r >= p.count.size()) p.count.resize(r + 1, 0);
      const uint32_t count = ++p.count[r];
      if (r < p.known_rules && p.bound.passes(count)) kept_.push_back(r);
    }
    return kept_;
  }

  const bind_theory_to_examples_args& a_;
  RunBinding* run_;
  bool reduce_ = false;
  bool native_ = false;
  Ref theory_;
  std::unique_ptr<logic::Constants> constants_;
  std::unique_ptr<hyp::BindState> own_state_;
  hyp::BindState* state_ = nullptr;
  std::optional<hyp::Binder> binder_;
  std::optional<CallerRuleCache> cache_;
  ObjectTable literal_objects_, rule_objects_;
  std::vector<uint32_t> ids_, kept_;
};

// A text whose hash and equality run no code of the caller's: a str, or
// an instance of a str subclass defined in C (numpy's str_, the keys of
// folds made by numpy's array_split).
bool plain_text(PyObject* obj) {
  return PyUnicode_Check(obj) && !(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_HEAPTYPE);
}

// Whether `bar` is tqdm's own bar, whose walk gives the table's keys in
// order without running other code of the caller's.
bool plain_bar(PyObject* bar) {
  Ref cls = import_attr("tqdm.std", "tqdm");
  return reinterpret_cast<PyObject*>(Py_TYPE(bar)) == cls.get();
}

// The interpreter's side of binding a table (hyp::bind_table): the
// caller's table and HypothesisSetCache, the progress bar, the random
// draws of reduced clauses. In batches, the table and cache are exact
// maps keyed by plain texts, read ahead without running code of the
// caller's; one at a time, `one` binds as the interpreter does.
class InterpreterTable final : public hyp::TableHost {
 public:
  InterpreterTable(const bind_theory_to_examples_args& a, PyObject* hypo, TheoryBinding& binding,
                   PyObject* keys)
      : a_(a), hypo_(hypo), binding_(binding), keys_(keys), hypotheses_(check(PyList_New(0))) {}

  // One example as the interpreter binds it, its entry listed.
  void one(PyObject* example) {
    Ref entry;
    if (check(PySequence_Contains(hypo_, example))) {
      entry = check(PyObject_GetItem(hypo_, example));
    } else {
      entry = binding_.bind(check(PyObject_GetItem(a_.BK, example)).get());
      check(PyObject_SetItem(hypo_, example, entry.get()));
    }
    check(PyList_Append(hypotheses_.get(), entry.get()));
  }

  // Binds the examples in batches, walking `bar` as they are handed out.
  Ref bind_all(PyObject* bar, parallel::Pool& pool) {
    bar_ = check(PyObject_GetIter(bar));
    hyp::bind_table(*this, static_cast<size_t>(PyList_GET_SIZE(keys_)), pool,
                    [](const std::function<void()>& work) { without_gil(work); });
    Ref end(PyIter_Next(bar_.get()));  // the bar's last step closes it
    if (PyErr_Occurred()) throw HostError();
    return result();
  }

  // The ExampleHypothesisList so far.
  Ref result() { return borrow(hypotheses_.get()); }

  void begin_batch(size_t first) override {
    first_ = first;
    slots_.clear();
    literals_.clear();
    random_state_ = Ref();
    if (binding_.ready() && binding_.reduces()) random_state_ = draws();
  }

  Ahead read_ahead(size_t i, std::vector<std::string_view>& texts) override {
    PyObject* example = PyList_GET_ITEM(keys_, static_cast<Py_ssize_t>(i));
    Slot& slot = slots_.emplace_back();
    if (PyObject* cached = PyDict_GetItemWithError(hypo_, example)) {
      slot.entry = borrow(cached);
      return Ahead::kCached;
    }
    if (PyErr_Occurred()) throw HostError();
    Ref bc(PyObject_GetItem(a_.BK, example));
    if (!bc) return kept();
    try {
      if (!binding_.ready()) {
        binding_.set_up();
        if (!binding_.batches()) return Ahead::kSerial;
        if (binding_.reduces()) random_state_ = draws();
      }
      if (!binding_.readable_ahead(bc.get())) return Ahead::kAlone;
      Ref clause = binding_.working_clause(bc.get());
      Ref items = own_items(clause.get());
      texts = literal_texts(items.get(), "replace");
      literals_.push_back(std::move(items));
    } catch (const Error&) {
      if (!PyErr_Occurred()) throw;
      return kept();
    }
    slot.bottom_clause = std::move(bc);
    return Ahead::kClause;
  }

  hyp::Binder& binder() override { return binding_.binder(); }
  hyp::RuleCacheStore* store() override { return binding_.store(); }
  void interned(const std::vector<std::vector<uint32_t>>& clauses) override {
    binding_.remember(literals_, clauses);
  }
  void bound(size_t i, const std::vector<uint32_t>& rules) override {
    slot(i).entry = binding_.entry(rules);
  }

  void hand_out(size_t i) override {
    Slot& s = slot(i);
    next_bar();
    if (s.bottom_clause)
      check(
          PyDict_SetItem(hypo_, PyList_GET_ITEM(keys_, static_cast<Py_ssize_t>(i)), s.entry.get()));
    check(PyList_Append(hypotheses_.get(), s.entry.get()));
  }

  void bind_alone(size_t) override { one(next_bar().get()); }

  void set_aside() override {
    if (PyErr_Occurred()) aside_.save();
  }

  void draw_again(const std::vector<size_t>& examples) override {
    if (!random_state_) return;
    call(import_attr("random", "setstate").get(), random_state_.get());
    for (size_t i : examples) binding_.working_clause(slot(i).bottom_clause.get());
  }

  [[noreturn]] void fail(std::exception_ptr error) override {
    next_bar();
    if (aside_) aside_.raise_again();
    if (error) std::rethrow_exception(error);
    read_error_.raise_again();
  }

 private:
  // What an example of the batch holds until it is handed out.
  struct Slot {
    Ref entry;          // cached, or bound
    Ref bottom_clause;  // bound: to draw its sample again
  };
  Slot& slot(size_t i) { return slots_[i - first_]; }

  // The generator's state: random.getstate().
  static Ref draws() { return call(import_attr("random", "getstate").get()); }

  // The pending error, kept for the example's turn.
  Ahead kept() {
    read_error_.save();
    return Ahead::kFailed;
  }

  // The bar's next example.
  Ref next_bar() {
    Ref item(PyIter_Next(bar_.get()));
    if (item) return item;
    if (PyErr_Occurred()) throw HostError();
    raise(PyExc_RuntimeError, "the progress bar ended before the examples");
  }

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

// C33Y4E4 over the HypothesisSetCache `hypo` and `binding`'s RuleCache:
// the ExampleHypothesisList. Examples are bound in batches spread over
// `pool` where nothing of the caller's runs in between; else one at a
// time, as the interpreter would.
Ref bind_examples(const bind_theory_to_examples_args& a, PyObject* hypo, TheoryBinding& binding,
                  parallel::Pool& pool, bool run_caches) {
  Ref keys = check(PyMapping_Keys(a.BK));
  if (!PyList_CheckExact(keys.get())) keys = check(PySequence_List(keys.get()));
  Ref bar = progress(keys.get(), a.verbose);
  InterpreterTable table(a, hypo, binding, keys.get());
  bool batching = pool.size() > 1 && PyDict_CheckExact(a.BK) && PyDict_CheckExact(hypo) &&
                  (run_caches || PyDict_CheckExact(a.rule_set_dic)) && plain_bar(bar.get());
  for (Py_ssize_t i = 0; batching && i < PyList_GET_SIZE(keys.get()); ++i)
    batching = plain_text(PyList_GET_ITEM(keys.get(), i));
  if (batching) return table.bind_all(bar.get(), pool);
  iterate(bar.get(), [&](PyObject* example) { table.one(example); });
  return table.result();
}
}  // namespace

// ================================================================ operations

// MCBQIO7: sorts a bottom clause in place and keeps the first literal of each predicate.
Ref compress_bottom_clause(const compress_bottom_clause_args& a) { return compress(a.BC); }

// LDLCI4T: the PredicateArityTable of a sample of positive bottom clauses.
Ref build_arity_table(const build_arity_table_args& a) {
  Ref size = sample_size(a.key_size, a.size_positive_example);
  Ref one = py_int(1);
  if (check(PyObject_RichCompareBool(size.get(), one.get(), Py_LE))) size = borrow(one.get());
  Ref drawn = draw(sorted_keys(a.pos_file_dic).get(), size.get());
  hyp::ArityTable table;
  iterate(drawn.get(), [&](PyObject* key) {
    Ref compressed = compress(check(PyObject_GetItem(a.pos_file_dic, key)).get());
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(compressed.get()); ++j)
      table.add(text_arg(PyList_GET_ITEM(compressed.get(), j), "replace"));
  });
  Ref out = check(PyDict_New());
  for (const auto& [name, count] : table.entries())
    check(PyDict_SetItem(out.get(), str(name).get(), py_int(count).get()));
  return out;
}

// CRFJZ0D: seeds the generator with the number of positives, then the
// PredicateRelation of a sample of positive bottom clauses.
Ref build_predicate_relation(const build_predicate_relation_args& a) {
  call(import_attr("random", "seed").get(), a.length_positive_examples);
  Ref size = sample_size(a.key_size, a.length_positive_examples);
  if (check(PyObject_RichCompareBool(size.get(), py_int(0).get(), Py_EQ))) size = py_int(1);
  Ref drawn = draw(sorted_keys(a.positive_file_dictionary).get(), size.get());
  auto constants = constants_from(a.constant_set);
  std::string head = drawn_head(drawn.get(), *constants);
  bool set_chain = truth(a.set_chain);
  std::vector<Ref> keep;
  auto clauses = drawn_clauses(a.positive_file_dictionary, drawn.get(), keep);
  return relation_to_py(maybe_without_gil(native(*constants), [&] {
    return hyp::predicate_relation(head, clauses, *constants, set_chain);
  }));
}

// H93SMQK: the first literal of each predicate of a bottom clause, in clause order.
Ref first_literal_of_each_predicate(const first_literal_of_each_predicate_args& a) {
  Ref items = own_items(a.list_1);
  std::vector<size_t> kept = hyp::first_of_each_predicate(literal_texts(items.get(), "replace"));
  return new_list(kept.size(), [&](size_t i) {
    return borrow(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(kept[i])));
  });
}

// MT9GU2B: a random sample of bc_count literals of a bottom clause.
Ref sample_bottom_clause(const sample_bottom_clause_args& a) { return sample(a.BC, a.bc_count); }

// SSWHT1O: the meta-rule shapes of one bottom clause, recording their
// predicate multisets in the caller's track.
Ref shapes_of_bottom_clause(const shapes_of_bottom_clause_args& a) {
  Ref items = own_items(a.BC);
  std::vector<std::string_view> clause = literal_texts(items.get(), "replace");
  std::string_view head = text_arg(a.h, "replace");
  auto constants = constants_from(a.constant);
  const bool exact = truth(a.exact_literals);
  std::vector<int64_t> lengths =
      hyp::body_lengths(shape_limit(a.max_literals, exact), exact, clause.size());
  CallerShapeTrack track(a.track);
  Ref shapes = to_py_list(hyp::clause_shapes(clause, head, *constants, lengths, track));
  return check(PyTuple_Pack(2, shapes.get(), a.track));
}

// GNW45FQ: the meta-rule shapes of a sample of positive bottom clauses, each once.
Ref generate_meta_rules(const generate_meta_rules_args& a) {
  long long tenth = static_cast<long long>(static_cast<double>(check_size(a.dict_1)) * 0.1);
  Ref keys = sorted_keys(a.dict_1);
  Ref size = truth(a.key_size) ? borrow(a.key_size) : py_int(tenth == 0 ? 1 : tenth);
  Ref drawn = draw(keys.get(), size.get());
  auto constants = constants_from(a.constant);
  std::string head = drawn_head(drawn.get(), *constants);
  bool exact = truth(a.exact_literals);
  std::vector<Ref> keep;
  auto clauses = drawn_clauses(a.dict_1, drawn.get(), keep);
  const int64_t limit = shape_limit(a.max_literals, exact);
  return to_py_list(maybe_without_gil(native(*constants), [&] {
    return hyp::sample_shapes(std::move(clauses), head, *constants, limit, exact);
  }));
}

// EUSOTFW: the CandidateTheory: each meta rule instantiated with real
// predicates of matching arity that the PredicateRelation allows.
Ref build_candidate_theory(const build_candidate_theory_args& a) {
  std::string_view hd = text_arg(a.hd, "replace");
  std::optional<hyp::PairSet> native_relation = native_pairs(a.relation);
  CallerPairs interpreted(a.relation);
  const hyp::PairTest& pairs =
      native_relation ? static_cast<const hyp::PairTest&>(*native_relation) : interpreted;
  PredicatesByArity predicates(a.dict_1);
  std::optional<hyp::TheoryBuilder> builder;
  iterate(a.rule, [&](PyObject* rule) {
    std::string_view text = text_arg(rule, "replace");
    if (!builder) {
      hyp::DistinctMode mode;
      mode.equals_true = check(PyObject_RichCompareBool(a.distinct, Py_True, Py_EQ)) == 1;
      mode.truthy = truth(a.distinct);
      builder.emplace(hd, pairs, mode);
    }
    std::vector<logic::ArgList> body_args;
    std::vector<std::vector<std::string_view>> positions;
    hyp::read_meta_rule(text, [&](logic::ArgList args) {
      const std::vector<std::string>& names = predicates.of(args.size());
      positions.emplace_back(names.begin(), names.end());
      body_args.push_back(std::move(args));
    });
    maybe_without_gil(native_relation.has_value(), [&] { builder->add(body_args, positions); });
  });
  if (!builder) return check(PyList_New(0));
  return to_py_list(builder->theory());
}

// RCCQ8G2: the candidate literal lists pruned: literals matching an earlier
// kept one dropped, later positions rewritten through the matches.
Ref prune_candidate_literals(const prune_candidate_literals_args& a) {
  logic::TextConstants none;
  hyp::LiteralTable table(none);
  ObjectTable objects;
  std::vector<std::vector<uint32_t>> lists = position_lists(a.list_1, table, objects);
  std::vector<hyp::IdSpan> spans;
  for (const auto& l : lists) spans.push_back({l.data(), l.size()});
  return pruned_to_py(without_gil([&] { return hyp::prune_positions(table, spans); }), table,
                      objects);
}

// RPCCZWV: each rule's body put into chain order within two passes; rules
// that cannot be ordered are dropped.
Ref bounded_chain_order(const bounded_chain_order_args& a) {
  Ref out = check(PyList_New(0));
  iterate(a.H, [&](PyObject* rule) {
    std::optional<std::string> ordered =
        selection::chain_order(text_arg(rule, "partition"), selection::ChainPasses::kTwo);
    if (ordered) check(PyList_Append(out.get(), str(*ordered).get()));
  });
  return out;
}

// C33Y4E4: the canonical candidate rules bound to each example's bottom
// clause (an ExampleHypothesisList), filling the two caches in place.
Ref bind_theory_to_examples(const bind_theory_to_examples_args& a) {
  GcPause pause;
  TheoryBinding binding(a, nullptr);
  parallel::Pool pool(parallel::default_threads());
  Ref hypotheses = bind_examples(a, a.hypo_set_dic, binding, pool, false);
  return check(PyTuple_Pack(3, hypotheses.get(), a.hypo_set_dic, a.rule_set_dic));
}

// C33Y4E4 on the run's own caches, its worker pool made at the first call.
RunEntries bind_in_run(const bind_theory_to_examples_args& a, RunBinding& run, PyObject* max_neg) {
  if (!run.pool) run.pool = std::make_unique<parallel::Pool>(parallel::default_threads());
  run.pruned.reset();
  if (max_neg != nullptr) {
    Number bound = number_of(max_neg);
    if (bound.kind != Number::kOther) {  // a bound of another type is the interpreter's to compare
      const hyp::BindState* state = run.state.state();
      run.pruned.emplace();
      run.pruned->first_list = run.entries.size();
      run.pruned->known_rules = state != nullptr ? state->rule_count() : 0;
      run.pruned->bound = selection::CountBound::of(bound, false);
      run.pruned->count.assign(run.pruned->known_rules, 0);
    }
  }
  TheoryBinding binding(a, &run);
  Ref numbers = bind_examples(a, run.hypotheses.get(), binding, *run.pool, true);
  RunEntries out;
  out.lists.reserve(static_cast<size_t>(PyList_GET_SIZE(numbers.get())));
  iterate(numbers.get(), [&](PyObject* n) {
    out.lists.push_back(static_cast<uint32_t>(PyLong_AsUnsignedLong(n)));
  });
  out.pruned = std::move(run.pruned);
  run.pruned.reset();
  return out;
}

}  // namespace marvok::py
