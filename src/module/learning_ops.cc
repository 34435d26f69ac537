// Bindings of the learning runs and of the Prolog evaluation. The road of
// a run is engine code (learning/road.h); here is its host: each step is
// the operation's own body, the run's values are the interpreter's.
#include <variant>

#include "learning/evaluation.h"
#include "learning/road.h"
#include "module/classes.h"
#include "module/convert.h"
#include "module/operations.h"
#include "module/run_binding.h"

namespace marvok::py {
namespace {

// ---------------------------------------------------------------- evaluation

// The evaluation record of an empty theory: five zero metrics.
Ref zero_record() {
  Ref h = check(PyList_New(0)), t = check(PyList_New(0)), zero = py_int(0);
  PyObject* const metrics[5] = {zero.get(), zero.get(), zero.get(), zero.get(), zero.get()};
  return new_record(h.get(), metrics, t.get());
}

// The background file's bytes, read with the interpreter's open().
std::string read_bytes(PyObject* file) {
  if (PyLong_Check(file))  // an integer would make open() read a raw file descriptor
    raise(PyExc_TypeError, "the background file must be a path, not an integer");
  Ref f = call(import_attr("builtins", "open").get(), file, str("rb").get());
  Ref data(PyObject_CallMethod(f.get(), "read", nullptr));
  Ref closed(PyObject_CallMethod(f.get(), "close", nullptr));
  if (!data || !closed) throw HostError();
  if (!PyBytes_Check(data.get())) raise(PyExc_TypeError, "the background file did not give bytes");
  return std::string(PyBytes_AS_STRING(data.get()),
                     static_cast<size_t>(PyBytes_GET_SIZE(data.get())));
}

// The background file's name as messages show it.
std::string path_text(PyObject* file) {
  Ref path(PyOS_FSPath(file));
  if (path && PyBytes_Check(path.get()))
    path = Ref(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path.get())));
  if (path && PyUnicode_Check(path.get()))
    path = Ref(PyUnicode_AsEncodedString(path.get(), "utf-8", "backslashreplace"));
  if (path && PyBytes_Check(path.get()))
    return std::string(PyBytes_AS_STRING(path.get()),
                       static_cast<size_t>(PyBytes_GET_SIZE(path.get())));
  PyErr_Clear();
  return "background";
}

// The goals of a table: its keys, each a text.
std::vector<std::string> goals_of(PyObject* examples) {
  std::vector<std::string> goals;
  iterate(examples, [&](PyObject* item) {
    if (!PyUnicode_Check(item))
      raise(PyExc_TypeError,
            "an example must be a text, not " + std::string(Py_TYPE(item)->tp_name));
    goals.emplace_back(utf8(item));
  });
  return goals;
}

// A metric as the interpreter holds it: a float, or None.
Ref metric_value(const std::optional<double>& v) {
  if (!v) return borrow(Py_None);
  return check(PyFloat_FromDouble(*v));
}

// The engine's five metrics as a tuple of the interpreter's values.
Ref metrics_tuple(const learning::Metrics& m) {
  return new_tuple(5, [&](size_t i) { return metric_value(m.values[i]); });
}

// The same five quotients with the interpreter's arithmetic, for counts
// that learning::exact_metrics (src/learning/evaluation.cc) leaves to the
// interpreter: change both together.
Ref metrics_generic(PyObject* tp, PyObject* tn, PyObject* fp, PyObject* fn) {
  Ref two = py_int(2);
  Ref tp_tn = check(PyNumber_Add(tp, tn));
  Ref all = check(PyNumber_Add(check(PyNumber_Add(tp_tn.get(), fp)).get(), fn));
  Ref tp2 = check(PyNumber_Multiply(two.get(), tp));
  Ref f_den = check(PyNumber_Add(check(PyNumber_Add(tp2.get(), fp)).get(), fn));
  Ref round = import_attr("builtins", "round");
  Ref digits = py_int(3);
  std::pair<Ref, Ref> q[5];
  q[0] = {borrow(tp_tn.get()), std::move(all)};
  q[1] = {borrow(tp), check(PyNumber_Add(tp, fp))};
  q[2] = {borrow(tp), check(PyNumber_Add(tp, fn))};
  q[3] = {borrow(tn), check(PyNumber_Add(tn, fp))};
  q[4] = {std::move(tp2), std::move(f_den)};
  Ref t = check(PyTuple_New(5));
  for (int i = 0; i < 5; ++i) {
    Ref value(PyNumber_TrueDivide(q[i].first.get(), q[i].second.get()));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_ZeroDivisionError)) throw HostError();
      PyErr_Clear();
      value = borrow(Py_None);
    } else {
      value = call(round.get(), value.get(), digits.get());
    }
    PyTuple_SET_ITEM(t.get(), i, value.release());
  }
  return t;
}

