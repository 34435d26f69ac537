// Bindings of the learning runs and of the Prolog evaluation.
#include "module/learning_ops.h"

#include <algorithm>
#include <initializer_list>

#include "learning/evaluation.h"
#include "module/classes.h"
#include "module/ops.h"
#include "module/released.h"

namespace marvok::py {
namespace {

constexpr const char* kTraining = "+----------+ Training +----------+";
constexpr const char* kTesting = "+----------+ Testing +----------+";

// Calls another operation's body with positional arguments.
Ref call(Impl impl, const char* name, std::initializer_list<PyObject*> args) {
  if (impl == nullptr)
    raise(PyExc_NotImplementedError, std::string(name) + " is not implemented yet");
  std::vector<PyObject*> argv(args);
  return check(impl(argv.data()));
}

Ref attr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

void print(PyObject* obj) {
  Ref p = import_attr("builtins", "print");
  check(PyObject_CallOneArg(p.get(), obj));
}

Ref now() {
  Ref clock = import_attr("time", "time");
  return check(PyObject_CallNoArgs(clock.get()));
}

Ref size(PyObject* collection) { return check(PyLong_FromSsize_t(check_size(collection))); }

void draw_table(PyObject* rows) {
  Ref table = check(PyObject_CallNoArgs(import_attr("texttable", "Texttable").get()));
  Ref added = check(PyObject_CallMethod(table.get(), "add_rows", "O", rows));
  Ref drawing = check(PyObject_CallMethod(table.get(), "draw", nullptr));
  print(drawing.get());
}

Ref zero_record() {
  Ref h = check(PyList_New(0)), t = check(PyList_New(0)), zero = check(PyLong_FromLong(0));
  PyObject* const metrics[5] = {zero.get(), zero.get(), zero.get(), zero.get(), zero.get()};
  return new_record(h.get(), metrics, t.get());
}

// The background file's bytes, read with the interpreter's open().
std::string read_bytes(PyObject* file) {
  if (PyLong_Check(file))  // an integer would make open() read a raw file descriptor
    raise(PyExc_TypeError, "the background file must be a path, not an integer");
  Ref f = check(PyObject_CallFunction(import_attr("builtins", "open").get(), "Os", file, "rb"));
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

std::vector<std::string> goals_of(PyObject* examples) {
  Ref it = check(PyObject_GetIter(examples));
  std::vector<std::string> goals;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item(raw);
    if (!PyUnicode_Check(item.get()))
      raise(PyExc_TypeError,
            "an example must be a text, not " + std::string(Py_TYPE(raw)->tp_name));
    goals.emplace_back(utf8(item.get()));
  }
  if (PyErr_Occurred()) throw HostError();
  return goals;
}

Ref metric_value(const std::optional<double>& v) {
  if (!v) return borrow(Py_None);
  return check(PyFloat_FromDouble(*v));
}

Ref metrics_tuple(const learning::Metrics& m) {
  Ref t = check(PyTuple_New(5));
  for (int i = 0; i < 5; ++i) PyTuple_SET_ITEM(t.get(), i, metric_value(m.values[i]).release());
  return t;
}

// The same five quotients with the interpreter's arithmetic, for counts
// that are not plain integers.
Ref metrics_generic(PyObject* tp, PyObject* tn, PyObject* fp, PyObject* fn) {
  Ref two = check(PyLong_FromLong(2));
  Ref tp_tn = check(PyNumber_Add(tp, tn));
  Ref all = check(PyNumber_Add(check(PyNumber_Add(tp_tn.get(), fp)).get(), fn));
  Ref tp2 = check(PyNumber_Multiply(two.get(), tp));
  Ref f_den = check(PyNumber_Add(check(PyNumber_Add(tp2.get(), fp)).get(), fn));
  Ref round = import_attr("builtins", "round");
  Ref digits = check(PyLong_FromLong(3));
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
      value = check(PyObject_CallFunctionObjArgs(round.get(), value.get(), digits.get(), nullptr));
    }
    PyTuple_SET_ITEM(t.get(), i, value.release());
  }
  return t;
}

bool small_count(PyObject* v, long long* out) {
  if (!PyLong_CheckExact(v)) return false;
  int overflow = 0;
  *out = PyLong_AsLongLongAndOverflow(v, &overflow);
  return !overflow && *out > -(1LL << 50) && *out < (1LL << 50);
}

Ref metrics_of(PyObject* tp, PyObject* tn, PyObject* fp, PyObject* fn) {
  long long c[4];
  if (small_count(tp, &c[0]) && small_count(tn, &c[1]) && small_count(fp, &c[2]) &&
      small_count(fn, &c[3]))
    return metrics_tuple(learning::metrics(c[0], c[1], c[2], c[3]));
  return metrics_generic(tp, tn, fp, fn);
}

