// The interpreter's side of theory selection (see module/selection_host.h).
#include "module/selection_host.h"

#include <climits>

#include "module/convert.h"
#include "selection/coverage.h"

namespace marvok::py {

uint32_t RuleIds::id(PyObject* item, bool add) {
  PyObject* found = PyDict_GetItemWithError(ids_.get(), item);
  // Lookup uses the interpreter's hash and equality, so equal rules share one id.
  if (found != nullptr) return static_cast<uint32_t>(PyLong_AsSize_t(found));
  // A null result with an error set means the item is unhashable or its comparison failed.
  if (PyErr_Occurred()) throw HostError();
  if (!add) return selection::ExampleRules::kNoRule;
  return name(item);
}

uint32_t RuleIds::name(PyObject* item) {
  if (keys_.size() >= UINT32_MAX - 1) raise(PyExc_MemoryError, "too many rules");
  uint32_t next = static_cast<uint32_t>(keys_.size());
  Ref value = check(PyLong_FromSize_t(next));
  // When an equal key is already present, its id is returned and nothing is inserted, so `keys_`
  // records only the first object for each id.
  PyObject* got = PyDict_SetDefault(ids_.get(), item, value.get());  // borrowed
  if (got == nullptr) throw HostError();
  if (got != value.get()) return static_cast<uint32_t>(PyLong_AsSize_t(got));
  keys_.push_back(borrow(item));
  return next;
}

void interpreter_sort(const std::vector<logic::Arg>& keys) {
  // The sorted list is discarded; only the TypeError for keys that do not order matters.
  call(import_attr("builtins", "sorted").get(), to_py(keys).get());
}

Ref ObjectAccuracy::value(size_t pos, size_t neg) const {
  Ref covered = check(PyLong_FromSize_t(pos)), wrong = check(PyLong_FromSize_t(neg));
  // For example, pos=3, neg=1, p=5, n=4 gives (3 + (4 - 1)) / (5 + 4) = 6/9.
  Ref rest = check(PyNumber_Subtract(n_, wrong.get()));
  Ref num = check(PyNumber_Add(covered.get(), rest.get()));
  Ref den = check(PyNumber_Add(p_, n_));
  return check(PyNumber_TrueDivide(num.get(), den.get()));
}

bool ObjectAccuracy::improves(size_t pos, size_t neg) {
  Ref acc = value(pos, neg);
  // The comparison is strictly greater, so an equal accuracy keeps the earlier best.
  if (!check(PyObject_RichCompareBool(acc.get(), best_.get(), Py_GT))) return false;
  best_ = std::move(acc);
  return true;
}

}  // namespace marvok::py