// A count as the engine reads it: an exact int (not a bool) within int64.
std::optional<int64_t> exact_count(PyObject* v) {
  IntRead n = read_int(v);
  if (!PyLong_CheckExact(v) || !n.fits()) return std::nullopt;
  return n.value;
}

// The five metrics of a confusion matrix: the engine's for counts it can
// compute exactly, else the interpreter's arithmetic.
Ref metrics_of(PyObject* tp, PyObject* tn, PyObject* fp, PyObject* fn) {
  if (auto m = learning::exact_metrics(
          {exact_count(tp), exact_count(tn), exact_count(fp), exact_count(fn)}))
    return metrics_tuple(*m);
  return metrics_generic(tp, tn, fp, fn);
}

// A table cell as the interpreter's value: a str, an int, a float or None.
Ref cell_value(const learning::Cell& cell) {
  if (auto* text = std::get_if<std::string>(&cell)) return str(*text);
  if (auto* count = std::get_if<long>(&cell)) return py_int(*count);
  return metric_value(std::get<std::optional<double>>(cell));
}

// The interpreter's output for an evaluation's report: print through
// sys.stdout, tables drawn by texttable, notices on sys.stderr.
class InterpreterReport final : public learning::Report {
 public:
  explicit InterpreterReport(PyObject* verbose) : verbose_(verbose) {}
  bool quiet() override { return truth(verbose_); }
  void print(std::string_view line) override { py::print(line); }
  void table(const learning::Rows& rows) override {
    Ref list = new_list(rows.size(), [&](size_t r) {
      return new_list(rows[r].size(), [&](size_t c) { return cell_value(rows[r][c]); });
    });
    Ref texttable = call(import_attr("texttable", "Texttable").get());
    call_method(texttable.get(), "add_rows", list.get());
    py::print(call_method(texttable.get(), "draw").get());
  }
  void warn(std::string_view notice) override {
    PySys_WriteStderr("%s", std::string(notice).c_str());
  }

 private:
  PyObject* verbose_;
};

// One evaluation of a theory on two tables with the embedded Prolog: the
// record of the five metrics, the banner and tables printed unless quiet.
Ref evaluate(PyObject* theory, PyObject* file, PyObject* pos, PyObject* neg, PyObject* verbose,
             learning::Banner banner) {
  if (!truth(theory)) return zero_record();
  std::vector<Ref> keep;
  std::vector<std::string_view> clauses = texts_of(theory, &keep, "replace");
  std::string program = learning::theory_program(clauses);
  std::string background = read_bytes(file);
  std::string name = path_text(file);
  std::vector<std::string> pos_goals = goals_of(pos), neg_goals = goals_of(neg);
  learning::Counts counts = without_gil([&] {
    return learning::ask_goals(std::move(program), std::move(background), std::move(name),
                               std::move(pos_goals), std::move(neg_goals));
  });
  const long npos = static_cast<long>(check_size(pos)), nneg = static_cast<long>(check_size(neg));
  InterpreterReport report(verbose);
  Ref values = metrics_tuple(learning::report(counts, npos, nneg, banner, report));
  Ref h = check(PyList_New(0)), t = check(PyList_New(0));
  PyObject* const m[5] = {PyTuple_GET_ITEM(values.get(), 0), PyTuple_GET_ITEM(values.get(), 1),
                          PyTuple_GET_ITEM(values.get(), 2), PyTuple_GET_ITEM(values.get(), 3),
                          PyTuple_GET_ITEM(values.get(), 4)};
  return new_record(h.get(), m, t.get());
}

