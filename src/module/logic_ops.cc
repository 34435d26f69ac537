// Bindings of the logic text model: parse Python arguments, call the
// engine, convert the result back.
#include "module/logic_ops.h"

#include "base/text.h"
#include "logic/canonical.h"
#include "logic/link.h"
#include "logic/match.h"
#include "logic/rule.h"
#include "logic/terms.h"
#include "module/classes.h"
#include "module/convert.h"

namespace marvok::py {
namespace {

Ref none() { return borrow(Py_None); }

void set_attr(PyObject* obj, PyObject* name, PyObject* value) {
  check(PyObject_SetAttr(obj, name, value));
}

void set_attr(PyObject* obj, const char* name, PyObject* value) {
  check(PyObject_SetAttrString(obj, name, value));
}

// head + ":-" + sep.join(args), with the interpreter's own errors.
PyObject* rule_text(PyObject* head, PyObject* args, const char* sep) {
  return guarded([&] {
    Ref suffix = str(":-");
    Ref left = check(PyUnicode_Concat(head, suffix.get()));
    Ref separator = str(sep);
    Ref body = check(PyUnicode_Join(separator.get(), args));
    return PyUnicode_Concat(left.get(), body.get());
  });
}

// The text form of one argument: the interpreter's str().
void append_arg_text(std::string& out, PyObject* arg) {
  if (PyUnicode_CheckExact(arg)) {
    out += utf8(arg);
    return;
  }
  Ref s = check(PyObject_Str(arg));
  out += utf8(s.get());
}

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

// Runs one of the two link tests. Texts are taken as far as they are
// texts: a later non-text literal only fails when the test reaches it.
PyObject* link_test(PyObject* const* a,
                    bool (*test)(std::string_view, const std::vector<std::string_view>&,
                                 const logic::Constants&)) {
  return guarded([&]() -> PyObject* {
    std::string_view head = text_arg(a[0], "replace");
    Ref seq = check(PySequence_Tuple(a[1]));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    std::vector<std::string_view> body;
    Py_ssize_t bad = n;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!PyUnicode_Check(items[i])) {
        bad = i;
        break;
      }
      body.push_back(utf8(items[i]));
    }
    auto constants = constants_from(a[2]);
    bool ok = test(head, body, *constants);
    if (ok && bad < n) no_attribute(items[bad], "replace");
    return Py_NewRef(ok ? Py_True : Py_False);
  });
}

}  // namespace

PyObject* op_BWMATGO(PyObject* const* a) { return rule_text(a[0], a[1], "&"); }

PyObject* op_XKDTQQP(PyObject* const* a) { return rule_text(a[0], a[1], ","); }

PyObject* op_EBNWM93(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    if (!PyUnicode_Check(a[0])) {
      PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for +: '%.100s' and 'str'",
                   Py_TYPE(a[0])->tp_name);
      return nullptr;
    }
    std::string out(utf8(a[0]));
    out += '(';
    Ref it = check(PyObject_GetIter(a[1]));
    bool first = true;
    while (PyObject* raw = PyIter_Next(it.get())) {
      Ref item(raw);
      if (!first) out += ',';
      append_arg_text(out, item.get());
      first = false;
    }
    if (PyErr_Occurred()) return nullptr;
    out += ')';
    return str(out).release();
  });
}

PyObject* op_G5ZJ0RH(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject* arg = a[0];
    if (PyList_Check(arg)) return PyUnicode_FromString("variable");
    if (PyUnicode_Check(arg))
      return PyUnicode_FromString(logic::term_kind_name(logic::text_kind(utf8(arg))));
    // Other values answer through their own methods, as the interpreter asks
    // them, in the order of logic::term_kind (src/logic/terms.cc); change both
    // together.
    Ref upper = check(PyObject_CallMethod(arg, "isupper", nullptr));
    if (check(PyObject_IsTrue(upper.get()))) return PyUnicode_FromString("variable");
    Ref numeric = check(PyObject_CallMethod(arg, "isnumeric", nullptr));
    if (check(PyObject_IsTrue(numeric.get()))) return PyUnicode_FromString("numeric");
    Ref f(PyNumber_Float(arg));
    if (f) return PyUnicode_FromString("numeric");
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
    PyErr_Clear();
    return PyUnicode_FromString("constant");
  });
}

// float() accepts the value: texts by the engine's text::float_accepts
// (src/base/text.cc), other values by the interpreter's float().
PyObject* op_I61TSJ3(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    if (PyUnicode_Check(a[0])) return PyBool_FromLong(text::float_accepts(utf8(a[0])));
    Ref f(PyNumber_Float(a[0]));
    if (f) Py_RETURN_TRUE;
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_FALSE;
  });
}

PyObject* op_CWJWYWS(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject* n = a[0];
    if (PyLong_CheckExact(n)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
      if (!overflow) return str(logic::variable_name(v)).release();
    }
    // Any other number: the steps of logic::variable_name (src/logic/terms.cc)
    // with the interpreter's arithmetic; change both together.
    Ref zero = check(PyLong_FromLong(0));
    if (check(PyObject_RichCompareBool(n, zero.get(), Py_EQ))) return PyUnicode_FromString("A");
    Ref letters = str("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    Ref base = check(PyLong_FromLong(26));
    Ref out = str("");
    Ref cur = borrow(n);
    while (check(PyObject_RichCompareBool(cur.get(), zero.get(), Py_GT))) {
      Ref digit = check(PyNumber_Remainder(cur.get(), base.get()));
      Ref letter = check(PyObject_GetItem(letters.get(), digit.get()));
      out = check(PyUnicode_Concat(out.get(), letter.get()));
      cur = check(PyNumber_FloorDivide(cur.get(), base.get()));
    }
    return out.release();
  });
}

