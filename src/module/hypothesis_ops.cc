// Bindings of hypothesis space construction: the random draws, the
// progress bar and the caller's maps stay with the interpreter; the work
// on literal texts is done by the engine.
#include "module/hypothesis_ops.h"

#include <map>
#include <optional>
#include <unordered_set>

#include "hypothesis/arity.h"
#include "hypothesis/binding.h"
#include "hypothesis/pruning.h"
#include "hypothesis/relation.h"
#include "hypothesis/shapes.h"
#include "hypothesis/theory.h"
#include "logic/literal.h"
#include "logic/rule.h"
#include "logic/terms.h"
#include "module/convert.h"
#include "selection/chain.h"

namespace marvok::py {
namespace {

namespace hyp = marvok::hypothesis;

// ---------------------------------------------------------------- helpers

Ref random_module() { return check(PyImport_ImportModule("random")); }

// random.sample(population, k) on the interpreter's process-wide generator.
Ref sample(PyObject* population, PyObject* k) {
  Ref random = random_module();
  return check(PyObject_CallMethod(random.get(), "sample", "OO", population, k));
}

// The keys of a map, sorted ascending by the interpreter.
Ref sorted_keys(PyObject* map) {
  Ref keys = check(PyMapping_Keys(map));
  if (!PyList_CheckExact(keys.get())) keys = check(PySequence_List(keys.get()));
  check(PyList_Sort(keys.get()));
  return keys;
}

// A list or tuple as it is, anything else as a new list (the interpreter's
// error for a value that is not iterable).
Ref as_sequence(PyObject* obj) {
  if (PyList_Check(obj) || PyTuple_Check(obj)) return borrow(obj);
  return check(PySequence_List(obj));
}

Py_ssize_t seq_size(PyObject* seq) { return PySequence_Fast_GET_SIZE(seq); }
PyObject* seq_item(PyObject* seq, Py_ssize_t i) { return PySequence_Fast_GET_ITEM(seq, i); }

// The texts of a list or tuple; `method` names the str method that the
// parser would call on an element that is not a text.
std::vector<std::string_view> literal_texts(PyObject* seq, const char* method) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<size_t>(seq_size(seq)));
  for (Py_ssize_t i = 0; i < seq_size(seq); ++i) out.push_back(text_arg(seq_item(seq, i), method));
  return out;
}

// The keys drawn from a table: random.sample(keys, size) as a list or tuple.
Ref draw(PyObject* keys, PyObject* size) { return as_sequence(sample(keys, size).get()); }

// The HeadTemplate of the first drawn key.
std::string drawn_head(PyObject* drawn, const logic::Constants& constants) {
  Ref first = check(PySequence_GetItem(drawn, 0));
  return logic::head_template(text_arg(first.get(), "replace"), constants);
}

// The literal texts of the bottom clause table[drawn[i]]; the sequence
// that holds them is kept alive in `keep`.
std::vector<std::string_view> drawn_clause(PyObject* table, PyObject* drawn, Py_ssize_t i,
                                           std::vector<Ref>& keep) {
  Ref bc = check(PyObject_GetItem(table, seq_item(drawn, i)));
  Ref seq = as_sequence(bc.get());
  std::vector<std::string_view> texts = literal_texts(seq.get(), "replace");
  keep.push_back(std::move(seq));
  return texts;
}

Ref py_long(long long v) { return check(PyLong_FromLongLong(v)); }

// int(n * 0.1) with the interpreter's arithmetic.
Ref tenth_of(PyObject* n) {
  Ref factor = check(PyFloat_FromDouble(0.1));
  Ref product = check(PyNumber_Multiply(n, factor.get()));
  return check(PyNumber_Long(product.get()));
}

Ref new_list(const std::vector<std::string>& texts) { return to_py_list(texts); }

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

// ---------------------------------------------------------------- arity table

// Sorts `bc` in place with the interpreter and gives its compressed form.
Ref compress(PyObject* bc) {
  Ref done = check(PyObject_CallMethod(bc, "sort", nullptr));
  Ref seq = as_sequence(bc);
  std::vector<std::string_view> texts = literal_texts(seq.get(), "split");
  std::vector<size_t> kept = hyp::compressed_positions(texts);
  Ref out = check(PyList_New(static_cast<Py_ssize_t>(kept.size())));
  for (size_t i = 0; i < kept.size(); ++i) {
    PyObject* item = seq_item(seq.get(), static_cast<Py_ssize_t>(kept[i]));
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), Py_NewRef(item));
  }
  return out;
}