// ---------------------------------------------------------------- the road's host

// A value of the interpreter on the road.
struct Held final : learning::HostValue {
  explicit Held(Ref r) : ref(std::move(r)) {}
  Ref ref;
};

// The run's two caches, which the caller never sees: the
// HypothesisSetCache and the RuleCache with the binding's tables.
struct Caches final : learning::HostValue {
  mutable RunBinding run;
};

learning::Value hold(Ref r) { return std::make_shared<Held>(std::move(r)); }
PyObject* obj(const learning::Value& v) { return static_cast<const Held&>(*v).ref.get(); }

// An ExampleHypothesisList of the run: the number of each example's entry
// in the run's store, with the caches that hold them.
struct RunLists final : learning::HostValue {
  RunLists(learning::Value c, RunEntries e) : caches(std::move(c)), entries(std::move(e)) {}
  learning::Value caches;
  RunEntries entries;
  RunBinding& run() const { return static_cast<const Caches&>(*caches).run; }
};

// A RuleCoverageMap of the run: its rules in order, with the
// ExampleHypothesisLists of its side and, for a negative map, of the
// positive side, whose positions it gives.
struct RunMap final : learning::HostValue {
  std::shared_ptr<const RunLists> pos, neg;  // neg: null for a positive map
  std::vector<uint32_t> rules;
};

const RunMap& run_map(const learning::Value& v) { return static_cast<const RunMap&>(*v); }

// The parameters that a learning or cross-validation run passes on unchanged.
struct RunParams {
  PyObject *file, *constant_set, *meta_rule, *min_pos, *max_neg, *max_literals, *exact_literals,
      *key_size, *distinct, *optimize, *verbose, *eval_fn, *reduce_bc, *bc_count, *set_chain, *pi,
      *recursive, *rule_noise_check;
  PyObject* kfolds = nullptr;
  PyObject* k_fold = nullptr;
};

// The run parameters of marvok_learn's or marvok_cross_validation's arguments.
template <class Args>
RunParams run_params(const Args& a) {
  return {a.file,         a.constant_set,   a.meta_rule,       a.min_pos,  a.max_neg,
          a.max_literals, a.exact_literals, a.key_size,        a.distinct, a.optimize,
          a.verbose,      a.eval_fn,        a.reduce_bc,       a.bc_count, a.set_chain,
          a.pi,           a.recursive,      a.rule_noise_check};
}

// The interpreter as the road's host: each step is the operation's body.
class InterpreterHost final : public learning::Host {
 public:
  explicit InterpreterHost(const RunParams& p) : p_(p) {}