Ref row(std::initializer_list<PyObject*> cells) {
  Ref r = check(PyList_New(0));
  for (PyObject* c : cells) check(PyList_Append(r.get(), c));
  return r;
}

Ref text(const char* s) { return check(PyUnicode_FromString(s)); }

void print_confusion(long n, long tp, long tn, long fp, long fn) {
  Ref head = check(PyUnicode_FromFormat("n = %ld", n));
  Ref ctp = check(PyLong_FromLong(tp)), ctn = check(PyLong_FromLong(tn));
  Ref cfp = check(PyLong_FromLong(fp)), cfn = check(PyLong_FromLong(fn));
  Ref pa = text("Positive(Actual)"), na = text("Negative(Actual)");
  Ref pp = text("Positive(Predicted)"), np = text("Negative(Predicted)");
  Ref rows = check(PyList_New(0));
  check(PyList_Append(rows.get(), row({head.get(), pa.get(), na.get()}).get()));
  check(PyList_Append(rows.get(), row({pp.get(), ctp.get(), cfp.get()}).get()));
  check(PyList_Append(rows.get(), row({np.get(), cfn.get(), ctn.get()}).get()));
  draw_table(rows.get());
}

void print_metrics(PyObject* values) {
  static const char* const names[] = {"Accuracy", "Precision", "Sensitivity", "Specificity",
                                      "F1 Score"};
  Ref rows = check(PyList_New(0));
  Ref m = text("Metric"), hash = text("#");
  check(PyList_Append(rows.get(), row({m.get(), hash.get()}).get()));
  for (int i = 0; i < 5; ++i) {
    Ref name = text(names[i]);
    check(PyList_Append(rows.get(), row({name.get(), PyTuple_GET_ITEM(values, i)}).get()));
  }
  draw_table(rows.get());
}

PyObject* evaluate(PyObject* const* a, const char* banner) {
  return guarded([&]() -> PyObject* {
    PyObject *theory = a[0], *file = a[1], *pos = a[2], *neg = a[3], *verbose = a[4];
    if (!truth(theory)) return zero_record().release();
    std::vector<Ref> keep;
    Ref seq = check(PySequence_Tuple(theory));
    std::vector<std::string_view> clauses;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
      clauses.push_back(text_arg(PySequence_Fast_GET_ITEM(seq.get(), i), "replace"));
    std::string program = learning::theory_program(clauses);
    std::string background = read_bytes(file);
    std::string name = path_text(file);
    std::vector<std::string> pos_goals = goals_of(pos), neg_goals = goals_of(neg);
    learning::Counts counts;
    {
      GilReleased gil;
      counts = learning::ask_goals(std::move(program), std::move(background), std::move(name),
                                   std::move(pos_goals), std::move(neg_goals), &gil);
    }
    Py_ssize_t npos = check_size(pos), nneg = check_size(neg);
    long tp = counts.tp, tn = counts.tn, fp = static_cast<long>(nneg) - tn,
         fn = static_cast<long>(npos) - tp;
    if (counts.limited > 0)
      PySys_FormatStderr(
          "Marvok: %ld goal(s) reached the bound of %ld inferences and count as "
          "not proved\n",
          counts.limited, learning::kGoalInferenceLimit);
    bool quiet = truth(verbose);
    if (!quiet) {
      Ref line = text(banner);
      print(line.get());
      print_confusion(static_cast<long>(npos + nneg), tp, tn, fp, fn);
    }
    Ref ctp = check(PyLong_FromLong(tp)), ctn = check(PyLong_FromLong(tn));
    Ref cfp = check(PyLong_FromLong(fp)), cfn = check(PyLong_FromLong(fn));
    Ref values = metrics_of(ctp.get(), ctn.get(), cfp.get(), cfn.get());
    if (!quiet) print_metrics(values.get());
    Ref h = check(PyList_New(0)), t = check(PyList_New(0));
    PyObject* const m[5] = {PyTuple_GET_ITEM(values.get(), 0), PyTuple_GET_ITEM(values.get(), 1),
                            PyTuple_GET_ITEM(values.get(), 2), PyTuple_GET_ITEM(values.get(), 3),
                            PyTuple_GET_ITEM(values.get(), 4)};
    return new_record(h.get(), m, t.get()).release();
  });
}

Ref first_key(PyObject* table) {
  Ref keys = check(PyObject_CallMethod(table, "keys", nullptr));
  Ref list = check(PySequence_List(keys.get()));
  if (PyList_GET_SIZE(list.get()) == 0) raise(PyExc_IndexError, "list index out of range");
  return borrow(PyList_GET_ITEM(list.get(), 0));
}

// The candidate theory sorted longest text first, equal lengths in order.
Ref longest_first(PyObject* theory) {
  Ref list = check(PySequence_List(theory));
  std::vector<std::pair<Py_ssize_t, PyObject*>> items;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(list.get(), i);
    items.emplace_back(check_size(item), item);
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  Ref out = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].second));
  return out;
}