// ---------------------------------------------------------------- shapes

// The caller's PredicateComboTrack: keys are tuples of predicate names. A
// track made inside one call is hyp::LocalShapeTrack (src/hypothesis/shapes.h).
class CallerShapeTrack : public hyp::ShapeTrack {
 public:
  explicit CallerShapeTrack(PyObject* track) : track_(track) {}
  bool contains(const std::vector<std::string_view>& key) override {
    Ref k = tuple_of(key);
    return check(PySequence_Contains(track_, k.get())) == 1;
  }
  void add(const std::vector<std::string_view>& key) override {
    Ref k = tuple_of(key);
    Ref empty = str("");
    check(PyObject_SetItem(track_, k.get(), empty.get()));
  }

 private:
  static Ref tuple_of(const std::vector<std::string_view>& key) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(key.size())));
    for (size_t i = 0; i < key.size(); ++i)
      PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), str(key[i]).release());
    return t;
  }
  PyObject* track_;
};

// The body lengths of the shapes: `max_literals` alone when `exact`, else
// 1 to `max_literals`; the interpreter's errors for values that its range
// or combinations refuse. Lengths above `longest` yield nothing.
std::vector<int64_t> shape_lengths(PyObject* max_literals, bool exact, size_t longest) {
  if (exact) {
    Ref empty = check(PyTuple_New(0));
    Ref itertools = check(PyImport_ImportModule("itertools"));
    Ref probe = check(
        PyObject_CallMethod(itertools.get(), "combinations", "OO", empty.get(), max_literals));
    Py_ssize_t l = PyNumber_AsSsize_t(max_literals, nullptr);
    if (l == -1 && PyErr_Occurred()) throw HostError();
    return {static_cast<int64_t>(l)};
  }
  Ref one = py_long(1);
  Ref stop = check(PyNumber_Add(max_literals, one.get()));
  Ref range = check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "OO",
                                          one.get(), stop.get()));
  Py_ssize_t top = PyNumber_AsSsize_t(max_literals, nullptr);
  if (top == -1 && PyErr_Occurred()) throw HostError();
  std::vector<int64_t> out;
  for (int64_t l = 1; l <= top && static_cast<size_t>(l) <= longest; ++l) out.push_back(l);
  return out;
}

// ---------------------------------------------------------------- candidate theory

// Membership in the caller's PredicateRelation by the interpreter's `in`;
// a relation of text pairs is read natively into hyp::PairSet
// (src/hypothesis/theory.h).
class CallerPairs : public hyp::PairTest {
 public:
  explicit CallerPairs(PyObject* relation) : relation_(relation) {}
  bool holds(std::string_view a, std::string_view b) const override {
    Ref pair = check(PyList_New(2));
    PyList_SET_ITEM(pair.get(), 0, str(a).release());
    PyList_SET_ITEM(pair.get(), 1, str(b).release());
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

// ---------------------------------------------------------------- binding

// The run's RuleCache: the caller's map from sorted literal-text tuples to
// the canonical RuleString or an empty list.
class CallerRuleCache : public hyp::RuleCacheStore {
 public:
  CallerRuleCache(PyObject* map, hyp::Binder& binder, ObjectTable& literals, ObjectTable& rules)
      : map_(map), binder_(binder), literals_(literals), rules_(rules) {}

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
      uint32_t id = binder_.add_rule(utf8(value));
      rules_.remember(id, value);
      return hyp::Verdict{false, id};
    }
    Ref empty = check(PyList_New(0));
    if (check(PyObject_RichCompareBool(value, empty.get(), Py_EQ))) return hyp::Verdict{};
    no_attribute(value, "partition");
  }

  void store(const std::vector<uint32_t>& key, const hyp::Verdict& verdict) override {
    if (!key_ || key != key_ids_) key_ = tuple_of(key);
    Ref value = verdict.rejected
                    ? check(PyList_New(0))
                    : borrow(rules_.get(verdict.rule, binder_.rule_text(verdict.rule)));
    check(PyObject_SetItem(map_, key_.get(), value.get()));
  }

 private:
  Ref tuple_of(const std::vector<uint32_t>& key) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(key.size())));
    for (size_t i = 0; i < key.size(); ++i) {
      PyObject* obj = literals_.get(key[i], binder_.literal_text(key[i]));
      PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Py_NewRef(obj));
    }
    return t;
  }

  PyObject* map_;
  hyp::Binder& binder_;
  ObjectTable& literals_;
  ObjectTable& rules_;
  std::vector<uint32_t> key_ids_;
  Ref key_;
};

}  // namespace

