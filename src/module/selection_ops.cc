// Bindings of theory selection and body rewriting: coverage maps, the
// greedy selection, chain ordering and recursion folding. The engine
// works on rule ids and positions; rule identity (hash and equality),
// thresholds, scores' ordering (numpy's argsort) and printing stay with
// the interpreter.
#include "module/selection_ops.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "module/convert.h"
#include "selection/chain.h"
#include "selection/coverage.h"
#include "selection/fold.h"
#include "selection/greedy.h"

namespace marvok::py {
namespace {

// Calls f(item) for each element of a list, the list's size re-read at
// each step and each item held while f runs (f may run user code).
template <class F>
void each_item(PyObject* list, F&& f) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = borrow(PyList_GET_ITEM(list, i));
    f(item.get());
  }
}

// A list holding the elements of any iterable (a list itself is copied,
// so later changes to the caller's list cannot reach us).
Ref as_list(PyObject* iterable) { return check(PySequence_List(iterable)); }

PyObject* builtin(const char* name) {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  PyObject* f = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
  if (f == nullptr) raise(PyExc_RuntimeError, std::string("no builtin ") + name);
  return f;
}

// `count >= bound` (or <=) as the interpreter answers it, natively for
// ints and floats, through the interpreter for any other bound.
class Threshold {
 public:
  Threshold(PyObject* bound, int op) : bound_(bound), op_(op) {
    if (PyLong_CheckExact(bound) || PyBool_Check(bound)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(bound, &overflow);
      if (v == -1 && PyErr_Occurred()) throw HostError();
      kind_ = overflow > 0 ? kAbove : overflow < 0 ? kBelow : kInt;
      int_ = v;
    } else if (PyFloat_CheckExact(bound)) {
      kind_ = kFloat;
      real_ = PyFloat_AS_DOUBLE(bound);
    }
  }

  bool passes(size_t count) const {
    bool ge = op_ == Py_GE;
    switch (kind_) {
      case kAbove:
        return !ge;  // the bound exceeds every count
      case kBelow:
        return ge;
      case kInt: {
        long long c = static_cast<long long>(count);
        return ge ? c >= int_ : c <= int_;
      }
      case kFloat: {
        double c = static_cast<double>(count);  // exact: counts stay below 2**53
        return ge ? c >= real_ : c <= real_;
      }
      case kObject:
        break;
    }
    Ref c = check(PyLong_FromSize_t(count));
    return check(PyObject_RichCompareBool(c.get(), bound_, op_)) == 1;
  }

 private:
  enum Kind { kInt, kAbove, kBelow, kFloat, kObject };
  PyObject* bound_;
  int op_;
  Kind kind_ = kObject;
  long long int_ = 0;
  double real_ = 0;
};

// Numbers rules by the interpreter's hash and equality; the first object
// met stands for all equal ones, as a set keeps its first member.
class RuleIds {
 public:
  RuleIds() : ids_(check(PyDict_New())) {}

  // The id of `item`, numbering it when `add`; kNoRule for an unknown
  // item when not adding. Unhashable items raise the interpreter's error.
  uint32_t id(PyObject* item, bool add) {
    PyObject* found = PyDict_GetItemWithError(ids_.get(), item);
    if (found != nullptr) return static_cast<uint32_t>(PyLong_AsSize_t(found));
    if (PyErr_Occurred()) throw HostError();
    if (!add) return selection::ExampleRules::kNoRule;
    return name(item);
  }

  // Numbers `item` unless an equal one is numbered: returns the id.
  uint32_t name(PyObject* item) {
    if (keys_.size() >= UINT32_MAX - 1) raise(PyExc_MemoryError, "too many rules");
    uint32_t next = static_cast<uint32_t>(keys_.size());
    Ref value = check(PyLong_FromSize_t(next));
    PyObject* got = PyDict_SetDefault(ids_.get(), item, value.get());  // borrowed
    if (got == nullptr) throw HostError();
    if (got != value.get()) return static_cast<uint32_t>(PyLong_AsSize_t(got));
    keys_.push_back(borrow(item));
    return next;
  }

  size_t size() const { return keys_.size(); }
  PyObject* key(size_t id) const { return keys_[id].get(); }

 private:
  Ref ids_;
  std::vector<Ref> keys_;
};

// The per-example rule lists of an ExampleHypothesisList, each distinct
// list object read once.
struct ReadLists {
  selection::ExampleRules rules;
  std::vector<Ref> keep;  // the list objects, so their addresses stay theirs
};

