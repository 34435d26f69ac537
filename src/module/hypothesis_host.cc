// The interpreter's side of hypothesis space construction (see
// module/hypothesis_host.h).
#include "module/hypothesis_host.h"

#include <functional>

#include "module/convert.h"
#include "selection/chain.h"

namespace marvok::py {

namespace hyp = marvok::hypothesis;

// Calls random.sample on the interpreter's shared generator, so every draw moves the state that
// draws() captures and draw_again restores.
Ref sample(PyObject* population, PyObject* k) {
  return call(import_attr("random", "sample").get(), population, k);
}

// Each element goes through text_arg with `method`. The views come from the tuple's elements, so
// callers keep the tuple alive while they use them (the `keep` vectors, literals_).
std::vector<std::string_view> literal_texts(PyObject* tuple, const char* method) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<size_t>(PyTuple_GET_SIZE(tuple)));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i)
    out.push_back(text_arg(PyTuple_GET_ITEM(tuple, i), method));
  return out;
}

// ---------------------------------------------------------------- shapes

bool CallerShapeTrack::contains(const std::vector<std::string_view>& key) {
  // The key becomes a fresh tuple of str, and the caller's track answers the interpreter's `in`.
  // check turns a -1 result into a thrown error.
  return check(PySequence_Contains(track_, tuple_of(key).get())) == 1;
}

void CallerShapeTrack::add(const std::vector<std::string_view>& key) {
  // The stored value is an empty str; only membership of the key is ever read.
  check(PyObject_SetItem(track_, tuple_of(key).get(), str("").get()));
}

Ref CallerShapeTrack::tuple_of(const std::vector<std::string_view>& key) {
  return new_tuple(key.size(), [&](size_t i) { return str(key[i]); });
}

// ---------------------------------------------------------------- candidate theory

bool CallerPairs::holds(std::string_view a, std::string_view b) const {
  // The pair is built as a list, not a tuple, because relation_to_py makes the relation out of [a,
  // b] lists, and a tuple never equals a list.
  Ref pair = new_list(2, [&](size_t k) { return str(k == 0 ? a : b); });
  return check(PySequence_Contains(relation_, pair.get())) == 1;
}

// Only an exact list is read natively; any other relation is asked through CallerPairs instead.
std::optional<hyp::PairSet> native_pairs(PyObject* relation) {
  if (!PyList_CheckExact(relation)) return std::nullopt;
  hyp::PairSet pairs;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(relation); ++i) {
    PyObject* el = PyList_GET_ITEM(relation, i);
    if (PyList_CheckExact(el)) {
      // A list of another length can never equal a two-element list, so it is skipped.
      if (PyList_GET_SIZE(el) != 2) continue;
      PyObject* a = PyList_GET_ITEM(el, 0);
      PyObject* b = PyList_GET_ITEM(el, 1);
      // Elements other than exact str could compare by the caller's own equality, so the whole
      // relation falls back to the interpreter.
      if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return std::nullopt;
      pairs.add(utf8(a), utf8(b));
    } else if (!(PyTuple_CheckExact(el) || PyUnicode_CheckExact(el) || PyLong_CheckExact(el) ||
                 PyFloat_CheckExact(el) || el == Py_None || PyBool_Check(el))) {
      // Tuples, texts, numbers, None and bools never equal a list and are skipped; any other type
      // might define its own equality, so the native read gives up.
      return std::nullopt;
    }
  }
  return pairs;
}

// Results are memoized per arity. The table's items are snapshotted on the first miss, so later
// changes to the table are not seen.
const std::vector<std::string>& PredicatesByArity::of(size_t count) {
  auto found = by_arity_.find(count);
  if (found != by_arity_.end()) return found->second;
  if (!items_) items_ = check(PyMapping_Items(table_));
  Ref c = py_int(static_cast<long long>(count));
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items_.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items_.get(), i);
    Ref key = check(PySequence_GetItem(item, 0));
    Ref value = check(PySequence_GetItem(item, 1));
    // Uses the interpreter's ==, so a value of 2.0 matches a count of 2.
    if (check(PyObject_RichCompareBool(value.get(), c.get(), Py_EQ)))
      names.emplace_back(text_arg(key.get(), "replace"));
  }
  // std::map keeps element references stable, so the returned reference survives later emplaces.
  return by_arity_.emplace(count, std::move(names)).first->second;
}

// ---------------------------------------------------------------- the caller's RuleCache

std::optional<hyp::Verdict> CallerRuleCache::find(const std::vector<uint32_t>& key) {
  // The ids and the tuple are kept so that a store for the same key right after reuses the tuple
  // instead of building it again.
  key_ids_ = key;
  key_ = tuple_of(key);
  PyObject* value = nullptr;
  Ref owned;
  // For an exact dict, GetItemWithError separates a missing key from an error. Other maps are
  // asked with `in` and then a lookup, and either step may run the caller's code.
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
  // A strong reference keeps the value alive while add_rule and remember run.
  Ref hold = borrow(value);
  // A text value is an accepted rule: its text is interned and its object is remembered, so store
  // and entry hand back that same object.
  if (PyUnicode_Check(value)) {
    uint32_t id = state_.add_rule(utf8(value));
    rules_.remember(id, value);
    return hyp::Verdict{false, id};
  }
  Ref empty = check(PyList_New(0));
  // A value equal to an empty list marks a rejected key and is returned as a default Verdict.
  if (check(PyObject_RichCompareBool(value, empty.get(), Py_EQ))) return hyp::Verdict{};
  // Any other value goes to not_text with "partition", the method the parser would call on it.
  not_text(value, "partition");
}

