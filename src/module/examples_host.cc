// The interpreter's side of filling a BottomClauseTable ahead (see
// module/examples_host.h).
#include "module/examples_host.h"

namespace marvok::py {

Ref list_of_texts(const std::vector<std::string_view>& texts) {
  return new_list(texts.size(), [&](size_t i) { return str(texts[i]); });
}

// PyTuple_GET_ITEM does not check bounds, so k must be below the snapshot's size. A non-str item
// gives none.
std::optional<std::string_view> InterpreterFill::text(size_t k) {
  PyObject* example = PyTuple_GET_ITEM(snapshot_, static_cast<Py_ssize_t>(k));
  if (!PyUnicode_Check(example)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(example, &size);
  if (p == nullptr) {
    PyErr_Clear();  // raised again in its turn
    return std::nullopt;
  }
  return std::string_view(p, static_cast<size_t>(size));
}

// The bar's item is kept in current_ for build_in_turn and put. The result is kAsRead only when
// the item is the very object at position k of the snapshot; an item the bar replaced or added is
// kOther.
InterpreterFill::Next InterpreterFill::next(size_t k) {
  current_ = Ref(PyIter_Next(it_.get()));
  if (!current_) {
    if (PyErr_Occurred()) throw HostError();
    return Next::kEnd;
  }
  bool as_read = k < static_cast<size_t>(PyTuple_GET_SIZE(snapshot_)) &&
                 current_.get() == PyTuple_GET_ITEM(snapshot_, static_cast<Py_ssize_t>(k));
  return as_read ? Next::kAsRead : Next::kOther;
}

void InterpreterFill::put(const std::vector<std::string_view>& literals) {
  // The bar's current example object is the key, mapped to a new list of the literal texts.
  check(PyDict_SetItem(table_, current_.get(), list_of_texts(literals).get()));
}

}  // namespace marvok::py