ReadLists read_lists(PyObject* P, RuleIds& ids, bool add) {
  ReadLists out;
  Ref entries = as_list(P);
  std::unordered_map<PyObject*, uint32_t> seen;
  each_item(entries.get(), [&](PyObject* entry) {
    auto it = seen.find(entry);
    if (it != seen.end()) {
      out.rules.example_list.push_back(it->second);
      return;
    }
    uint32_t index = static_cast<uint32_t>(out.rules.lists.size());
    Ref items = PyList_CheckExact(entry) ? borrow(entry) : as_list(entry);
    std::vector<uint32_t> list;
    each_item(items.get(), [&](PyObject* item) { list.push_back(ids.id(item, add)); });
    out.rules.lists.push_back(std::move(list));
    out.rules.example_list.push_back(index);
    seen.emplace(entry, index);
    out.keep.push_back(borrow(entry));
  });
  return out;
}

// The position objects 0..n-1, made once per call and shared by every
// list (ints are immutable, so sharing them is invisible).
class Positions {
 public:
  explicit Positions(size_t n) {
    ints_.reserve(n);
    for (size_t i = 0; i < n; ++i) ints_.push_back(check(PyLong_FromSize_t(i)));
  }
  Ref list(const selection::Coverage& cov, size_t rule) const {
    size_t from = cov.offset[rule], n = cov.count(rule);
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (size_t k = 0; k < n; ++k)
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k),
                      Py_NewRef(ints_[cov.positions[from + k]].get()));
    return out;
  }

 private:
  std::vector<Ref> ints_;
};

// ---------------------------------------------------------------------
// Chain ordering and recursion folding over lists of RuleStrings.

// The interpreter raises its own TypeError for keys that do not order.
void interpreter_sort(const std::vector<logic::Arg>& keys) {
  Ref list = to_py(keys);
  Ref sorted = check(PyObject_CallOneArg(builtin("sorted"), list.get()));
}

Ref chain_list(PyObject* H) {
  Ref out = check(PyList_New(0));
  Ref it = check(PyObject_GetIter(H));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref rule(raw);
    std::string_view text = text_arg(rule.get(), "partition");
    if (auto ordered = selection::chain_order(text, interpreter_sort))
      check(PyList_Append(out.get(), str(*ordered).get()));
  }
  if (PyErr_Occurred()) throw HostError();
  return out;
}

Ref fold_list(PyObject* H) {
  // The rules by length in characters, shortest first, stably.
  Ref rules = as_list(H);
  Py_ssize_t n = PyList_GET_SIZE(rules.get());
  std::vector<Py_ssize_t> length(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    length[i] = PyObject_Length(PyList_GET_ITEM(rules.get(), i));
    if (length[i] < 0) throw HostError();
  }
  std::vector<Py_ssize_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), Py_ssize_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](Py_ssize_t x, Py_ssize_t y) { return length[x] < length[y]; });

  selection::Folder folder;
  for (Py_ssize_t i : order) {
    PyObject* rule = PyList_GET_ITEM(rules.get(), i);
    folder.add(text_arg(rule, "partition"), static_cast<long>(i));
  }
  Ref out = check(PyList_New(0));
  for (const selection::FoldEntry& e : folder.result()) {
    Ref item = e.source >= 0 ? borrow(PyList_GET_ITEM(rules.get(), e.source)) : str(e.text);
    check(PyList_Append(out.get(), item.get()));
  }
  return out;
}

// ---------------------------------------------------------------------
// The accuracy of a selection: (covered positives + (n - covered
// negatives)) / (p + n), compared as the interpreter compares floats.

class NativeAccuracy : public selection::AccuracyTest {
 public:
  NativeAccuracy(long long p, long long n) : p_(p), n_(n) {}
  double value(long long pos, long long neg) const {
    return static_cast<double>(pos + (n_ - neg)) / static_cast<double>(p_ + n_);
  }
  void start(size_t pos, size_t neg) {
    long long num = static_cast<long long>(pos) + (n_ - static_cast<long long>(neg));
    if (p_ + n_ == 0) {  // the interpreter's own ZeroDivisionError
      Ref a = check(PyLong_FromLongLong(num)), z = check(PyLong_FromLong(0));
      check(PyNumber_TrueDivide(a.get(), z.get()));
    }
    best_ = value(static_cast<long long>(pos), static_cast<long long>(neg));
  }
  bool improves(size_t pos, size_t neg) override {
    double acc = value(static_cast<long long>(pos), static_cast<long long>(neg));
    if (!(acc > best_)) return false;
    best_ = acc;
    return true;
  }

 private:
  long long p_, n_;
  double best_ = 0;
};

