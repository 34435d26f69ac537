// The interpreter's side of abduction (see module/abduction_host.h).
#include "module/abduction_host.h"

#include "module/convert.h"

namespace marvok::py {
namespace {

// A bottom clause as the engine reads it, from our own copy; what cannot
// be read becomes the error the first scan of it raises.
abduction::BottomClause read_clause(PyObject* clause, std::vector<Ref>& keep) {
  abduction::BottomClause out;
  if (PyUnicode_Check(clause)) return out;  // depth 0: single characters match nothing
  // The tuple copy is put in keep, so its items stay alive after this call.
  Ref items(PySequence_Tuple(clause));
  if (!items) {
    // Only a TypeError becomes the clause's recorded error; any other failure propagates as
    // HostError.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw HostError();
    PyErr_Clear();
    out.error.emplace(ErrorKind::kType,
                      std::string("'") + Py_TYPE(clause)->tp_name + "' object is not iterable");
    return out;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* literal = PyTuple_GET_ITEM(items.get(), i);
    // A non-text literal discards the literals read so far and records text_error's kind and
    // message, so the clause ends up holding either literals or an error.
    if (!PyUnicode_Check(literal)) {
      out.literals.clear();
      Error e = text_error(literal, "replace");
      out.error.emplace(e.kind(), e.what());
      break;
    }
    out.literals.push_back(utf8(literal));
  }
  keep.push_back(std::move(items));
  return out;
}

}  // namespace

bool InterpreterAbducible::contains(std::string_view predicate) const {
  HoldGil gil;
  // The GIL is taken here because the run may call this while the bindings have released it.
  return check(PySequence_Contains(container_, str(predicate).get())) == 1;
}

std::unique_ptr<abduction::Abducible> abducible_from(PyObject* container) {
  if (PyUnicode_CheckExact(container))
    return std::make_unique<abduction::AbducibleText>(std::string(utf8(container)));
  Ref keep;
  // A list, tuple or set made only of exact texts is copied into AbducibleNames; any other
  // container is asked through its own `in`.
  if (auto texts = exact_texts(container, &keep)) {
    auto names = std::make_unique<abduction::AbducibleNames>();
    for (std::string_view t : *texts) names->add(t);
    return names;
  }
  return std::make_unique<InterpreterAbducible>(container);
}

bool TableExamples::read(size_t i, bool full, std::string_view& example,
                         abduction::BottomClause& clause) {
  try {
    PyObject* key = PyTuple_GET_ITEM(examples_, static_cast<Py_ssize_t>(i));
    // The lookup runs even when full is false, so a missing key still fails and its error is
    // saved.
    Ref bottom_clause = check(PyObject_GetItem(table_, key));
    if (full) {
      example = text_arg(key, "replace");
      clause = read_clause(bottom_clause.get(), keep_);
    }
    // Each bottom clause is held until begin_batch clears keep_, so views read from it stay valid
    // for the batch.
    keep_.push_back(std::move(bottom_clause));
    return true;
  } catch (const Error& e) {
    // Only interpreter errors are saved for raise_kept and reported as false; other errors
    // propagate.
    if (e.kind() != ErrorKind::kHost) throw;
    failed_.save();
    return false;
  }
}

}  // namespace marvok::py
