// Bindings of abduction: read the caller's tables, rules and substitutions,
// run the engine, and give back what belongs to the interpreter: the
// collections.Counter of facts and the AbducedFactsFile in its default
// encoding, written whole or not at all.
#include <deque>

#include "abduction/agreement.h"
#include "abduction/grounding.h"
#include "abduction/run.h"
#include "base/atomic_file.h"
#include "logic/terms.h"
#include "module/abduction_host.h"
#include "module/convert.h"
#include "module/operations.h"

namespace marvok::py {
namespace {

constexpr const char* kFactsFile = "abduced_facts.txt";

// The (key, value) entries of every map of a Substitution, in order, each
// a 2-tuple as `for key, value in map.items()` unpacks it.
Ref substitution_entries(PyObject* substitution) {
  Ref out = check(PyList_New(0));
  iterate(substitution, [&](PyObject* map) {
    Ref items = call_method(map, "items");
    iterate(items.get(), [&](PyObject* item) {
      Ref pair = check(PySequence_Tuple(item));
      if (PyTuple_GET_SIZE(pair.get()) != 2)
        raise(PyExc_ValueError, "a map's items must be (key, value) pairs");
      check(PyList_Append(out.get(), pair.get()));
    });
  });
  return out;
}

// The entries as the engine's Substitution; false when a key is not a text
// or a value neither a text nor a list of texts.
bool engine_substitution(PyObject* entries, logic::Substitution& out) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
    PyObject* entry = PyList_GET_ITEM(entries, i);
    logic::Arg key, value;
    if (!PyUnicode_Check(PyTuple_GET_ITEM(entry, 0))) return false;
    if (!from_py(PyTuple_GET_ITEM(entry, 0), &key)) return false;
    if (!from_py(PyTuple_GET_ITEM(entry, 1), &value)) return false;
    out.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

// The values of `key` among `entries`, by the interpreter's equality.
Ref values_of(PyObject* key, PyObject* entries) {
  Ref out = check(PyList_New(0));
  iterate(entries, [&](PyObject* entry) {
    PyObject* k = PyTuple_GET_ITEM(entry, 0);
    if (check(PyObject_RichCompareBool(k, key, Py_EQ)))
      check(PyList_Append(out.get(), PyTuple_GET_ITEM(entry, 1)));
  });
  return out;
}

// The agreement test in the interpreter's terms, for keys or values the
// engine does not hold: the shared keys as numpy's intersect1d gives them.
bool agree_in_interpreter(PyObject* a, PyObject* b) {
  auto keys = [](PyObject* entries) {
    Ref out = check(PyList_New(0));
    iterate(entries, [&](PyObject* e) { check(PyList_Append(out.get(), PyTuple_GET_ITEM(e, 0))); });
    return out;
  };
  Ref common = call(import_attr("numpy", "intersect1d").get(), keys(a).get(), keys(b).get());
  bool same = true;
  iterate(common.get(), [&](PyObject* key) {
    same = check(PyObject_RichCompareBool(values_of(key, a).get(), values_of(key, b).get(),
                                          Py_EQ)) == 1;
    return same;
  });
  return same;
}

}  // namespace

// Z9W64JG: the rules without their abducible body literals, and the
// removed literals of all rules in one list.
Ref split_abducible_literal(const split_abducible_literal_args& a) {
  std::vector<Ref> keep;
  std::vector<std::string_view> rules = texts_of(a.H, &keep, "partition");
  abduction::AbducibleSplit split = abduction::split_abducibles(rules, *abducible_from(a.abduce));
  return check(PyTuple_Pack(2, to_py_list(split.rules).get(), to_py_list(split.removed).get()));
}

// DIRND93: whether every key bound in both Substitutions is bound to the
// same list of values in each.
Ref substitutions_agree(const substitutions_agree_args& a) {
  Ref left = substitution_entries(a.a);
  Ref right = substitution_entries(a.b);
  logic::Substitution x, y;
  bool agree = engine_substitution(left.get(), x) && engine_substitution(right.get(), y)
                   ? abduction::agree(x, y)
                   : agree_in_interpreter(left.get(), right.get());
  return borrow(agree ? Py_True : Py_False);
}

// S10ABDS: every grounding of each literal by the bindings in `dic`.
Ref ground_abducible_literal(const ground_abducible_literal_args& a) {
  Ref literals = own_copy(a.a);
  std::deque<std::string> texts;  // the bindings' texts, which the views point into
  abduction::Bindings bindings;
  bool read = false;
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(literals.get()); ++i) {
    std::string_view literal = text_arg(PyTuple_GET_ITEM(literals.get(), i), "replace");
    if (!read && !abduction::ground_template(literal).args.empty()) {
      Ref entries = substitution_entries(a.dic);
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(entries.get()); ++j) {
        PyObject* entry = PyList_GET_ITEM(entries.get(), j);
        PyObject* key = PyTuple_GET_ITEM(entry, 0);
        if (!PyUnicode_Check(key)) continue;  // never equal to an argument text
        Ref value = check(PyObject_Str(PyTuple_GET_ITEM(entry, 1)));
        texts.emplace_back(utf8(key));
        std::string_view k = texts.back();
        texts.emplace_back(utf8(value.get()));
        bindings.emplace_back(k, texts.back());
      }
      read = true;
    }
    abduction::ground(literal, bindings, out);
  }
  return to_py_list(out);
}

// marvok_abduction: the facts of the abducible predicates that the rules
// need to cover each example, counted by derivations or by predictive
// power, written to "abduced_facts.txt" and returned as a Counter.
Ref abduce_facts(const abduce_facts_args& a) {
  const bool coverage = check(PyObject_RichCompareBool(a.metric, str("coverage").get(), Py_EQ));
  const bool predictive =
      !coverage && check(PyObject_RichCompareBool(a.metric, str("predictive_power").get(), Py_EQ));
  if (!coverage && !predictive) {
    Ref shown = check(PyObject_Repr(a.metric));
    raise(PyExc_ValueError,
          "metric must be 'coverage' or 'predictive_power', not " + std::string(utf8(shown.get())));
  }
  Ref table = PyDict_CheckExact(a.Training_pos) ? borrow(a.Training_pos)
                                                : read_stored_table({.pos = a.Training_pos});
  Ref examples = truth(a.positive_example_list) ? own_copy(a.positive_example_list)
                                                : own_copy(call_method(table.get(), "keys").get());
  std::vector<Ref> keep;
  std::vector<std::string_view> rules = texts_of(a.meta_rule, &keep, "partition");
  abduction::AbductionRun run(rules, *abducible_from(a.abducible));
  std::unique_ptr<logic::Constants> constants = constants_from(a.constant_set);
  TableExamples reader(table.get(), examples.get());
  const bool release = native(*constants);
  run.add_all(reader, static_cast<size_t>(PyTuple_GET_SIZE(examples.get())), *constants,
              [&](const std::function<void()>& work) { maybe_without_gil(release, work); });

  auto& facts = run.facts().items();
  if (predictive) {
    const int64_t n = PyTuple_GET_SIZE(examples.get());
    for (auto& [fact, count] : facts) count = abduction::predictive_value(n, count);
  }
  std::string content = abduction::facts_file_text(facts);
  if (auto encode = file_encoder()) content = encode(content);
  AtomicFile out(path_of(str(kFactsFile).get()));
  out.write(content);
  out.commit();

  Ref counter = call(import_attr("collections", "Counter").get());
  for (const auto& [fact, count] : facts)
    check(PyObject_SetItem(counter.get(), str(fact).get(), py_int(count).get()));
  return counter;
}

}  // namespace marvok::py
