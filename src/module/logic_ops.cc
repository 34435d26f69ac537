// Bindings of the logic text model and of the four classes: read the
// Python arguments, call the engine, convert the result back.
#include "base/text.h"
#include "logic/canonical.h"
#include "logic/link.h"
#include "logic/match.h"
#include "logic/rule.h"
#include "logic/terms.h"
#include "module/classes.h"
#include "module/convert.h"
#include "module/operations.h"

namespace marvok::py {
namespace {

// head + ":-" + sep.join(args), with the interpreter's own operators and errors.
Ref rule_text(PyObject* head, PyObject* args, const char* sep) {
  Ref left = check(PyNumber_Add(head, str(":-").get()));
  Ref body = check(PyUnicode_Join(str(sep).get(), args));
  return check(PyNumber_Add(left.get(), body.get()));
}

// Appends the text form of one argument: the interpreter's str().
void append_arg_text(std::string& out, PyObject* arg) {
  if (PyUnicode_CheckExact(arg)) {
    out += utf8(arg);
    return;
  }
  Ref s = check(PyObject_Str(arg));
  out += utf8(s.get());
}

// A Substitution as the interpreter holds it: a list of one-entry maps, or "false".
Ref substitution_to_py(const std::optional<logic::Substitution>& sub) {
  if (!sub) return str("false");
  Ref list = check(PyList_New(0));
  for (const auto& [key, value] : *sub) {
    Ref d = check(PyDict_New());
    check(PyDict_SetItem(d.get(), to_py(key).get(), to_py(value).get()));
    check(PyList_Append(list.get(), d.get()));
  }
  return list;
}

using LinkTest = bool (*)(std::string_view, const std::vector<std::string_view>&,
                          const logic::Constants&);

// Runs one of the two link tests on our own copy of the body. Texts are
// taken as far as they are texts: a later non-text literal only fails when
// the test reaches it.
Ref link_test(PyObject* head_text, PyObject* literals, PyObject* constant, LinkTest test) {
  std::string_view head = text_arg(head_text, "replace");
  Ref seq = own_copy(literals);
  Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  std::vector<std::string_view> body;
  Py_ssize_t bad = n;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(seq.get(), i);
    if (!PyUnicode_Check(item)) {
      bad = i;
      break;
    }
    body.push_back(utf8(item));
  }
  auto constants = constants_from(constant);
  bool ok = test(head, body, *constants);
  if (ok && bad < n) not_text(PyTuple_GET_ITEM(seq.get(), bad), "replace");
  return borrow(ok ? Py_True : Py_False);
}

// The kind of a value that is neither a text nor a list, asked through its
// own methods as the interpreter would ask them, in the order of
// logic::term_kind (src/logic/terms.cc): change both together.
const char* object_kind(PyObject* arg) {
  if (truth(call_method(arg, "isupper").get())) return "variable";
  if (truth(call_method(arg, "isnumeric").get())) return "numeric";
  Ref f(PyNumber_Float(arg));
  if (f) return "numeric";
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw HostError();
  PyErr_Clear();
  return "constant";
}

// CWJWYWS's steps with the interpreter's arithmetic, for numbers that are
// not machine integers; the engine's logic::variable_name (src/logic/terms.cc)
// takes them for the others: change both together.
Ref variable_name_of_number(PyObject* n) {
  Ref zero = py_int(0);
  if (check(PyObject_RichCompareBool(n, zero.get(), Py_EQ))) return str("A");
  Ref letters = str("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  Ref base = py_int(26);
  Ref out = str("");
  Ref cur = borrow(n);
  while (check(PyObject_RichCompareBool(cur.get(), zero.get(), Py_GT))) {
    Ref digit = check(PyNumber_Remainder(cur.get(), base.get()));
    Ref letter = check(PyObject_GetItem(letters.get(), digit.get()));
    out = check(PyUnicode_Concat(out.get(), letter.get()));
    cur = check(PyNumber_FloorDivide(cur.get(), base.get()));
  }
  return out;
}

// Sets obj.<field i> = values[i] for each field name.
template <size_t N>
void set_fields(PyObject* obj, const char* const (&fields)[N], PyObject* const (&values)[N]) {
  for (size_t i = 0; i < N; ++i) check(PyObject_SetAttrString(obj, fields[i], values[i]));
}

}  // namespace

// BWMATGO: the RuleString head:-b1&b2&... .
Ref build_rule_string(const build_rule_string_args& a) { return rule_text(a.head, a.args, "&"); }

// YJGV83T: BWMATGO's twin, the same RuleString.
Ref build_rule_string_twin(const build_rule_string_twin_args& a) {
  return build_rule_string({.head = a.head, .args = a.args});
}

// XKDTQQP: the PrologClauseString head:-b1,b2,... .
Ref build_prolog_clause(const build_prolog_clause_args& a) {
  return rule_text(a.head, a.args, ",");
}

// EBNWM93: the LiteralString predicate(a1,a2,...), each argument as str() writes it.
Ref build_literal(const build_literal_args& a) {
  // A predicate that is not a str meets the interpreter's + first.
  Ref left;
  if (!PyUnicode_Check(a.predicate)) left = check(PyNumber_Add(a.predicate, str("(").get()));
  std::string out;
  if (!left) {
    out = utf8(a.predicate);
    out += '(';
  }
  bool first = true;
  iterate(a.args, [&](PyObject* item) {
    if (!first) out += ',';
    append_arg_text(out, item);
    first = false;
  });
  if (!left) {
    out += ')';
    return str(out);
  }
  Ref joined = check(PyNumber_Add(left.get(), str(out).get()));
  return check(PyNumber_Add(joined.get(), str(")").get()));
}

// G5ZJ0RH: the TermKind of one argument: "variable", "numeric" or "constant".
Ref classify_term(const classify_term_args& a) {
  if (PyList_Check(a.arg)) return str("variable");
  if (PyUnicode_Check(a.arg)) return str(logic::term_kind_name(logic::text_kind(utf8(a.arg))));
  return str(object_kind(a.arg));
}

// I61TSJ3: whether float() accepts the value: texts by the engine's
// text::float_accepts (src/base/text.cc), other values by float() itself.
Ref test_float_text(const test_float_text_args& a) {
  if (PyUnicode_Check(a.potential_float))
    return borrow(text::float_accepts(utf8(a.potential_float)) ? Py_True : Py_False);
  Ref f(PyNumber_Float(a.potential_float));
  if (f) return borrow(Py_True);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw HostError();
  PyErr_Clear();
  return borrow(Py_False);
}

// CWJWYWS: the n-th VariableName (n in base 26, "A" for 0, least significant letter first).
Ref name_variable(const name_variable_args& a) {
  IntRead n = read_int(a.number);
  if (n.fits()) return str(logic::variable_name(n.value));
  return variable_name_of_number(a.number);
}

// AV4FZ3L: the argument tokens with each "$" ... "*" group made a sub-list,
// the markers found by the interpreter's ==, folded by the engine's
// logic::fold_pieces (as the texts of a parsed literal are). A group is the
// slice args[open+1:close]: a list for a list, and whatever slicing gives
// for any other value (a tuple for a tuple, a text for a text).
Ref group_marked_arguments(const group_marked_arguments_args& a) {
  // Our own copy: the tokens' __eq__ may change the caller's list.
  Ref seq = own_copy(a.args);
  Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  Ref open = str("$"), close = str("*");
  std::vector<size_t> opens, closes;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (check(PyObject_RichCompareBool(items[i], open.get(), Py_EQ))) opens.push_back(i);
    if (check(PyObject_RichCompareBool(items[i], close.get(), Py_EQ))) closes.push_back(i);
  }
  Ref out = check(PyList_New(0));
  for (const logic::FoldPiece& piece : logic::fold_pieces(opens, closes, static_cast<size_t>(n))) {
    Ref item;
    if (!piece.group) {
      item = borrow(items[piece.from]);
    } else if (PyList_CheckExact(a.args)) {
      item = check(PyList_New(0));
      for (size_t i = piece.from; i < piece.to; ++i) check(PyList_Append(item.get(), items[i]));
    } else {
      Ref range = check(PySlice_New(py_int(piece.from).get(), py_int(piece.to).get(), nullptr));
      item = check(PyObject_GetItem(a.args, range.get()));
    }
    check(PyList_Append(out.get(), item.get()));
  }
  return out;
}

