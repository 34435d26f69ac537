// The interpreter's side of a learning run and of an evaluation's report.
#include "module/learning_host.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "module/classes.h"
#include "module/convert.h"
#include "module/operations.h"
#include "module/run_binding.h"

namespace marvok::py {
namespace {

// A table cell as the interpreter's value: a str, an int, a float or None.
Ref cell_value(const learning::Cell& cell) {
  // The text and count alternatives are tried first; any other cell is read as the optional metric
  // by std::get, and metric_value turns an empty one into None.
  if (auto* text = std::get_if<std::string>(&cell)) return str(*text);
  if (auto* count = std::get_if<long>(&cell)) return py_int(*count);
  return metric_value(std::get<std::optional<double>>(cell));
}

// A value of the interpreter on the road.
struct Held final : learning::HostValue {
  // Owns the reference; the shared_ptr made by hold keeps the interpreter's object alive as long
  // as any copy of its learning::Value exists.
  explicit Held(Ref r) : ref(std::move(r)) {}
  Ref ref;
};

// The run's two caches, which the caller never sees: the
// HypothesisSetCache and the RuleCache with the binding's tables.
struct Caches final : learning::HostValue {
  // Mutable because bind and RunLists::run reach the binding only through const references yet
  // hand it on as a non-const RunBinding&.
  mutable RunBinding run;
};

// An ExampleHypothesisList of the run: the number of each example's entry
// in the run's store, with the caches that hold them.
struct RunLists final : learning::HostValue {
  // Holding the caches Value keeps the RunBinding alive as long as these entries, which are
  // numbers into its store.
  RunLists(learning::Value c, RunEntries e) : caches(std::move(c)), entries(std::move(e)) {}
  learning::Value caches;
  RunEntries entries;
  // Valid only when `caches` was made by new_caches: the static_cast does not check the dynamic
  // type.
  RunBinding& run() const { return static_cast<const Caches&>(*caches).run; }
};

// A RuleCoverageMap of the run: its rules in order, with the
// ExampleHypothesisLists of its side and, for a negative map, of the
// positive side, whose positions it gives.
struct RunMap final : learning::HostValue {
  // A negative map copies `pos` from the positive map, so select can reach both sides' lists and
  // the shared run from the negative map alone.
  std::shared_ptr<const RunLists> pos, neg;  // neg: null for a positive map
  std::vector<uint32_t> rules;
};

// Valid only for values made by positive_coverage or negative_coverage; the cast is unchecked.
const RunMap& run_map(const learning::Value& v) { return static_cast<const RunMap&>(*v); }

}  // namespace

// An absent metric becomes None, a present one a new float.
Ref metric_value(const std::optional<double>& v) {
  if (!v) return borrow(Py_None);
  return check(PyFloat_FromDouble(*v));
}

// ---------------------------------------------------------------- the report

void InterpreterReport::table(const learning::Rows& rows) {
  // One inner list per row, one value per cell, in the rows' order.
  Ref list = new_list(rows.size(), [&](size_t r) {
    return new_list(rows[r].size(), [&](size_t c) { return cell_value(rows[r][c]); });
  });
  // A new texttable.Texttable is made on each call, all rows are added in one add_rows call, and
  // the drawn text is printed.
  Ref texttable = call(import_attr("texttable", "Texttable").get());
  call_method(texttable.get(), "add_rows", list.get());
  py::print(call_method(texttable.get(), "draw").get());
}

void InterpreterReport::warn(std::string_view notice) {
  // The "%s" format keeps percent signs in the notice from being read as conversions; the
  // std::string copy supplies the terminating NUL that a string_view need not have.
  PySys_WriteStderr("%s", std::string(notice).c_str());
}

// ---------------------------------------------------------------- the road's host

learning::Value hold(Ref r) { return std::make_shared<Held>(std::move(r)); }
// A borrowed pointer, valid only while `v` lives; `v` must have been made by hold.
PyObject* obj(const learning::Value& v) { return static_cast<const Held&>(*v).ref.get(); }

// The start is the interpreter's float from time.time(), so since subtracts in the interpreter: a
// start of 10.0 read at 12.5 gives 2.5 seconds.
learning::Value InterpreterHost::clock() { return hold(call(import_attr("time", "time").get())); }

learning::Value InterpreterHost::since(const learning::Value& start) {
  Ref now = call(import_attr("time", "time").get());
  return hold(check(PyNumber_Subtract(now.get(), obj(start))));
}

int64_t InterpreterHost::size(const learning::Value& table) { return check_size(obj(table)); }

learning::Value InterpreterHost::first_key(const learning::Value& table) {
  // keys() is copied into a list to take its first element; an empty table raises IndexError with
  // the text that indexing an empty list gives.
  Ref keys = check(PySequence_List(call_method(obj(table), "keys").get()));
  if (PyList_GET_SIZE(keys.get()) == 0) raise(PyExc_IndexError, "list index out of range");
  return hold(borrow(PyList_GET_ITEM(keys.get(), 0)));
}

// The theory is copied into a list first, and each rule's length is taken in that list's order.
std::vector<int64_t> InterpreterHost::rule_lengths(const learning::Value& theory) {
  std::vector<int64_t> lengths;
  iterate(check(PySequence_List(obj(theory))).get(),
          [&](PyObject* rule) { lengths.push_back(check_size(rule)); });
  return lengths;
}

learning::Value InterpreterHost::reordered(const learning::Value& theory,
                                           const std::vector<size_t>& order) {
  // order[i] picks the rule for position i from this copy: order {2, 0} on [a, b, c] gives [c, a].
  // PyList_GET_ITEM does no bounds check, so each index must be below the theory's length.
  Ref list = check(PySequence_List(obj(theory)));
  return hold(new_list(order.size(), [&](size_t i) {
    return borrow(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(order[i])));
  }));
}