  learning::Value clock() override { return hold(call(import_attr("time", "time").get())); }
  learning::Value since(const learning::Value& start) override {
    Ref now = call(import_attr("time", "time").get());
    return hold(check(PyNumber_Subtract(now.get(), obj(start))));
  }
  int64_t size(const learning::Value& table) override { return check_size(obj(table)); }
  learning::Value first_key(const learning::Value& table) override {
    Ref keys = check(PySequence_List(call_method(obj(table), "keys").get()));
    if (PyList_GET_SIZE(keys.get()) == 0) raise(PyExc_IndexError, "list index out of range");
    return hold(borrow(PyList_GET_ITEM(keys.get(), 0)));
  }
  std::vector<int64_t> rule_lengths(const learning::Value& theory) override {
    std::vector<int64_t> lengths;
    iterate(check(PySequence_List(obj(theory))).get(),
            [&](PyObject* rule) { lengths.push_back(check_size(rule)); });
    return lengths;
  }
  learning::Value reordered(const learning::Value& theory,
                            const std::vector<size_t>& order) override {
    Ref list = check(PySequence_List(obj(theory)));
    return hold(new_list(order.size(), [&](size_t i) {
      return borrow(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(order[i])));
    }));
  }
  bool quiet() override { return truth(p_.verbose); }

  learning::Value head_template(const learning::Value& example) override {
    return hold(py::head_template({.pos = obj(example), .constant = p_.constant_set}));
  }
  learning::Value arity_table(const learning::Value& pos, const learning::Value& neg,
                              int64_t size_1, int64_t size_2) override {
    return hold(build_arity_table({.pos_file_dic = obj(pos),
                                   .neg_file_dic = obj(neg),
                                   .size_positive_example = py_int(size_1).get(),
                                   .size_negative_example = py_int(size_2).get(),
                                   .key_size = p_.key_size}));
  }
  learning::Value predicate_relation(const learning::Value& pos, int64_t size) override {
    return hold(build_predicate_relation({.positive_file_dictionary = obj(pos),
                                          .length_positive_examples = py_int(size).get(),
                                          .constant_set = p_.constant_set,
                                          .key_size = p_.key_size,
                                          .set_chain = p_.set_chain}));
  }
  learning::Value given_meta_rules() override {
    return truth(p_.meta_rule) ? hold(borrow(p_.meta_rule)) : nullptr;
  }
  learning::Value generate_meta_rules(const learning::Value& pos) override {
    return hold(py::generate_meta_rules({.dict_1 = obj(pos),
                                         .constant = p_.constant_set,
                                         .max_literals = p_.max_literals,
                                         .exact_literals = p_.exact_literals,
                                         .key_size = p_.key_size}));
  }
  learning::Value candidate_theory(const learning::Value& head, const learning::Value& meta_rules,
                                   const learning::Value& arity,
                                   const learning::Value& relation) override {
    return hold(build_candidate_theory({.hd = obj(head),
                                        .rule = obj(meta_rules),
                                        .dict_1 = obj(arity),
                                        .relation = obj(relation),
                                        .distinct = p_.distinct}));
  }
  learning::Value new_caches() override { return std::make_shared<Caches>(); }

  learning::Value bind(const learning::Value& table, const learning::Value& head,
                       const learning::Value& theory, const learning::Value& arity,
                       const learning::Value& caches, bool last) override {
    const Caches& c = static_cast<const Caches&>(*caches);
    // The last binding is the negative side's, whose entries only the
    // negative map reads: pruned for its bound.
    RunEntries entries = bind_in_run({.BK = obj(table),
                                      .head = obj(head),
                                      .BT = obj(theory),
                                      .head_dic = obj(arity),
                                      .hypo_set_dic = Py_None,
                                      .rule_set_dic = Py_None,
                                      .constant = p_.constant_set,
                                      .optimize = p_.optimize,
                                      .verbose = p_.verbose,
                                      .reduce_bc = p_.reduce_bc,
                                      .bc_count = p_.bc_count,
                                      .rule_noise_check = p_.rule_noise_check},
                                     c.run, last ? p_.max_neg : nullptr);
    return std::make_shared<RunLists>(caches, std::move(entries));
  }
  learning::Value positive_coverage(const learning::Value& pos_hypotheses) override {
    auto map = std::make_shared<RunMap>();
    map->pos = std::static_pointer_cast<const RunLists>(pos_hypotheses);
    map->rules = run_positive_coverage(map->pos->run(), map->pos->entries, p_.min_pos);
    return map;
  }
  learning::Value negative_coverage(const learning::Value& positive_map,
                                    const learning::Value& neg_hypotheses) override {
    auto map = std::make_shared<RunMap>();
    map->pos = run_map(positive_map).pos;
    map->neg = std::static_pointer_cast<const RunLists>(neg_hypotheses);
    map->rules = run_negative_coverage(map->neg->run(), run_map(positive_map).rules,
                                       map->neg->entries, p_.max_neg);
    return map;
  }
  learning::Value select(const learning::Value&, const learning::Value& negative_map, int64_t n_pos,
                         int64_t n_neg) override {
    const RunMap& n = run_map(negative_map);
    Ref p = py_int(n_pos), q = py_int(n_neg);
    return hold(run_select(n.pos->run(), n.rules, n.pos->entries.lists, n.neg->entries.lists,
                           {.P = Py_None,
                            .N = Py_None,
                            .p = p.get(),
                            .n = q.get(),
                            .function = p_.eval_fn,
                            .verbose = p_.verbose,
                            .pi = p_.pi,
                            .re = p_.recursive}));
  }
  learning::Value evaluate(const learning::Value& theory, const learning::Value& pos,
                           const learning::Value& neg, learning::Banner banner) override {
    return hold(py::evaluate(obj(theory), p_.file, obj(pos), obj(neg), p_.verbose, banner));
  }
  learning::Value metric(const learning::Value& record, learning::Metric which) override {
    static const char* const fields[] = {"accuracy", "precision", "sensitivity", "specificity",
                                         "fscore"};
    return hold(check(PyObject_GetAttrString(obj(record), fields[static_cast<int>(which)])));
  }

  learning::Value fold_field(learning::FoldField field) override {
    static const char* const fields[] = {"pos_fold", "neg_fold", "pos_dict", "neg_dict"};
    return hold(check(PyObject_GetAttrString(p_.kfolds, fields[static_cast<int>(field)])));
  }
  int64_t fold_count() override {
    long k = PyLong_AsLong(p_.k_fold);
    if (k == -1 && PyErr_Occurred()) throw HostError();
    return k;
  }
  learning::Value fold(const learning::Value& fold_table, int64_t number) override {
    return hold(check(PyObject_GetItem(obj(fold_table), py_int(number).get())));
  }
  learning::Value new_table() override { return hold(check(PyDict_New())); }
  void update(const learning::Value& table, const learning::Value& part) override {
    check(PyDict_Update(obj(table), obj(part)));
  }
  learning::Value list_of(const std::vector<learning::Value>& values) override {
    return hold(new_list(values.size(), [&](size_t i) { return borrow(obj(values[i])); }));
  }
  learning::Value record(const learning::Value& theory,
                         const std::array<learning::Value, 5>& metrics,
                         const learning::Value& time_learn) override {
    PyObject* const m[5] = {obj(metrics[0]), obj(metrics[1]), obj(metrics[2]), obj(metrics[3]),
                            obj(metrics[4])};
    return hold(new_record(obj(theory), m, obj(time_learn)));
  }

 private:
  RunParams p_;
};

}  // namespace