Ref item(PyObject* tuple, Py_ssize_t i) { return check(PySequence_GetItem(tuple, i)); }

// One binding pass: returns the ExampleHypothesisList; the caches are
// filled in place.
Ref bind(PyObject* table, PyObject* head, PyObject* theory, PyObject* arity, PyObject* hypo,
         PyObject* rules, PyObject* const* opts) {
  // opts: constant_set, optimize, verbose, reduce_bc, bc_count, rule_noise_check
  Ref r = call(op_C33Y4E4, "C33Y4E4",
               {table, head, theory, arity, hypo, rules, opts[0], opts[1], opts[2], opts[3],
                opts[4], opts[5]});
  return item(r.get(), 0);
}

// Coverage maps and selection of one learning pass.
Ref select(PyObject* pos_hypo, PyObject* neg_hypo, PyObject* npos, PyObject* nneg,
           PyObject* min_pos, PyObject* max_neg, PyObject* eval_fn, PyObject* verbose, PyObject* pi,
           PyObject* recursive) {
  Ref prune_1 = call(op_J1VBG9R, "J1VBG9R", {pos_hypo, min_pos});
  Ref prune_2 = call(op_YEKK20O, "YEKK20O", {prune_1.get(), neg_hypo, max_neg});
  return call(op_TRRZPYK, "TRRZPYK",
              {prune_1.get(), prune_2.get(), npos, nneg, eval_fn, verbose, pi, recursive});
}

Ref elapsed_since(PyObject* tic) { return check(PyNumber_Subtract(now().get(), tic)); }

}  // namespace

PyObject* op_X1O1ETJ(PyObject* const* a) {
  return guarded([&]() -> PyObject* { return metrics_of(a[0], a[1], a[2], a[3]).release(); });
}

PyObject* op_evaluate_theory_prolog_training(PyObject* const* a) { return evaluate(a, kTraining); }

PyObject* op_evaluate_theory_prolog(PyObject* const* a) { return evaluate(a, kTesting); }

PyObject* op_marvok_learn(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject *pos = a[0], *neg = a[1], *file = a[2], *constants = a[3], *meta_rule = a[4],
             *min_pos = a[5], *max_neg = a[6], *max_literals = a[7], *exact = a[8],
             *key_size = a[9], *distinct = a[10], *optimize = a[11], *verbose = a[12],
             *eval_fn = a[13], *reduce_bc = a[14], *bc_count = a[15], *set_chain = a[16],
             *pi = a[17], *recursive = a[18], *noise = a[19];
    Ref tic = now();
    Ref head = call(op_Z4AR5FE, "Z4AR5FE", {first_key(pos).get(), constants});
    Ref npos = size(pos);
    Ref arity = call(op_LDLCI4T, "LDLCI4T", {pos, neg, npos.get(), npos.get(), key_size});
    npos = size(pos);
    Ref relation = call(op_CRFJZ0D, "CRFJZ0D", {pos, npos.get(), constants, key_size, set_chain});
    Ref metas = truth(meta_rule)
                    ? borrow(meta_rule)
                    : call(op_GNW45FQ, "GNW45FQ", {pos, constants, max_literals, exact, key_size});
    Ref theory = call(op_EUSOTFW, "EUSOTFW",
                      {head.get(), metas.get(), arity.get(), relation.get(), distinct});
    theory = longest_first(theory.get());
    Ref hypo = check(PyDict_New()), rules = check(PyDict_New());
    PyObject* const opts[6] = {constants, optimize, verbose, reduce_bc, bc_count, noise};
    Ref pos_hypo = bind(pos, head.get(), theory.get(), arity.get(), hypo.get(), rules.get(), opts);
    Ref neg_hypo = bind(neg, head.get(), theory.get(), arity.get(), hypo.get(), rules.get(), opts);
    npos = size(pos);
    Ref nneg = size(neg);
    Ref h = select(pos_hypo.get(), neg_hypo.get(), npos.get(), nneg.get(), min_pos, max_neg,
                   eval_fn, verbose, pi, recursive);
    Ref time_learn = elapsed_since(tic.get());
    PyObject* eval_args[5] = {h.get(), file, pos, neg, verbose};
    Ref test = check(evaluate(eval_args, kTraining));
    static const char* const fields[] = {"accuracy", "precision", "sensitivity", "specificity",
                                         "fscore"};
    Ref m[5];
    for (int i = 0; i < 5; ++i) m[i] = attr(test.get(), fields[i]);
    PyObject* const metrics[5] = {m[0].get(), m[1].get(), m[2].get(), m[3].get(), m[4].get()};
    return new_record(h.get(), metrics, time_learn.get()).release();
  });
}

