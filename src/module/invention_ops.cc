// Bindings of predicate invention: read the caller's rules, tables and
// lists, run the engine, and write its results back where the caller
// expects them (a new list, the caller's table and list filled in place,
// the notices printed through sys.stdout).
#include "invention/restructure.h"
#include "invention/split.h"
#include "module/convert.h"
#include "module/operations.h"

namespace marvok::py {
namespace {

constexpr const char* kNotice = "Need to do, Sorry!";

// Prints the notice `times` times; an exception already pending waits.
void print_notices(int64_t times) {
  if (times == 0) return;
  SavedError pending;
  pending.save();
  try {
    for (int64_t i = 0; i < times; ++i) print(kNotice);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended, without the GIL
  } catch (...) {
    pending.restore();
    throw;
  }
  pending.restore();
}

// text of `obj` where a rule is joined from texts: "".join's TypeError else.
std::string_view joined_text(PyObject* obj) {
  if (!PyUnicode_Check(obj))
    raise(PyExc_TypeError, std::string("sequence item 0: expected str instance, ") +
                               Py_TYPE(obj)->tp_name + " found");
  return utf8(obj);
}

// The nested body of a split: each level's first literal, down to the last
// level's tail (the first list met as a level's rest), read from our own
// copies before anything changes.
invention::NestedBody read_nested(PyObject* H, std::vector<Ref>& keep) {
  invention::NestedBody body;
  Ref level = borrow(H);
  interrupt::Ticker ticker(256);
  for (;;) {
    ticker.tick();
    Ref first = check(PyObject_GetItem(level.get(), py_int(0).get()));
    Ref rest = check(PyObject_GetItem(level.get(), py_int(1).get()));
    body.firsts.push_back(joined_text(first.get()));
    keep.push_back(std::move(first));
    if (PyList_CheckExact(rest.get())) {
      Ref tail = own_items(rest.get());
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tail.get()); ++i)
        body.tail.push_back(text_arg(PyTuple_GET_ITEM(tail.get(), i), "replace"));
      keep.push_back(std::move(tail));
      return body;
    }
    level = check(PySequence_List(rest.get()));
    keep.push_back(std::move(rest));
  }
}

// The caller's InventedPredicateTable as the engine's table: entries whose
// key is a text and whose value a tuple of texts take part in reuse.
void read_table(PyObject* dic, invention::InventedTable& table, std::vector<Ref>& keep) {
  Ref items = own_copy(check(PyMapping_Items(dic)).get());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    Ref pair = check(PySequence_Tuple(PyTuple_GET_ITEM(items.get(), i)));
    if (PyTuple_GET_SIZE(pair.get()) != 2)
      raise(PyExc_ValueError, "a table's items must be (key, value) pairs");
    PyObject* key = PyTuple_GET_ITEM(pair.get(), 0);
    PyObject* value = PyTuple_GET_ITEM(pair.get(), 1);
    bool text_key = PyUnicode_Check(key);
    bool text_value = text_key && PyTuple_Check(value);
    invention::Body body;
    for (Py_ssize_t j = 0; text_value && j < PyTuple_GET_SIZE(value); ++j) {
      PyObject* literal = PyTuple_GET_ITEM(value, j);
      text_value = PyUnicode_Check(literal);
      if (text_value) body.emplace_back(utf8(literal));
    }
    std::string key_text = text_key ? std::string(utf8(key)) : std::string();
    if (text_value)
      table.load(std::move(key_text), std::move(body));
    else
      table.add_foreign(std::move(key_text), text_key);
  }
  keep.push_back(std::move(items));
}

// Writes what a split recorded into the caller's table, and appends the
// rules it added to the caller's list.
void write_back(const invention::InventedTable& table, PyObject* dic,
                const invention::SplitTheory& theory, size_t known, PyObject* r) {
  for (const invention::InventedTable::Entry& e : table.entries()) {
    if (!e.written) continue;
    Ref value = new_tuple(e.value.size(), [&](size_t i) { return str(e.value[i]); });
    check(PyObject_SetItem(dic, str(e.key).get(), value.get()));
  }
  for (size_t i = known; i < theory.rules().size(); ++i) {
    Ref rule = str(theory.rules()[i]);
    if (PyList_CheckExact(r))
      check(PyList_Append(r, rule.get()));
    else
      call_method(r, "append", rule.get());
  }
}

}  // namespace

// V2AIT1W: the theory restructured with invented predicates: the split
// theory, the folded theory, or the input list itself.
Ref invent_predicates(const invent_predicates_args& a) {
  std::vector<Ref> keep;
  std::vector<std::string_view> theory = texts_of(a.H, &keep, "partition");
  int64_t limit = invention::body_limit(number_of(a.max_length), theory);
  invention::Restructured out;
  try {
    without_gil([&] { invention::restructure(theory, limit, out); });
  } catch (const Error&) {
    print_notices(out.notices);
    throw;
  }
  print_notices(out.notices);
  if (out.kind == invention::Restructured::Kind::kInput) return borrow(a.H);
  return to_py_list(out.rules);
}

// EAKWW64: the body nested for splitting: the list itself when it has at
// most `length` literals, else (first literal, nesting of the rest).
Ref nest_rule_body(const nest_rule_body_args& a) {
  std::vector<Ref> firsts;
  Ref rest = borrow(a.H);
  interrupt::Ticker ticker(256);
  for (;;) {
    ticker.tick();
    Py_ssize_t n = check_size(rest.get());
    if (check(PyObject_RichCompareBool(py_int(n).get(), a.length, Py_LE))) break;
    firsts.push_back(check(PyObject_GetItem(rest.get(), py_int(0).get())));
    rest = check(PySequence_GetSlice(rest.get(), 1, n));
  }
  for (auto it = firsts.rbegin(); it != firsts.rend(); ++it)
    rest = check(PyTuple_Pack(2, it->get(), rest.get()));
  return rest;
}

// PSUQZA8: one nested body split through invented "pi_" predicates; the
// chain's rules appended to `r` and the predicates recorded in `dic`, in
// place; the deepest level's (link rule, definition rule).
Ref split_rule_chain(const split_rule_chain_args& a) {
  std::vector<Ref> keep;
  invention::NestedBody body = read_nested(a.H, keep);
  std::string_view meta = text_arg(a.meta, "partition");
  bool top = check(PyObject_RichCompareBool(a.count, py_int(0).get(), Py_EQ)) == 1;
  invention::InventedTable table;
  read_table(a.dic, table, keep);
  invention::SplitTheory theory;
  Ref known_rules = own_copy(a.r);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(known_rules.get()); ++i) {
    PyObject* rule = PyTuple_GET_ITEM(known_rules.get(), i);
    if (PyUnicode_Check(rule)) theory.add(std::string(utf8(rule)));
  }
  const size_t known = theory.rules().size();
  invention::SplitPair pair;
  try {
    pair = without_gil([&] { return invention::split_nested(body, meta, top, table, theory); });
  } catch (const Error& e) {
    // What the levels above the failing one did stays, as it would.
    if (e.kind() != ErrorKind::kHost) write_back(table, a.dic, theory, known, a.r);
    throw;
  }
  write_back(table, a.dic, theory, known, a.r);
  return check(PyTuple_Pack(2, str(pair.link).get(), str(pair.definition).get()));
}

}  // namespace marvok::py