// X1O1ETJ: accuracy, precision, sensitivity, specificity and F1 score of a
// confusion matrix, rounded to three decimals, None where undefined.
Ref evaluation_metrics(const evaluation_metrics_args& a) {
  return metrics_of(a.TP, a.TN, a.FP, a.FN);
}

// evaluate_theory_prolog_training: the theory's metrics on two tables,
// printed under the Training banner unless `verbose`.
Ref evaluate_on_training(const evaluate_on_training_args& a) {
  return evaluate(a.theory, a.file_1, a.pos, a.neg, a.verbose, learning::Banner::kTraining);
}

// evaluate_theory_prolog: the theory's metrics on two tables, printed
// under the Testing banner unless `verbose`.
Ref evaluate_on_test(const evaluate_on_test_args& a) {
  return evaluate(a.theory, a.file_1, a.pos, a.neg, a.verbose, learning::Banner::kTesting);
}

// marvok_learn: learns a theory from two training tables and evaluates it
// on them; the Marvok record with the learning time.
Ref learn_theory(const learn_theory_args& a) {
  GcPause pause;
  InterpreterHost host(run_params(a));
  learning::Value record =
      learning::learn(host, hold(borrow(a.Training_pos)), hold(borrow(a.Training_neg)));
  return borrow(obj(record));
}

// marvok_cross_validation: learns on the union of the other folds and tests
// on each fold in turn; the Marvok record with per-fold metrics.
Ref cross_validate(const cross_validate_args& a) {
  GcPause pause;
  RunParams params = run_params(a);
  params.kfolds = a.kfolds;
  params.k_fold = a.k_fold;
  InterpreterHost host(params);
  return borrow(obj(learning::cross_validate(host)));
}

}  // namespace marvok::py