// HOMJ8NW: the arguments of a bracket piece "inner], rest": the inner text, then the rest's.
Ref split_bracket_piece(const split_bracket_piece_args& a) {
  std::string_view var = text_arg(a.var, "index");
  if (var.find(']') == std::string_view::npos) raise(PyExc_ValueError, "substring not found");
  return to_py_list(logic::bracket_piece(var));
}

// ZQ5ZYI5: the Substitution of two literals, or "false" when they do not match.
Ref match_literals(const match_literals_args& a) {
  std::string_view x = text_arg(a.a, "replace");
  std::string_view y = text_arg(a.b, "replace");
  return substitution_to_py(logic::match_literals(x, y));
}

// T07T82W: whether each body literal shares a variable with the head or an earlier literal.
Ref test_body_linked(const test_body_linked_args& a) {
  return link_test(a.arg_head, a.list_1, a.constant, logic::linked);
}

// VR6D4WH: the same link test through the variables of the previous literal only.
Ref test_body_chain_linked(const test_body_chain_linked_args& a) {
  return link_test(a.arg_head, a.list_1, a.constant, logic::chain_linked);
}

// V83WF3M: the clause's variables renamed A, B, C... in order of first
// appearance, or an empty list when two literals become equal.
Ref canonical_rule(const canonical_rule_args& a) {
  std::vector<Ref> keep;
  std::vector<std::vector<std::string_view>> hypo;
  iterate(own_copy(a.Hypo).get(),
          [&](PyObject* clause) { hypo.push_back(texts_of(clause, &keep, "replace")); });
  auto rule = logic::canonical_rule(hypo);
  if (!rule) return check(PyList_New(0));
  return str(*rule);
}