// ================================================================ operations

PyObject* op_MCBQIO7(PyObject* const* a) {
  return guarded([&]() -> PyObject* { return compress(a[0]).release(); });
}

PyObject* op_LDLCI4T(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject* pos = a[0];
    Ref size = truth(a[4]) ? borrow(a[4]) : tenth_of(a[2]);
    Ref one = py_long(1);
    if (check(PyObject_RichCompareBool(size.get(), one.get(), Py_LE))) size = borrow(one.get());
    Ref keys = sorted_keys(pos);
    Ref drawn = draw(keys.get(), size.get());
    hyp::ArityTable table;
    for (Py_ssize_t i = 0; i < seq_size(drawn.get()); ++i) {
      Ref bc = check(PyObject_GetItem(pos, seq_item(drawn.get(), i)));
      Ref compressed = compress(bc.get());
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(compressed.get()); ++j)
        table.add(text_arg(PyList_GET_ITEM(compressed.get(), j), "replace"));
    }
    Ref out = check(PyDict_New());
    for (const auto& [name, count] : table.entries())
      check(PyDict_SetItem(out.get(), str(name).get(), py_long(count).get()));
    return out.release();
  });
}

PyObject* op_CRFJZ0D(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject* pos = a[0];
    PyObject* length = a[1];
    Ref random = random_module();
    Ref seeded = check(PyObject_CallMethod(random.get(), "seed", "O", length));
    Ref size = truth(a[3]) ? borrow(a[3]) : tenth_of(length);
    Ref zero = py_long(0);
    if (check(PyObject_RichCompareBool(size.get(), zero.get(), Py_EQ))) size = py_long(1);
    Ref keys = sorted_keys(pos);
    Ref drawn = draw(keys.get(), size.get());
    auto constants = constants_from(a[2]);
    std::string head = drawn_head(drawn.get(), *constants);
    bool set_chain = truth(a[4]);
    std::vector<Ref> keep;
    std::vector<std::vector<std::string_view>> clauses;
    for (Py_ssize_t i = 0; i < seq_size(drawn.get()); ++i)
      clauses.push_back(drawn_clause(pos, drawn.get(), i, keep));
    std::vector<hyp::PredicatePair> relation =
        hyp::predicate_relation(head, clauses, *constants, set_chain);
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(relation.size())));
    for (size_t i = 0; i < relation.size(); ++i) {
      Ref pair = check(PyList_New(2));
      PyList_SET_ITEM(pair.get(), 0, str(relation[i].first).release());
      PyList_SET_ITEM(pair.get(), 1, str(relation[i].second).release());
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return out.release();
  });
}

PyObject* op_H93SMQK(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    Ref seq = as_sequence(a[0]);
    std::vector<size_t> kept = hyp::first_of_each_predicate(literal_texts(seq.get(), "replace"));
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(kept.size())));
    for (size_t i = 0; i < kept.size(); ++i)
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                      Py_NewRef(seq_item(seq.get(), static_cast<Py_ssize_t>(kept[i]))));
    return out.release();
  });
}

PyObject* op_MT9GU2B(PyObject* const* a) {
  return guarded([&]() -> PyObject* { return sample(a[0], a[1]).release(); });
}

PyObject* op_SSWHT1O(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    Ref seq = as_sequence(a[0]);
    std::vector<std::string_view> clause = literal_texts(seq.get(), "replace");
    std::string_view head = text_arg(a[1], "replace");
    auto constants = constants_from(a[2]);
    std::vector<int64_t> lengths = shape_lengths(a[3], truth(a[4]), clause.size());
    CallerShapeTrack track(a[5]);
    Ref shapes = new_list(hyp::clause_shapes(clause, head, *constants, lengths, track));
    return PyTuple_Pack(2, shapes.get(), a[5]);
  });
}