void CallerRuleCache::store(const std::vector<uint32_t>& key, const hyp::Verdict& verdict) {
  // The tuple from the last find is reused only when its ids match this key.
  if (!key_ || key != key_ids_) key_ = tuple_of(key);
  // A rejection is stored as a fresh empty list; otherwise the value is what rules_ gives for the
  // rule id, given the rule's text.
  Ref value = verdict.rejected ? check(PyList_New(0))
                               : borrow(rules_.get(verdict.rule, state_.rule_text(verdict.rule)));
  check(PyObject_SetItem(map_, key_.get(), value.get()));
}

Ref CallerRuleCache::tuple_of(const std::vector<uint32_t>& key) {
  return new_tuple(key.size(), [&](size_t i) {
    // Keys are built from the literal objects remembered by read and remember.
    return borrow(literals_.get(key[i], state_.literal_text(key[i])));
  });
}

// ---------------------------------------------------------------- one binding call

void TheoryBinding::set_up() {
  // binder_ is emplaced last, so ready() turns true only after every step below has succeeded.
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
  // The head is read only when there are rules, so an empty theory never checks a_.head.
  std::string_view head = texts.empty() ? std::string_view() : text_arg(a_.head, "replace");
  std::unique_ptr<logic::Constants> constants = constants_from(a_.constant);
  native_ = native(*constants);
  // In a run, the run's state adopts the constants and there is no caller cache, so store()
  // returns null. Otherwise a private state is paired with the caller's rule_set_dic.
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

bool TheoryBinding::batches() const {
  return native_ && binder_->batches() && PySequence_Fast_GET_SIZE(theory_.get()) > 0;
}

bool TheoryBinding::readable_ahead(PyObject* bottom_clause) const {
  if (!PyList_CheckExact(bottom_clause) && !PyTuple_CheckExact(bottom_clause)) return false;
  // In a run, literals key only the run's caches, so any element type may be read ahead. Otherwise
  // every element must be an exact str, because they become keys of the caller's dict.
  if (run_ != nullptr) return true;
  Ref items = own_items(bottom_clause);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
    if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(items.get(), i))) return false;
  return true;
}

Ref TheoryBinding::working_clause(PyObject* bottom_clause) {
  // When reduce_ is set, each call draws from the generator, so calls must stay in example order.
  return reduce_ ? sample(bottom_clause, a_.bc_count) : borrow(bottom_clause);
}

void TheoryBinding::read(PyObject* clause, std::vector<uint32_t>& ids) {
  Ref items = own_items(clause);
  ids.clear();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    uint32_t id = state_->add_literal(text_arg(item, "replace"));
    // Objects are remembered only for the caller's RuleCache keys.
    if (run_ == nullptr) literal_objects_.remember(id, item);
    ids.push_back(id);
  }
}

void TheoryBinding::remember(const std::vector<Ref>& literals,
                             const std::vector<std::vector<uint32_t>>& ids) {
  if (run_ != nullptr) return;
  // literals[c] and ids[c] line up in the order read_ahead pushed them, and element k of the tuple
  // has id ids[c][k].
  for (size_t c = 0; c < literals.size(); ++c)
    for (size_t k = 0; k < ids[c].size(); ++k)
      literal_objects_.remember(ids[c][k], PyTuple_GET_ITEM(literals[c].get(), k));
}

Ref TheoryBinding::entry(const std::vector<uint32_t>& rules) {
  // In a run, the kept rules go into the run's entry store, and the number it returns comes back
  // as an int.
  if (run_ != nullptr) return check(PyLong_FromUnsignedLong(run_->entries.add(kept(rules))));
  return new_list(rules.size(), [&](size_t i) {
    return borrow(rule_objects_.get(rules[i], state_->rule_text(rules[i])));
  });
}

Ref TheoryBinding::bind(PyObject* bottom_clause) {
  set_up();
  // The sample is drawn before the empty-theory check, so the generator advances once per example
  // either way.
  Ref bc = working_clause(bottom_clause);
  if (PySequence_Fast_GET_SIZE(theory_.get()) == 0) return entry({});
  read(bc.get(), ids_);
  return entry(binder_->bind(ids_, store()));
}