// Group folding with the interpreter's == on any objects; for the texts of a
// parsed literal the engine folds natively (logic::literal_args in
// src/logic/literal.cc): change both together.
PyObject* op_AV4FZ3L(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    // A tuple of our own: the tokens' __eq__ may change the caller's list.
    Ref seq = check(PySequence_Tuple(a[0]));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    Ref open = str("$"), close = str("*");
    std::vector<Py_ssize_t> opens, closes;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (check(PyObject_RichCompareBool(items[i], open.get(), Py_EQ))) opens.push_back(i);
      if (check(PyObject_RichCompareBool(items[i], close.get(), Py_EQ))) closes.push_back(i);
    }
    Ref out = check(PyList_New(0));
    if (opens.empty()) return out.release();
    if (closes.size() < opens.size()) raise(PyExc_IndexError, "list index out of range");
    auto extend = [&](Py_ssize_t from, Py_ssize_t to) {
      for (Py_ssize_t i = from; i < to && i < n; ++i) check(PyList_Append(out.get(), items[i]));
    };
    extend(0, opens[0]);
    for (size_t k = 0; k < opens.size(); ++k) {
      Ref group = check(PyList_New(0));
      for (Py_ssize_t i = opens[k] + 1; i < closes[k]; ++i)
        check(PyList_Append(group.get(), items[i]));
      check(PyList_Append(out.get(), group.get()));
      extend(closes[k] + 1, k + 1 < opens.size() ? opens[k + 1] : n);
    }
    return out.release();
  });
}

PyObject* op_HOMJ8NW(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    std::string_view var = text_arg(a[0], "index");
    if (var.find(']') == std::string_view::npos) raise(PyExc_ValueError, "substring not found");
    return to_py_list(logic::bracket_piece(var)).release();
  });
}

PyObject* op_ZQ5ZYI5(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    std::string_view x = text_arg(a[0], "replace");
    std::string_view y = text_arg(a[1], "replace");
    return substitution_to_py(logic::match_literals(x, y)).release();
  });
}

PyObject* op_T07T82W(PyObject* const* a) { return link_test(a, logic::linked); }

PyObject* op_VR6D4WH(PyObject* const* a) { return link_test(a, logic::chain_linked); }

PyObject* op_V83WF3M(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    std::vector<Ref> keep;
    std::vector<std::vector<std::string_view>> hypo;
    Ref outer = check(PySequence_Tuple(a[0]));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(outer.get()); ++i)
      hypo.push_back(texts_of(PySequence_Fast_GET_ITEM(outer.get(), i), &keep, "replace"));
    auto rule = logic::canonical_rule(hypo);
    if (!rule) return PyList_New(0);
    return str(*rule).release();
  });
}

PyObject* op_Z4AR5FE(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    std::string_view pos = text_arg(a[0], "replace");
    auto constants = constants_from(a[1]);
    return str(logic::head_template(pos, *constants)).release();
  });
}

PyObject* op_Clause_init(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    std::string_view mode = text_arg(a[1], "replace");
    logic::ParsedLiteral p = logic::parse_literal(mode);
    Ref predicate = str(p.predicate);
    Ref body = to_py_list(p.body);
    set_attr(a[0], MARVOK_NAME("predicate"), predicate.get());
    set_attr(a[0], MARVOK_NAME("body"), body.get());
    clause_set_marks(a[0], PyList_GET_ITEM(body.get(), 0), p.body_marks);
    return none().release();
  });
}

PyObject* op_Clause_args(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    Ref body = check(PyObject_GetAttr(a[0], MARVOK_NAME("body")));
    Ref first = check(PySequence_GetItem(body.get(), 0));
    std::string_view text = text_arg(first.get(), "split");
    PyObject* marked_first = nullptr;
    std::string_view marks;
    // The constructor's group marks apply while body[0] is still the text
    // it made; a text put there by the caller marks groups by "$" and "*".
    logic::Markers mode = logic::Markers::kOutOfBand;
    if (!clause_marks(a[0], &marked_first, &marks) || marked_first != first.get()) {
      marks = std::string_view();
      mode = logic::Markers::kInBand;
    }
    return to_py(logic::literal_args(text, marks, mode)).release();
  });
}

PyObject* op_Meta_init(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    std::string_view mode = text_arg(a[1], "partition");
    logic::RuleParts parts = logic::split_rule(mode);
    set_attr(a[0], MARVOK_NAME("head"), str(parts.head).get());
    set_attr(a[0], MARVOK_NAME("body"), str(parts.body).get());
    return none().release();
  });
}

PyObject* op_Meta_get_body_clauses(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    Ref body = check(PyObject_GetAttr(a[0], MARVOK_NAME("body")));
    Ref amp = str("&");
    return PyUnicode_Split(body.get(), amp.get(), -1);
  });
}

PyObject* op_Marvok_init(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    static const char* const fields[] = {"hypothesis",  "accuracy", "precision", "sensitivity",
                                         "specificity", "fscore",   "time_learn"};
    for (int i = 0; i < 7; ++i) set_attr(a[0], fields[i], a[i + 1]);
    return none().release();
  });
}

PyObject* op_MarvokFold_init(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    static const char* const fields[] = {"pos_fold", "neg_fold", "pos_dict", "neg_dict"};
    for (int i = 0; i < 4; ++i) set_attr(a[0], fields[i], a[i + 1]);
    return none().release();
  });
}

}  // namespace marvok::py