class ObjectAccuracy : public selection::AccuracyTest {
 public:
  ObjectAccuracy(PyObject* p, PyObject* n) : p_(p), n_(n) {}
  Ref value(size_t pos, size_t neg) const {
    Ref covered = check(PyLong_FromSize_t(pos)), wrong = check(PyLong_FromSize_t(neg));
    Ref rest = check(PyNumber_Subtract(n_, wrong.get()));
    Ref num = check(PyNumber_Add(covered.get(), rest.get()));
    Ref den = check(PyNumber_Add(p_, n_));
    return check(PyNumber_TrueDivide(num.get(), den.get()));
  }
  void start(size_t pos, size_t neg) { best_ = value(pos, neg); }
  bool improves(size_t pos, size_t neg) override {
    Ref acc = value(pos, neg);
    if (!check(PyObject_RichCompareBool(acc.get(), best_.get(), Py_GT))) return false;
    best_ = std::move(acc);
    return true;
  }

 private:
  PyObject* p_;
  PyObject* n_;
  Ref best_;
};

// An exact int small enough that the accuracy is exact in doubles.
bool small_int(PyObject* x, long long* out) {
  if (!PyLong_CheckExact(x) && !PyBool_Check(x)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
  if (v == -1 && PyErr_Occurred()) throw HostError();
  constexpr long long kLimit = 1LL << 50;
  if (overflow || v > kLimit || v < -kLimit) return false;
  *out = v;
  return true;
}

void read_positions(PyObject* value, selection::PositionLists& into) {
  Ref items = PyList_CheckExact(value) ? borrow(value) : as_list(value);
  std::vector<int64_t> list;
  each_item(items.get(), [&](PyObject* item) {
    Ref index = PyLong_CheckExact(item) ? borrow(item) : check(PyNumber_Index(item));
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw HostError();
    list.push_back(v);
  });
  into.add(list);
}

// numpy.argsort of the scores, as indices.
std::vector<size_t> argsort(PyObject* scores, size_t n) {
  Ref numpy = check(PyImport_ImportModule("numpy"));
  Ref sorter = check(PyObject_GetAttrString(numpy.get(), "argsort"));
  Ref result = check(PyObject_CallOneArg(sorter.get(), scores));
  std::vector<size_t> order;
  order.reserve(n);
  Py_buffer view;
  if (PyObject_GetBuffer(result.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
    const char* f = view.format ? view.format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    bool int64 = view.itemsize == 8 && (std::strcmp(f, "l") == 0 || std::strcmp(f, "q") == 0);
    if (int64) {
      const int64_t* data = static_cast<const int64_t*>(view.buf);
      for (Py_ssize_t i = 0; i < view.len / 8; ++i) order.push_back(static_cast<size_t>(data[i]));
    }
    PyBuffer_Release(&view);
    if (int64) return order;
  } else {
    PyErr_Clear();
  }
  Ref list = as_list(result.get());
  each_item(list.get(), [&](PyObject* i) {
    Py_ssize_t v = PyNumber_AsSsize_t(i, PyExc_IndexError);
    if (v == -1 && PyErr_Occurred()) throw HostError();
    order.push_back(static_cast<size_t>(v));
  });
  return order;
}

// The coverage map of the rules read into `lists`: each (key, rule id) of
// `entries` whose count of covering examples passes `bound` (compared by
// `op`) maps key -> the positions of those examples, in entry order.
Ref coverage_map(ReadLists& lists, size_t rules, PyObject* bound, int op,
                 const std::vector<std::pair<PyObject*, uint32_t>>& entries) {
  selection::Coverage cov = selection::invert(lists.rules, rules);
  Threshold threshold(bound, op);
  Positions positions(lists.rules.example_list.size());
  Ref out = check(PyDict_New());
  for (const auto& [key, rule] : entries) {
    if (!threshold.passes(cov.count(rule))) continue;
    check(PyDict_SetItem(out.get(), key, positions.list(cov, rule).get()));
  }
  return out;
}

void print(PyObject* value) { check(PyObject_CallOneArg(builtin("print"), value)); }

}  // namespace

PyObject* op_J1VBG9R(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    RuleIds ids;
    ReadLists lists = read_lists(a[0], ids, true);
    std::vector<std::pair<PyObject*, uint32_t>> entries;
    for (size_t r = 0; r < ids.size(); ++r)
      entries.emplace_back(ids.key(r), static_cast<uint32_t>(r));
    return coverage_map(lists, ids.size(), a[1], Py_GE, entries).release();
  });
}

PyObject* op_YEKK20O(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    Ref keys = check(PyMapping_Keys(a[0]));
    keys = as_list(keys.get());
    RuleIds ids;
    // Per key (held by `keys`): the id of the first equal key.
    std::vector<std::pair<PyObject*, uint32_t>> entries;
    each_item(keys.get(), [&](PyObject* key) { entries.emplace_back(key, ids.name(key)); });
    ReadLists lists = read_lists(a[1], ids, false);
    return coverage_map(lists, ids.size(), a[2], Py_LE, entries).release();
  });
}