// Called only in a run. Ids at or above known_rules are new in this call and are dropped. A known
// rule is counted on each entry it appears in and is kept only while bound.passes accepts that
// count.
const std::vector<uint32_t>& TheoryBinding::kept(const std::vector<uint32_t>& rules) {
  if (!run_->pruned) return rules;
  PrunedEntries& p = *run_->pruned;
  kept_.clear();
  for (uint32_t r : rules) {
    // The count vector grows to cover ids that are new in this call.
    if (r >= p.count.size()) p.count.resize(r + 1, 0);
    const uint32_t count = ++p.count[r];
    if (r < p.known_rules && p.bound.passes(count)) kept_.push_back(r);
  }
  return kept_;
}

// ---------------------------------------------------------------- binding a table

void InterpreterTable::one(PyObject* example) {
  Ref entry;
  // Cache hits are read through `in` and a lookup on the caller's map; misses are bound, stored,
  // and then appended like hits.
  if (check(PySequence_Contains(hypo_, example))) {
    entry = check(PyObject_GetItem(hypo_, example));
  } else {
    entry = binding_.bind(check(PyObject_GetItem(a_.BK, example)).get());
    check(PyObject_SetItem(hypo_, example, entry.get()));
  }
  check(PyList_Append(hypotheses_.get(), entry.get()));
}

Ref InterpreterTable::bind_all(PyObject* bar, parallel::Pool& pool) {
  bar_ = check(PyObject_GetIter(bar));
  hyp::bind_table(*this, static_cast<size_t>(PyList_GET_SIZE(keys_)), pool,
                  [](const std::function<void()>& work) { without_gil(work); });
  // One more step past the last example exhausts the bar's iterator.
  Ref end(PyIter_Next(bar_.get()));  // the bar's last step closes it
  if (PyErr_Occurred()) throw HostError();
  return result();
}

void InterpreterTable::begin_batch(size_t first) {
  first_ = first;
  slots_.clear();
  literals_.clear();
  random_state_ = Ref();
  // The generator's state is captured at the start of the batch so that draw_again can replay the
  // batch's draws.
  if (binding_.ready() && binding_.reduces()) random_state_ = draws();
}

InterpreterTable::Ahead InterpreterTable::read_ahead(size_t i,
                                                     std::vector<std::string_view>& texts) {
  PyObject* example = PyList_GET_ITEM(keys_, static_cast<Py_ssize_t>(i));
  // A slot is appended for each example, so slot(i) requires read_ahead calls in order starting
  // from first_.
  Slot& slot = slots_.emplace_back();
  if (PyObject* cached = PyDict_GetItemWithError(hypo_, example)) {
    slot.entry = borrow(cached);
    return Ahead::kCached;
  }
  if (PyErr_Occurred()) throw HostError();
  Ref bc(PyObject_GetItem(a_.BK, example));
  // A missing bottom clause is saved rather than raised now, so fail raises it at the example's
  // turn.
  if (!bc) return kept();
  try {
    if (!binding_.ready()) {
      binding_.set_up();
      if (!binding_.batches()) return Ahead::kSerial;
      // set_up has only just learned reduce_, so the generator's state is captured here before the
      // first draw.
      if (binding_.reduces()) random_state_ = draws();
    }
    if (!binding_.readable_ahead(bc.get())) return Ahead::kAlone;
    Ref clause = binding_.working_clause(bc.get());
    Ref items = own_items(clause.get());
    texts = literal_texts(items.get(), "replace");
    literals_.push_back(std::move(items));
  } catch (const Error&) {
    // Only an Error with a pending interpreter error is kept for later; anything else propagates.
    if (!PyErr_Occurred()) throw;
    return kept();
  }
  slot.bottom_clause = std::move(bc);
  return Ahead::kClause;
}

void InterpreterTable::hand_out(size_t i) {
  Slot& s = slot(i);
  next_bar();
  // Only bound examples are stored; cached entries are already in hypo_.
  if (s.bottom_clause)
    check(PyDict_SetItem(hypo_, PyList_GET_ITEM(keys_, static_cast<Py_ssize_t>(i)), s.entry.get()));
  check(PyList_Append(hypotheses_.get(), s.entry.get()));
}

void InterpreterTable::draw_again(const std::vector<size_t>& examples) {
  if (!random_state_) return;
  call(import_attr("random", "setstate").get(), random_state_.get());
  // The generator is restored to the batch start and the listed examples' samples are drawn again
  // in order and discarded, leaving the generator where those draws end.
  for (size_t i : examples) binding_.working_clause(slot(i).bottom_clause.get());
}

void InterpreterTable::fail(std::exception_ptr error) {
  next_bar();
  // An error that was set aside takes priority over the given one, which in turn comes before the
  // saved read error.
  if (aside_) aside_.raise_again();
  if (error) std::rethrow_exception(error);
  read_error_.raise_again();
}

Ref InterpreterTable::draws() { return call(import_attr("random", "getstate").get()); }

InterpreterTable::Ahead InterpreterTable::kept() {
  read_error_.save();
  return Ahead::kFailed;
}

Ref InterpreterTable::next_bar() {
  Ref item(PyIter_Next(bar_.get()));
  if (item) return item;
  if (PyErr_Occurred()) throw HostError();
  // The bar must yield one item per example; running short is an error.
  raise(PyExc_RuntimeError, "the progress bar ended before the examples");
}

}  // namespace marvok::py