PyObject* op_marvok_cross_validation(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject *kfolds = a[0], *file = a[1], *k_fold = a[2], *constants = a[3], *meta_rule = a[4],
             *min_pos = a[5], *max_neg = a[6], *max_literals = a[7], *exact = a[8],
             *key_size = a[9], *distinct = a[10], *optimize = a[11], *verbose = a[12],
             *eval_fn = a[13], *reduce_bc = a[14], *bc_count = a[15], *set_chain = a[16],
             *pi = a[17], *recursive = a[18], *noise = a[19];
    Ref tic = now();
    static const char* const fields[] = {"accuracy", "precision", "sensitivity", "specificity",
                                         "fscore"};
    Ref results[5];
    for (auto& r : results) r = check(PyList_New(0));
    Ref pos_dict = attr(kfolds, "pos_dict");
    Ref head = call(op_Z4AR5FE, "Z4AR5FE", {first_key(pos_dict.get()).get(), constants});
    // Check the folds before anything is drawn, seeded or sorted.
    long k = PyLong_AsLong(k_fold);
    if (k == -1 && PyErr_Occurred()) throw HostError();
    if (k < 1) raise(PyExc_UnboundLocalError, "local variable 'H' referenced before assignment");
    Ref pos_fold = attr(kfolds, "pos_fold"), neg_fold = attr(kfolds, "neg_fold");
    auto fold = [&](PyObject* folds, long j) {
      Ref key = check(PyLong_FromLong(j));
      return check(PyObject_GetItem(folds, key.get()));
    };
    for (PyObject* folds : {pos_fold.get(), neg_fold.get()}) {
      for (long j = 1; j < k; ++j) fold(folds, j);
      fold(folds, 0);
    }
    Ref neg_dict = attr(kfolds, "neg_dict");
    Ref arity = call(op_LDLCI4T, "LDLCI4T",
                     {pos_dict.get(), neg_dict.get(), size(pos_dict.get()).get(),
                      size(neg_dict.get()).get(), key_size});
    Ref relation =
        call(op_CRFJZ0D, "CRFJZ0D",
             {pos_dict.get(), size(pos_dict.get()).get(), constants, key_size, set_chain});
    Ref metas = truth(meta_rule) ? borrow(meta_rule)
                                 : call(op_GNW45FQ, "GNW45FQ",
                                        {pos_dict.get(), constants, max_literals, exact, key_size});
    Ref theory = call(op_EUSOTFW, "EUSOTFW",
                      {head.get(), metas.get(), arity.get(), relation.get(), distinct});
    Ref hypo = check(PyDict_New()), rules = check(PyDict_New());
    PyObject* const opts[6] = {constants, optimize, verbose, reduce_bc, bc_count, noise};
    Ref h;
    for (long i = 0; i < k; ++i) {
      Ref pos_train = check(PyDict_New()), neg_train = check(PyDict_New());
      Ref pos_test = check(PyDict_New()), neg_test = check(PyDict_New());
      for (long j = 0; j < k; ++j)
        if (j != i) check(PyDict_Update(pos_train.get(), fold(pos_fold.get(), j).get()));
      check(PyDict_Update(pos_test.get(), fold(pos_fold.get(), i).get()));
      for (long j = 0; j < k; ++j)
        if (j != i) check(PyDict_Update(neg_train.get(), fold(neg_fold.get(), j).get()));
      check(PyDict_Update(neg_test.get(), fold(neg_fold.get(), i).get()));
      Ref pos_hypo = bind(pos_train.get(), head.get(), theory.get(), arity.get(), hypo.get(),
                          rules.get(), opts);
      Ref neg_hypo = bind(neg_train.get(), head.get(), theory.get(), arity.get(), hypo.get(),
                          rules.get(), opts);
      h = select(pos_hypo.get(), neg_hypo.get(), size(pos_train.get()).get(),
                 size(neg_train.get()).get(), min_pos, max_neg, eval_fn, verbose, pi, recursive);
      if (!truth(verbose)) {
        PyObject* train_args[5] = {h.get(), file, pos_train.get(), neg_train.get(), verbose};
        Ref ignored = check(evaluate(train_args, kTraining));
      }
      PyObject* test_args[5] = {h.get(), file, pos_test.get(), neg_test.get(), verbose};
      Ref test = check(evaluate(test_args, kTesting));
      for (int f = 0; f < 5; ++f)
        check(PyList_Append(results[f].get(), attr(test.get(), fields[f]).get()));
    }
    Ref time_learn = elapsed_since(tic.get());
    PyObject* const metrics[5] = {results[0].get(), results[1].get(), results[2].get(),
                                  results[3].get(), results[4].get()};
    return new_record(h.get(), metrics, time_learn.get()).release();
  });
}

}  // namespace marvok::py