namespace {

// The run's background file as an absolute path, when it is given as a
// text or bytes (nothing of the caller's runs to find it) and names a
// regular file; else empty.
std::string background_path(PyObject* file) {
  // Only an exact str or bytes is taken; any other object, including os.PathLike, yields an empty
  // path.
  Ref bytes;
  if (PyUnicode_CheckExact(file)) {
    bytes = Ref(PyUnicode_EncodeFSDefault(file));
    // A str that the filesystem encoding cannot encode counts as no path; its pending error is
    // cleared rather than raised.
    if (!bytes) PyErr_Clear();
  } else if (PyBytes_CheckExact(file)) {
    bytes = borrow(file);
  }
  if (!bytes) return {};
  std::string path(PyBytes_AS_STRING(bytes.get()),
                   static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  // An empty path or one with an embedded NUL is rejected, since a NUL would cut the path short
  // when it is passed on as a C string.
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  std::error_code ec;
  // The error_code overload reports failure through `ec` instead of throwing, as is_regular_file
  // does below; a missing file or a directory also gives empty.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Only a file there is worth it: a run that cannot evaluate starts nothing.
  if (ec || !std::filesystem::is_regular_file(absolute, ec) || ec) return {};
  return absolute.string();
}

}  // namespace

void InterpreterHost::load_background() {
  std::string path = background_path(p_.file);
  // Without a usable path ahead_ keeps whatever it held; otherwise it receives
  // learning::load_ahead's result for the absolute path.
  if (path.empty()) return;
  ahead_ = learning::load_ahead(std::move(path));
}

learning::Value InterpreterHost::head_template(const learning::Value& example) {
  return hold(py::head_template({.pos = obj(example), .constant = p_.constant_set}));
}

learning::Value InterpreterHost::arity_table(const learning::Value& pos, const learning::Value& neg,
                                             int64_t size_1, int64_t size_2) {
  // The py_int temporaries live until the end of the full expression, so their .get() pointers
  // stay valid for the whole call.
  return hold(build_arity_table({.pos_file_dic = obj(pos),
                                 .neg_file_dic = obj(neg),
                                 .size_positive_example = py_int(size_1).get(),
                                 .size_negative_example = py_int(size_2).get(),
                                 .key_size = p_.key_size}));
}

learning::Value InterpreterHost::predicate_relation(const learning::Value& pos, int64_t size) {
  return hold(build_predicate_relation({.positive_file_dictionary = obj(pos),
                                        .length_positive_examples = py_int(size).get(),
                                        .constant_set = p_.constant_set,
                                        .key_size = p_.key_size,
                                        .set_chain = p_.set_chain}));
}

learning::Value InterpreterHost::given_meta_rules() {
  // A null Value, returned when the caller's meta_rule is falsy (None or empty), tells the caller
  // to generate meta-rules instead.
  return truth(p_.meta_rule) ? hold(borrow(p_.meta_rule)) : nullptr;
}

learning::Value InterpreterHost::generate_meta_rules(const learning::Value& pos) {
  return hold(py::generate_meta_rules({.dict_1 = obj(pos),
                                       .constant = p_.constant_set,
                                       .max_literals = p_.max_literals,
                                       .exact_literals = p_.exact_literals,
                                       .key_size = p_.key_size}));
}

learning::Value InterpreterHost::candidate_theory(const learning::Value& head,
                                                  const learning::Value& meta_rules,
                                                  const learning::Value& arity,
                                                  const learning::Value& relation) {
  return hold(build_candidate_theory({.hd = obj(head),
                                      .rule = obj(meta_rules),
                                      .dict_1 = obj(arity),
                                      .relation = obj(relation),
                                      .distinct = p_.distinct}));
}

// Each call gives a new, empty pair of caches, shared by every binding made with it.
learning::Value InterpreterHost::new_caches() { return std::make_shared<Caches>(); }

learning::Value InterpreterHost::bind(const learning::Value& table, const learning::Value& head,
                                      const learning::Value& theory, const learning::Value& arity,
                                      const learning::Value& caches, bool last) {
  // `caches` must come from new_caches. hypo_set_dic and rule_set_dic are passed as None because
  // the caches are taken from c.run instead.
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
  // The RunLists shares `caches`, so the store its entries number stays alive with it.
  return std::make_shared<RunLists>(caches, std::move(entries));
}

learning::Value InterpreterHost::positive_coverage(const learning::Value& pos_hypotheses) {
  auto map = std::make_shared<RunMap>();
  map->pos = std::static_pointer_cast<const RunLists>(pos_hypotheses);
  // The positive map keeps the rules that run_positive_coverage finds in the positive entries,
  // with p_.min_pos as the bound.
  map->rules = run_positive_coverage(map->pos->run(), map->pos->entries, p_.min_pos);
  return map;
}

learning::Value InterpreterHost::negative_coverage(const learning::Value& positive_map,
                                                   const learning::Value& neg_hypotheses) {
  auto map = std::make_shared<RunMap>();
  // The positive lists are carried over from the positive map; only `neg` is new.
  map->pos = run_map(positive_map).pos;
  map->neg = std::static_pointer_cast<const RunLists>(neg_hypotheses);
  // The candidates are the positive map's rules, checked against the negative entries with
  // p_.max_neg as the bound.
  map->rules = run_negative_coverage(map->neg->run(), run_map(positive_map).rules,
                                     map->neg->entries, p_.max_neg);
  return map;
}

learning::Value InterpreterHost::select(const learning::Value&, const learning::Value& negative_map,
                                        int64_t n_pos, int64_t n_neg) {
  // The positive map argument is unused: the negative map already holds both sides' lists and
  // their rules.
  const RunMap& n = run_map(negative_map);
  // Both Refs stay in scope until run_select returns, so the pointers passed as p and n remain
  // valid.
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

learning::Value InterpreterHost::evaluate(const learning::Value& theory, const learning::Value& pos,
                                          const learning::Value& neg, learning::Banner banner) {
  // The banner chooses between training and test evaluation; both receive the same theory, file,
  // examples and verbosity.
  if (banner == learning::Banner::kTraining)
    return hold(evaluate_on_training({.theory = obj(theory),
                                      .file_1 = p_.file,
                                      .pos = obj(pos),
                                      .neg = obj(neg),
                                      .verbose = p_.verbose}));
  return hold(evaluate_on_test({.theory = obj(theory),
                                .file_1 = p_.file,
                                .pos = obj(pos),
                                .neg = obj(neg),
                                .verbose = p_.verbose}));
}

learning::Value InterpreterHost::metric(const learning::Value& record, learning::Metric which) {
  // Metric's integer value indexes this array, so these names must stay in learning::Metric's
  // order.
  static const char* const fields[] = {"accuracy", "precision", "sensitivity", "specificity",
                                       "fscore"};
  return hold(check(PyObject_GetAttrString(obj(record), fields[static_cast<int>(which)])));
}

learning::Value InterpreterHost::fold_field(learning::FoldField field) {
  // FoldField's integer value indexes this array, so these names must stay in
  // learning::FoldField's order.
  static const char* const fields[] = {"pos_fold", "neg_fold", "pos_dict", "neg_dict"};
  return hold(check(PyObject_GetAttrString(p_.kfolds, fields[static_cast<int>(field)])));
}

int64_t InterpreterHost::fold_count() {
  // A result of -1 with an error pending means k_fold was not an int or did not fit a long; that
  // error is then raised through HostError.
  long k = PyLong_AsLong(p_.k_fold);
  if (k == -1 && PyErr_Occurred()) throw HostError();
  return k;
}

learning::Value InterpreterHost::fold(const learning::Value& fold_table, int64_t number) {
  // The fold number is looked up as an interpreter int key, so the fold table may be a list or a
  // dict keyed by ints.
  return hold(check(PyObject_GetItem(obj(fold_table), py_int(number).get())));
}

learning::Value InterpreterHost::new_table() { return hold(check(PyDict_New())); }

void InterpreterHost::update(const learning::Value& table, const learning::Value& part) {
  // The table must be a dict such as the one new_table gives; the part may be any mapping.
  check(PyDict_Update(obj(table), obj(part)));
}

learning::Value InterpreterHost::list_of(const std::vector<learning::Value>& values) {
  // Each element is borrowed, so the new list holds its own reference to every value.
  return hold(new_list(values.size(), [&](size_t i) { return borrow(obj(values[i])); }));
}

learning::Value InterpreterHost::record(const learning::Value& theory,
                                        const std::array<learning::Value, 5>& metrics,
                                        const learning::Value& time_learn) {
  // Borrowed pointers, valid while `metrics` lives, passed to new_record in the array's order.
  PyObject* const m[5] = {obj(metrics[0]), obj(metrics[1]), obj(metrics[2]), obj(metrics[3]),
                          obj(metrics[4])};
  return hold(new_record(obj(theory), m, obj(time_learn)));
}

}  // namespace marvok::py