PyObject* op_GNW45FQ(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject* table = a[0];
    Py_ssize_t m = PyObject_Size(table);
    if (m < 0) throw HostError();
    long long tenth = static_cast<long long>(static_cast<double>(m) * 0.1);
    Ref keys = sorted_keys(table);
    Ref size = truth(a[4]) ? borrow(a[4]) : py_long(tenth == 0 ? 1 : tenth);
    Ref drawn = draw(keys.get(), size.get());
    auto constants = constants_from(a[1]);
    std::string head = drawn_head(drawn.get(), *constants);
    bool exact = truth(a[3]);

    std::vector<Ref> keep;
    std::vector<std::vector<std::string_view>> clauses;
    size_t longest = 0;
    for (Py_ssize_t i = 0; i < seq_size(drawn.get()); ++i) {
      std::vector<std::string_view> texts = drawn_clause(table, drawn.get(), i, keep);
      if (texts.size() > 50) {
        std::vector<std::string_view> reduced;
        for (size_t k : hyp::first_of_each_predicate(texts)) reduced.push_back(texts[k]);
        texts = std::move(reduced);
      }
      longest = std::max(longest, texts.size());
      clauses.push_back(std::move(texts));
    }
    std::vector<int64_t> lengths = shape_lengths(a[2], exact, longest);
    hyp::LocalShapeTrack track;
    std::vector<std::string> shapes;
    std::unordered_set<std::string> made;
    for (const auto& clause : clauses)
      for (std::string& s : hyp::clause_shapes(clause, head, *constants, lengths, track))
        if (made.insert(s).second) shapes.push_back(std::move(s));
    return new_list(shapes).release();
  });
}

PyObject* op_EUSOTFW(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    std::string_view hd = text_arg(a[0], "replace");
    PyObject* table = a[2];
    PyObject* relation = a[3];
    std::optional<hyp::PairSet> native = native_pairs(relation);
    CallerPairs interpreted(relation);
    const hyp::PairTest& pairs = native ? static_cast<const hyp::PairTest&>(*native) : interpreted;

    Ref items;  // the table's (key, value) pairs, read when first needed
    std::map<size_t, std::vector<std::string>> by_arity;
    auto keys_of_arity = [&](size_t count) -> const std::vector<std::string>& {
      auto found = by_arity.find(count);
      if (found != by_arity.end()) return found->second;
      if (!items) items = check(PyMapping_Items(table));
      Ref c = py_long(static_cast<long long>(count));
      std::vector<std::string> names;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        Ref key = check(PySequence_GetItem(item, 0));
        Ref value = check(PySequence_GetItem(item, 1));
        if (check(PyObject_RichCompareBool(value.get(), c.get(), Py_EQ)))
          names.emplace_back(text_arg(key.get(), "replace"));
      }
      return by_arity.emplace(count, std::move(names)).first->second;
    };

    std::optional<hyp::TheoryBuilder> builder;
    Ref it = check(PyObject_GetIter(a[1]));
    while (PyObject* raw = PyIter_Next(it.get())) {
      Ref rule(raw);
      std::string text;
      for (char ch : text_arg(rule.get(), "replace"))
        if (ch != ' ') text += ch;
      if (!builder) {
        hyp::DistinctMode mode;
        mode.equals_true = check(PyObject_RichCompareBool(a[4], Py_True, Py_EQ)) == 1;
        mode.truthy = truth(a[4]);
        builder.emplace(hd, pairs, mode);
      }
      std::vector<logic::ArgList> body_args;
      std::vector<std::vector<std::string_view>> positions;
      for (std::string_view lit : logic::body_literals(logic::split_rule(text).body)) {
        body_args.push_back(logic::read_literal(lit).args);
        const std::vector<std::string>& names = keys_of_arity(body_args.back().size());
        positions.emplace_back(names.begin(), names.end());
      }
      builder->add(body_args, positions);
    }
    if (PyErr_Occurred()) throw HostError();
    if (!builder) return PyList_New(0);
    return new_list(builder->theory()).release();
  });
}

PyObject* op_RCCQ8G2(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    logic::TextConstants none;
    hyp::LiteralTable table(none);
    ObjectTable objects;
    Ref outer = as_sequence(a[0]);
    std::vector<Ref> keep;
    std::vector<std::vector<uint32_t>> lists;
    for (Py_ssize_t k = 0; k < seq_size(outer.get()); ++k) {
      Ref seq = as_sequence(seq_item(outer.get(), k));
      std::vector<uint32_t> ids;
      for (Py_ssize_t i = 0; i < seq_size(seq.get()); ++i) {
        PyObject* item = seq_item(seq.get(), i);
        uint32_t id = table.add(text_arg(item, "replace"));
        objects.remember(id, item);
        ids.push_back(id);
      }
      lists.push_back(std::move(ids));
      keep.push_back(std::move(seq));
    }
    std::vector<hyp::IdSpan> spans;
    for (const auto& l : lists) spans.push_back({l.data(), l.size()});
    std::vector<std::vector<uint32_t>> pruned = hyp::prune_positions(table, spans);
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(pruned.size())));
    for (size_t k = 0; k < pruned.size(); ++k) {
      Ref list = check(PyList_New(static_cast<Py_ssize_t>(pruned[k].size())));
      for (size_t i = 0; i < pruned[k].size(); ++i) {
        uint32_t id = pruned[k][i];
        PyObject* obj = k == 0 ? objects.get(id, table.text(id)) : nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        obj ? Py_NewRef(obj) : str(table.text(id)).release());
      }
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), list.release());
    }
    return out.release();
  });
}

