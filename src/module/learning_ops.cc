// Bindings of the learning runs and of the Prolog evaluation. The road of
// a run is engine code (learning/road.h); its host is the interpreter
// (module/learning_host.h): each step is the operation's own body, the
// run's values are the interpreter's.
#include "learning/evaluation.h"
#include "learning/road.h"
#include "module/classes.h"
#include "module/convert.h"
#include "module/learning_host.h"
#include "module/operations.h"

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