// Z4AR5FE: the HeadTemplate of an example.
Ref head_template(const head_template_args& a) {
  std::string_view pos = text_arg(a.pos, "replace");
  auto constants = constants_from(a.constant);
  return str(logic::head_template(pos, *constants));
}

// Clause.__init__: parses a LiteralString into `predicate` and `body`.
Ref parse_clause(const parse_clause_args& a) {
  std::string_view mode = text_arg(a.mode, "replace");
  logic::ParsedLiteral p = logic::parse_literal(mode);
  Ref predicate = str(p.predicate);
  Ref body = to_py_list(p.body);
  // Held before any attribute is set: a subclass's __setattr__ may change `body`.
  Ref first = borrow(PyList_GET_ITEM(body.get(), 0));
  check(PyObject_SetAttr(a.self, MARVOK_NAME("predicate"), predicate.get()));
  check(PyObject_SetAttr(a.self, MARVOK_NAME("body"), body.get()));
  clause_set_marks(a.self, first.get(), p.body_marks);
  return borrow(Py_None);
}

// Clause.args: the ArgumentList of the clause's first body piece.
Ref clause_arguments(const clause_arguments_args& a) {
  Ref body = check(PyObject_GetAttr(a.name, MARVOK_NAME("body")));
  Ref first = check(PySequence_GetItem(body.get(), 0));
  // The first step asks whether the text holds "[", then splits it.
  if (!PyUnicode_Check(first.get())) contains_step(first.get(), "[");
  std::string_view text = text_arg(first.get(), "split");
  PyObject* marked_first = nullptr;
  std::string_view marks;
  // The constructor's group marks apply while body[0] is still the text
  // it made; a text put there by the caller marks groups by "$" and "*".
  logic::Markers mode = logic::Markers::kOutOfBand;
  if (!clause_marks(a.name, &marked_first, &marks) || marked_first != first.get()) {
    marks = std::string_view();
    mode = logic::Markers::kInBand;
  }
  return to_py(logic::literal_args(text, marks, mode));
}

// Meta.__init__: splits a RuleString at the first ":-" into `head` and `body`.
Ref parse_meta_rule(const parse_meta_rule_args& a) {
  std::string_view mode = text_arg(a.mode, "partition");
  logic::RuleParts parts = logic::split_rule(mode);
  Ref head = str(parts.head), body = str(parts.body);
  check(PyObject_SetAttr(a.self, MARVOK_NAME("head"), head.get()));
  check(PyObject_SetAttr(a.self, MARVOK_NAME("body"), body.get()));
  return borrow(Py_None);
}

// Meta.get_body_clauses: the body split at every "&".
Ref meta_body_literals(const meta_body_literals_args& a) {
  Ref body = check(PyObject_GetAttr(a.name, MARVOK_NAME("body")));
  return check(PyUnicode_Split(body.get(), str("&").get(), -1));
}

// Marvok.__init__: the result record's seven fields.
Ref fill_result_record(const fill_result_record_args& a) {
  static const char* const fields[] = {"hypothesis",  "accuracy", "precision", "sensitivity",
                                       "specificity", "fscore",   "time_learn"};
  set_fields(a.self, fields,
             {a.H, a.accuracy, a.precision, a.sensitivity, a.specificity, a.fscore, a.time_learn});
  return borrow(Py_None);
}

// MarvokFold.__init__: the fold record's four fields.
Ref fill_fold_record(const fill_fold_record_args& a) {
  static const char* const fields[] = {"pos_fold", "neg_fold", "pos_dict", "neg_dict"};
  set_fields(a.self, fields, {a.pos, a.neg, a.pos_d, a.neg_d});
  return borrow(Py_None);
}

}  // namespace marvok::py