PyObject* op_RPCCZWV(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    Ref out = check(PyList_New(0));
    Ref it = check(PyObject_GetIter(a[0]));
    while (PyObject* raw = PyIter_Next(it.get())) {
      Ref rule(raw);
      std::optional<std::string> ordered =
          selection::chain_order(text_arg(rule.get(), "partition"), selection::ChainPasses::kTwo);
      if (ordered) check(PyList_Append(out.get(), str(*ordered).get()));
    }
    if (PyErr_Occurred()) throw HostError();
    return out.release();
  });
}

PyObject* op_C33Y4E4(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject* bk = a[0];
    PyObject* hypo_set = a[4];
    PyObject* rule_set = a[5];
    Ref keys = check(PyMapping_Keys(bk));
    Ref tqdm_module = check(PyImport_ImportModule("tqdm"));
    Ref tqdm = check(PyObject_GetAttrString(tqdm_module.get(), "tqdm"));
    Ref bar_args = check(PyTuple_Pack(1, keys.get()));
    Ref bar_kwargs = check(Py_BuildValue("{s:O}", "disable", a[8]));
    Ref bar = check(PyObject_Call(tqdm.get(), bar_args.get(), bar_kwargs.get()));
    Ref it = check(PyObject_GetIter(bar.get()));
    Ref hypotheses = check(PyList_New(0));

    // Set up when the first example needs binding.
    bool ready = false, reduce = false;
    std::unique_ptr<logic::Constants> constants;
    std::vector<Ref> theory_keep;
    std::optional<hyp::Binder> binder;
    std::optional<CallerRuleCache> cache;
    ObjectTable literal_objects, rule_objects;
    std::vector<uint32_t> ids;

    while (PyObject* raw = PyIter_Next(it.get())) {
      Ref example(raw);
      if (check(PySequence_Contains(hypo_set, example.get()))) {
        Ref stored = check(PyObject_GetItem(hypo_set, example.get()));
        check(PyList_Append(hypotheses.get(), stored.get()));
        continue;
      }
      Ref bc = check(PyObject_GetItem(bk, example.get()));
      if (!ready) {
        reduce = truth(a[9]);
        hyp::BindOptions options;
        options.optimize = truth(a[7]);
        options.rule_noise_check = truth(a[11]);
        options.chain_order = [](std::string_view rule) {
          return selection::chain_order(rule, selection::ChainPasses::kTwo);
        };
        Ref theory = as_sequence(a[2]);
        std::vector<std::string_view> rules = literal_texts(theory.get(), "partition");
        theory_keep.push_back(std::move(theory));
        std::string_view head = rules.empty() ? std::string_view() : text_arg(a[1], "replace");
        constants = constants_from(a[6]);
        binder.emplace(head, rules, *constants, options);
        cache.emplace(rule_set, *binder, literal_objects, rule_objects);
        ready = true;
      }
      if (reduce) bc = sample(bc.get(), a[10]);
      Ref entry = check(PyList_New(0));
      if (!theory_keep.empty() && PySequence_Fast_GET_SIZE(theory_keep[0].get()) > 0) {
        Ref seq = as_sequence(bc.get());
        ids.clear();
        for (Py_ssize_t i = 0; i < seq_size(seq.get()); ++i) {
          PyObject* item = seq_item(seq.get(), i);
          uint32_t id = binder->add_literal(text_arg(item, "replace"));
          literal_objects.remember(id, item);
          ids.push_back(id);
        }
        for (uint32_t r : binder->bind(ids, *cache))
          check(PyList_Append(entry.get(), rule_objects.get(r, binder->rule_text(r))));
      }
      check(PyObject_SetItem(hypo_set, example.get(), entry.get()));
      check(PyList_Append(hypotheses.get(), entry.get()));
    }
    if (PyErr_Occurred()) throw HostError();
    return PyTuple_Pack(3, hypotheses.get(), hypo_set, rule_set);
  });
}

}  // namespace marvok::py
