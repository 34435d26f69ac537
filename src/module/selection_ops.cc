// Bindings of theory selection and body rewriting: coverage maps, the
// greedy selection, chain ordering and recursion folding. The engine
// works on rule ids, positions and thresholds; rule identity (hash and
// equality), bounds of other types than int and float, scores' ordering
// (numpy's argsort) and printing stay with the interpreter (its adapters
// are in module/selection_host.h).
#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "module/convert.h"
#include "module/operations.h"
#include "module/run_binding.h"
#include "module/selection_host.h"
#include "selection/chain.h"
#include "selection/coverage.h"
#include "selection/fold.h"
#include "selection/greedy.h"

namespace marvok::py {
namespace {

// A list holding the elements of any iterable (a list itself is copied,
// so later changes to the caller's list cannot reach us).
Ref as_list(PyObject* iterable) { return check(PySequence_List(iterable)); }

// The per-example rule lists of an ExampleHypothesisList, each distinct
// list object read once.
struct ReadLists {
  selection::ExampleRules rules;
  std::vector<Ref> keep;  // the list objects, so their addresses stay theirs
};

// Reads the rule lists of an ExampleHypothesisList, numbering new rules
// when `add`.
ReadLists read_lists(PyObject* P, RuleIds& ids, bool add) {
  ReadLists out;
  Ref entries = as_list(P);
  std::unordered_map<PyObject*, uint32_t> seen;
  iterate(entries.get(), [&](PyObject* entry) {
    auto it = seen.find(entry);
    if (it != seen.end()) {
      out.rules.example_list.push_back(it->second);
      return;
    }
    uint32_t index = static_cast<uint32_t>(out.rules.lists.size());
    Ref items = PyList_CheckExact(entry) ? borrow(entry) : as_list(entry);
    std::vector<uint32_t> list;
    iterate(items.get(), [&](PyObject* item) { list.push_back(ids.id(item, add)); });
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
    const size_t from = cov.offset[rule];
    return new_list(cov.count(rule),
                    [&](size_t k) { return borrow(ints_[cov.positions[from + k]].get()); });
  }

 private:
  std::vector<Ref> ints_;
};

// ---------------------------------------------------------------------
// Chain ordering and recursion folding over lists of RuleStrings.

// Each rule's body in chain order from the head's first argument to its last.
Ref chain_list(PyObject* H) {
  Ref out = check(PyList_New(0));
  iterate(H, [&](PyObject* rule) {
    std::string_view text = text_arg(rule, "partition");
    if (auto ordered = selection::chain_order(text, interpreter_sort))
      check(PyList_Append(out.get(), str(*ordered).get()));
  });
  return out;
}

// One-predicate chains folded into recursion, shortest rules first.
Ref fold_list(PyObject* H) {
  Ref rules = as_list(H);
  std::vector<int64_t> lengths;
  iterate(rules.get(), [&](PyObject* rule) { lengths.push_back(check_size(rule)); });
  selection::Folder folder;
  for (size_t i : selection::shortest_first(lengths))
    folder.add(text_arg(PyList_GET_ITEM(rules.get(), i), "partition"), static_cast<long>(i));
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

// An exact int small enough that the accuracy is exact in doubles.
bool small_int(PyObject* x, long long* out) {
  constexpr long long kLimit = 1LL << 50;
  IntRead n = read_int(x);
  if (!n.fits() || n.value > kLimit || n.value < -kLimit) return false;
  *out = n.value;
  return true;
}

// One coverage list's positions (each through the interpreter's index()).
void read_positions(PyObject* value, selection::PositionLists& into) {
  Ref items = PyList_CheckExact(value) ? borrow(value) : as_list(value);
  std::vector<int64_t> list;
  iterate(items.get(), [&](PyObject* item) {
    Ref index = PyLong_CheckExact(item) ? borrow(item) : check(PyNumber_Index(item));
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw HostError();
    list.push_back(v);
  });
  into.add(list);
}

// numpy.argsort of the scores, as indices.
std::vector<size_t> argsort(PyObject* scores, size_t n) {
  Ref result = call(import_attr("numpy", "argsort").get(), scores);
  std::vector<size_t> order;
  order.reserve(n);
  if (std::vector<int64_t> native; read_buffer(result.get(), &native)) {
    for (int64_t i : native) order.push_back(static_cast<size_t>(i));
    return order;
  }
  Ref list = as_list(result.get());
  iterate(list.get(), [&](PyObject* i) {
    Py_ssize_t v = PyNumber_AsSsize_t(i, PyExc_IndexError);
    if (v == -1 && PyErr_Occurred()) throw HostError();
    order.push_back(static_cast<size_t>(v));
  });
  return order;
}

// The coverage map of the rules read into `lists`: each (key, rule id) of
// `entries` whose count of covering examples passes `bound` (at least or
// at most) maps key -> the positions of those examples, in entry order.
Ref coverage_map(ReadLists& lists, size_t rules, PyObject* bound, bool at_least,
                 const std::vector<std::pair<PyObject*, uint32_t>>& entries) {
  selection::Coverage cov = without_gil([&] { return selection::invert(lists.rules, rules); });
  selection::CountBound threshold = selection::CountBound::of(number_of(bound), at_least);
  Positions positions(lists.rules.example_list.size());
  Ref out = check(PyDict_New());
  for (const auto& [key, rule] : entries) {
    if (!threshold.passes(cov.count(rule))) continue;
    check(PyDict_SetItem(out.get(), key, positions.list(cov, rule).get()));
  }
  return out;
}

// ---------------------------------------------------------------------
// The steps of the greedy selection.

// The candidates of a selection: the keys of the negative map with their
// positive and negative coverage lists and their scores.
struct Candidates {
  Ref keys;                                 // list of the negative map's keys
  std::vector<Ref> pos_values, neg_values;  // the maps' lists, read by the sweep
  std::vector<size_t> pos_len, neg_len;
  Ref scores;  // list of positives minus negatives
  // The positions, when they are not read from the maps' lists.
  std::optional<selection::PositionLists> pos_lists, neg_lists;
  size_t size() const { return pos_len.size(); }
};

// Reads every candidate's two coverage lists and scores it: positives
// minus negatives; a candidate covering nothing has no share of positives
// (the interpreter's ZeroDivisionError).
Candidates score_candidates(PyObject* P, PyObject* N) {
  Candidates c;
  c.keys = as_list(check(PyMapping_Keys(N)).get());
  const size_t count = static_cast<size_t>(PyList_GET_SIZE(c.keys.get()));
  c.scores = check(PyList_New(static_cast<Py_ssize_t>(count)));
  for (size_t k = 0; k < count; ++k) {
    PyObject* key = PyList_GET_ITEM(c.keys.get(), k);
    Ref pv = check(PyObject_GetItem(P, key));
    Py_ssize_t lp = check_size(pv.get());
    Ref nv = check(PyObject_GetItem(N, key));
    Py_ssize_t ln = check_size(nv.get());
    if (lp + ln == 0)
      check(PyNumber_TrueDivide(check(PyFloat_FromDouble(0.0)).get(), py_int(0).get()));
    PyList_SET_ITEM(c.scores.get(), static_cast<Py_ssize_t>(k), py_int(lp - ln).release());
    c.pos_values.push_back(std::move(pv));
    c.neg_values.push_back(std::move(nv));
    c.pos_len.push_back(static_cast<size_t>(lp));
    c.neg_len.push_back(static_cast<size_t>(ln));
  }
  return c;
}

// The candidates in ascending order of score, by numpy's argsort.
std::vector<size_t> score_order(const Candidates& c) {
  std::vector<size_t> order = argsort(c.scores.get(), c.size());
  if (order.size() != c.size()) raise(PyExc_ValueError, "argsort gave a wrong number of indices");
  for (size_t i : order)
    if (i >= c.size()) raise(PyExc_IndexError, "index out of range");
  return order;
}

// The accuracy test started from the best-scored candidate: native for
// machine-sized counts, with the interpreter's arithmetic otherwise.
std::unique_ptr<selection::AccuracyTest> accuracy_test(PyObject* p, PyObject* n,
                                                       const Candidates& c, size_t start) {
  long long pn = 0, nn = 0;
  if (small_int(p, &pn) && small_int(n, &nn)) {
    if (pn + nn == 0) {  // the interpreter's own ZeroDivisionError
      long long num = static_cast<long long>(c.pos_len[start]) +
                      (nn - static_cast<long long>(c.neg_len[start]));
      check(PyNumber_TrueDivide(py_int(num).get(), py_int(0).get()));
    }
    auto native = std::make_unique<selection::CountAccuracy>(pn, nn);
    native->start(c.pos_len[start], c.neg_len[start]);
    return native;
  }
  auto generic = std::make_unique<ObjectAccuracy>(p, n);
  generic->start(c.pos_len[start], c.neg_len[start]);
  return generic;
}

// The greedy sweep over the candidates' coverage lists: the chosen keys.
Ref sweep(Candidates& c, const std::vector<size_t>& order, selection::AccuracyTest& test,
          bool native) {
  std::vector<char> eligible(c.size());
  const bool read = !c.pos_lists;
  if (read) c.pos_lists.emplace(), c.neg_lists.emplace();
  selection::PositionLists& pos_lists = *c.pos_lists;
  selection::PositionLists& neg_lists = *c.neg_lists;
  for (size_t k = 0; k < c.size(); ++k) {
    if (read) {
      read_positions(c.pos_values[k].get(), pos_lists);
      read_positions(c.neg_values[k].get(), neg_lists);
    }
    eligible[k] = c.pos_len[k] > 0;
  }
  std::vector<size_t> chosen = maybe_without_gil(
      native, [&] { return selection::greedy_sweep(pos_lists, neg_lists, eligible, order, test); });
  Ref hypo = check(PyList_New(0));
  for (size_t k : chosen) check(PyList_Append(hypo.get(), PyList_GET_ITEM(c.keys.get(), k)));
  return hypo;
}

// The selected rules rewritten: chain ordering and recursion folding when
// `re`, else predicate invention (the module's V2AIT1W) when `pi`.
Ref rewrite_selected(Ref hypo, PyObject* pi, PyObject* re) {
  if (truth(re)) return fold_list(chain_list(hypo.get()).get());
  if (truth(pi)) return call(import_attr("Marvok", "V2AIT1W").get(), hypo.get());
  return hypo;
}

// The theory as PrologClauseStrings: every "&" replaced by ",".
Ref prolog_theory(PyObject* theory) {
  Ref out = check(PyList_New(0));
  Ref amp = str("&"), comma = str(",");
  iterate(theory, [&](PyObject* rule) {
    Ref prolog = PyUnicode_Check(rule) ? check(PyUnicode_Replace(rule, amp.get(), comma.get(), -1))
                                       : call_method(rule, "replace", amp.get(), comma.get());
    check(PyList_Append(out.get(), prolog.get()));
  });
  return out;
}

// The TheoryList of the scored candidates: the start rule and the sweep,
// the rewriting, and "," between body literals; printed unless `verbose`.
Ref select_from(Candidates& candidates, const select_theory_args& a) {
  if (candidates.size() == 0) return check(PyList_New(0));
  std::vector<size_t> order = score_order(candidates);
  std::unique_ptr<selection::AccuracyTest> test = accuracy_test(a.p, a.n, candidates, order.back());
  bool native = dynamic_cast<selection::CountAccuracy*>(test.get()) != nullptr;
  Ref hypo = sweep(candidates, order, *test, native);
  Ref theory = prolog_theory(rewrite_selected(std::move(hypo), a.pi, a.re).get());
  if (!truth(a.verbose)) {
    print("+----------+ Hypothesis +----------+");
    print(theory.get());
  }
  return theory;
}

// The rules of `rules` (in order) whose count passes `bound` (at least or
// at most), compared in that order.
std::vector<uint32_t> passing(const std::vector<uint32_t>& rules,
                              const std::vector<uint32_t>& count, PyObject* bound, bool at_least) {
  selection::CountBound threshold = selection::CountBound::of(number_of(bound), at_least);
  std::vector<uint32_t> out;
  for (uint32_t r : rules)
    if (threshold.passes(count[r])) out.push_back(r);
  return out;
}

}  // namespace

std::vector<uint32_t> run_positive_coverage(const RunBinding& run, const RunEntries& pos,
                                            PyObject* min_pos) {
  selection::Tally t =
      without_gil([&] { return selection::tally(run.entries, pos.lists, run.rule_count()); });
  return passing(t.first_seen, t.count, min_pos, true);
}

std::vector<uint32_t> run_negative_coverage(const RunBinding& run,
                                            const std::vector<uint32_t>& positive,
                                            const RunEntries& neg, PyObject* max_neg) {
  selection::Tally t = without_gil([&] {
    if (!neg.pruned) return selection::tally(run.entries, neg.lists, run.rule_count());
    // The entries stored by the pruned call are counted by it; the others
    // (taken from the cache) are counted here.
    std::vector<uint32_t> cached;
    for (uint32_t list : neg.lists)
      if (list < neg.pruned->first_list) cached.push_back(list);
    selection::Tally sum = selection::tally(run.entries, cached, run.rule_count());
    for (size_t r = 0; r < neg.pruned->count.size() && r < sum.count.size(); ++r)
      sum.count[r] += neg.pruned->count[r];
    return sum;
  });
  return passing(positive, t.count, max_neg, false);
}

Ref run_select(RunBinding& run, const std::vector<uint32_t>& candidates,
               const std::vector<uint32_t>& pos, const std::vector<uint32_t>& neg,
               const select_theory_args& a) {
  const hypothesis::BindState* state = run.state.state();
  std::vector<uint32_t> slot(run.rule_count(), selection::ExampleRules::kNoRule);
  for (size_t k = 0; k < candidates.size(); ++k) slot[candidates[k]] = static_cast<uint32_t>(k);
  Candidates c;
  without_gil([&] {
    c.pos_lists = selection::covered_positions(run.entries, pos, slot, candidates.size());
    c.neg_lists = selection::covered_positions(run.entries, neg, slot, candidates.size());
  });
  c.keys = new_list(candidates.size(), [&](size_t k) {
    return borrow(run.rules.get(candidates[k], state->rule_text(candidates[k])));
  });
  for (size_t k = 0; k < candidates.size(); ++k) {
    c.pos_len.push_back(c.pos_lists->offset[k + 1] - c.pos_lists->offset[k]);
    c.neg_len.push_back(c.neg_lists->offset[k + 1] - c.neg_lists->offset[k]);
  }
  c.scores = new_list(candidates.size(), [&](size_t k) {
    return py_int(static_cast<long long>(c.pos_len[k]) - static_cast<long long>(c.neg_len[k]));
  });
  return select_from(c, a);
}

// J1VBG9R: the positive RuleCoverageMap: each rule covering at least
// min_pos examples, with the ascending positions of those examples.
Ref positive_coverage_map(const positive_coverage_map_args& a) {
  GcPause pause;
  RuleIds ids;
  ReadLists lists = read_lists(a.P, ids, true);
  std::vector<std::pair<PyObject*, uint32_t>> entries;
  for (size_t r = 0; r < ids.size(); ++r)
    entries.emplace_back(ids.key(r), static_cast<uint32_t>(r));
  return coverage_map(lists, ids.size(), a.min_pos, true, entries);
}

// YEKK20O: the negative RuleCoverageMap of the positive map's rules: each
// covering at most max_neg negative examples, with their positions.
Ref negative_coverage_map(const negative_coverage_map_args& a) {
  GcPause pause;
  Ref keys = as_list(check(PyMapping_Keys(a.dic_p)).get());
  RuleIds ids;
  // Per key (held by `keys`): the id of the first equal key.
  std::vector<std::pair<PyObject*, uint32_t>> entries;
  iterate(keys.get(), [&](PyObject* key) { entries.emplace_back(key, ids.name(key)); });
  ReadLists lists = read_lists(a.P, ids, false);
  return coverage_map(lists, ids.size(), a.max_neg, false, entries);
}

// TRRZPYK: the TheoryList selected greedily by accuracy from the two
// coverage maps, rewritten, with "," between body literals; printed under
// the Hypothesis banner unless `verbose`.
Ref select_theory(const select_theory_args& a) {
  Candidates candidates = score_candidates(a.P, a.N);
  return select_from(candidates, a);
}

// HN5EI85: each rule's body in chain order from the head's first argument to its last.
Ref chain_order_rules(const chain_order_rules_args& a) { return chain_list(a.H); }

// SWFT5I5: one-predicate chains folded into recursion.
Ref fold_recursion(const fold_recursion_args& a) { return fold_list(a.H); }

}  // namespace marvok::py
