// Bindings of hypothesis space construction: the random draws, the
// progress bar and the caller's maps stay with the interpreter; the work
// on literal texts is done by the engine, on our own copies of the
// caller's lists (user code may run in between: a ConstantList's `in`, a
// map's methods). The caller's objects as the engine's interfaces are in
// module/hypothesis_host.h.
#include <memory>
#include <optional>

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
#include "module/hypothesis_host.h"
#include "module/operations.h"
#include "module/run_binding.h"
#include "selection/chain.h"

namespace marvok::py {
namespace {

namespace hyp = marvok::hypothesis;

// ---------------------------------------------------------------- helpers

// The keys of a map, sorted ascending by the interpreter.
Ref sorted_keys(PyObject* map) {
  Ref keys = check(PyMapping_Keys(map));
  if (!PyList_CheckExact(keys.get())) keys = check(PySequence_List(keys.get()));
  check(PyList_Sort(keys.get()));
  return keys;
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
  if (!native(*constants))  // the caller's ConstantList is asked as the link tests go
    return to_py_list(hyp::sample_shapes(std::move(clauses), head, *constants, limit, exact));
  return to_py_list(without_gil([&] {
    parallel::Pool pool(parallel::default_threads());
    return hyp::sample_shapes(std::move(clauses), head, *constants, limit, exact, pool);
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
      run.pruned.emplace();
      run.pruned->first_list = run.entries.size();
      run.pruned->known_rules = static_cast<uint32_t>(run.rule_count());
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