PyObject* op_TRRZPYK(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject *P = a[0], *N = a[1], *p = a[2], *n = a[3];
    PyObject *verbose = a[5], *pi = a[6], *re = a[7];
    Ref keys = as_list(check(PyMapping_Keys(N)).get());
    const size_t count = static_cast<size_t>(PyList_GET_SIZE(keys.get()));
    if (count == 0) return PyList_New(0);

    // Scores: positives minus negatives; a candidate covering nothing has
    // no share of positives.
    std::vector<Ref> pos_values, neg_values;
    std::vector<size_t> pos_len, neg_len;
    Ref scores = check(PyList_New(static_cast<Py_ssize_t>(count)));
    for (size_t k = 0; k < count; ++k) {
      PyObject* key = PyList_GET_ITEM(keys.get(), k);
      Ref pv = check(PyObject_GetItem(P, key));
      Py_ssize_t lp = PyObject_Length(pv.get());
      if (lp < 0) throw HostError();
      Ref nv = check(PyObject_GetItem(N, key));
      Py_ssize_t ln = PyObject_Length(nv.get());
      if (ln < 0) throw HostError();
      if (lp + ln == 0) {
        Ref num = check(PyFloat_FromDouble(0.0)), zero = check(PyLong_FromLong(0));
        check(PyNumber_TrueDivide(num.get(), zero.get()));
      }
      PyList_SET_ITEM(scores.get(), static_cast<Py_ssize_t>(k),
                      check(PyLong_FromSsize_t(lp - ln)).release());
      pos_values.push_back(std::move(pv));
      neg_values.push_back(std::move(nv));
      pos_len.push_back(static_cast<size_t>(lp));
      neg_len.push_back(static_cast<size_t>(ln));
    }
    std::vector<size_t> order = argsort(scores.get(), count);
    if (order.size() != count) raise(PyExc_ValueError, "argsort gave a wrong number of indices");
    for (size_t i : order)
      if (i >= count) raise(PyExc_IndexError, "index out of range");
    const size_t start = order.back();

    long long pn = 0, nn = 0;
    std::unique_ptr<selection::AccuracyTest> test;
    if (small_int(p, &pn) && small_int(n, &nn)) {
      auto native = std::make_unique<NativeAccuracy>(pn, nn);
      native->start(pos_len[start], neg_len[start]);
      test = std::move(native);
    } else {
      auto generic = std::make_unique<ObjectAccuracy>(p, n);
      generic->start(pos_len[start], neg_len[start]);
      test = std::move(generic);
    }

    selection::PositionLists pos_lists, neg_lists;
    std::vector<char> eligible(count);
    for (size_t k = 0; k < count; ++k) {
      read_positions(pos_values[k].get(), pos_lists);
      read_positions(neg_values[k].get(), neg_lists);
      eligible[k] = pos_len[k] > 0;
    }
    std::vector<size_t> chosen =
        selection::greedy_sweep(pos_lists, neg_lists, eligible, order, *test);

    Ref hypo = check(PyList_New(0));
    for (size_t k : chosen) check(PyList_Append(hypo.get(), PyList_GET_ITEM(keys.get(), k)));

    Ref theory;
    if (check(PyObject_IsTrue(re))) {
      Ref chained = chain_list(hypo.get());
      theory = fold_list(chained.get());
    } else if (check(PyObject_IsTrue(pi))) {
      Ref module = check(PyImport_ImportModule("Marvok"));
      Ref invent = check(PyObject_GetAttrString(module.get(), "V2AIT1W"));
      theory = check(PyObject_CallOneArg(invent.get(), hypo.get()));
    } else {
      theory = std::move(hypo);
    }

    Ref out = check(PyList_New(0));
    Ref amp = str("&"), comma = str(",");
    Ref it = check(PyObject_GetIter(theory.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
      Ref rule(raw);
      Ref prolog =
          PyUnicode_Check(rule.get())
              ? check(PyUnicode_Replace(rule.get(), amp.get(), comma.get(), -1))
              : check(PyObject_CallMethod(rule.get(), "replace", "OO", amp.get(), comma.get()));
      check(PyList_Append(out.get(), prolog.get()));
    }
    if (PyErr_Occurred()) throw HostError();

    if (!check(PyObject_IsTrue(verbose))) {
      print(str("+----------+ Hypothesis +----------+").get());
      print(out.get());
    }
    return out.release();
  });
}

PyObject* op_HN5EI85(PyObject* const* a) {
  return guarded([&]() -> PyObject* { return chain_list(a[0]).release(); });
}

PyObject* op_SWFT5I5(PyObject* const* a) {
  return guarded([&]() -> PyObject* { return fold_list(a[0]).release(); });
}

}  // namespace marvok::py
