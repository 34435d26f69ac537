// The interpreter's side of tabular conversion (see module/tabular_host.h).
#include "module/tabular_host.h"

#include <type_traits>

#include "tabular/numbers.h"

namespace marvok::py {

std::string repr_of(PyObject* obj) {
  Ref r = check(PyObject_Repr(obj));
  return std::string(utf8(r.get()));
}

// The lambda holds the raw pointer and no reference of its own, so obj must still be alive
// whenever the message is built.
tabular::Shown shown(PyObject* obj) {
  return [obj] { return repr_of(obj); };
}

// An exact str comes back as its UTF-8, and exact floats and exact ints that fit int64 are
// formatted by tabular's number texts; everything else, including bool and ints past int64, goes
// through str().
std::string value_text(PyObject* v) {
  if (PyUnicode_CheckExact(v)) return std::string(utf8(v));
  if (PyFloat_CheckExact(v)) return tabular::float_text(PyFloat_AS_DOUBLE(v));
  if (PyLong_CheckExact(v)) {
    if (IntRead n = read_int(v); n.fits()) return tabular::int_text(n.value);
  }
  Ref s = check(PyObject_Str(v));
  return std::string(utf8(s.get()));
}

Ref missing_marker() {
  Ref pandas(PyImport_GetModule(str("pandas").get()));  // only when the caller loaded it
  // A null result with no error set means pandas is absent, which gives the empty Ref; a null
  // result with an error set is raised.
  if (!pandas) {
    if (PyErr_Occurred()) throw HostError();
    return Ref();
  }
  Ref na(PyObject_GetAttrString(pandas.get(), "NA"));
  if (!na) PyErr_Clear();
  return na;
}

bool equals(PyObject* a, PyObject* b) {
  // The comparison may call user __eq__, and an exception from it propagates through check.
  Ref r = check(PyObject_RichCompare(a, b, Py_EQ));
  return truth(r.get());
}

// ---------------------------------------------------------------- numeric columns

std::vector<std::string> InterpreterNumbers::set_order(std::span<const double> values,
                                                       const std::vector<size_t>& firsts) {
  return set_texts(values, firsts);
}

std::vector<std::string> InterpreterNumbers::set_order(std::span<const int64_t> values,
                                                       const std::vector<size_t>& firsts) {
  return set_texts(values, firsts);
}

std::vector<double> InterpreterNumbers::unique(std::span<const double> values) {
  // The values pass through numpy.array, numpy.unique and tolist(), so the result is NumPy's
  // sorted distinct values.
  Ref list =
      new_list(values.size(), [&](size_t i) { return check(PyFloat_FromDouble(values[i])); });
  Ref np = import_attr("numpy");
  Ref array = call_method(np.get(), "array", list.get());
  Ref unique = call_method(np.get(), "unique", array.get());
  Ref back = call_method(unique.get(), "tolist");
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(back.get()); ++i)
    out.push_back(PyFloat_AsDouble(PyList_GET_ITEM(back.get(), i)));
  if (PyErr_Occurred()) throw HostError();
  return out;
}

template <class T>
std::vector<std::string> InterpreterNumbers::set_texts(std::span<const T> values,
                                                       const std::vector<size_t>& firsts) {
  // Duplicates among the chosen positions collapse in the set, and the texts follow the set's
  // iteration order.
  Ref set = check(PySet_New(nullptr));
  for (size_t i : firsts) {
    Ref obj = std::is_same_v<T, double>
                  ? check(PyFloat_FromDouble(static_cast<double>(values[i])))
                  : check(PyLong_FromLongLong(static_cast<int64_t>(values[i])));
    check(PySet_Add(set.get(), obj.get()));
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(PySet_GET_SIZE(set.get())));
  iterate(set.get(), [&](PyObject* item) { out.push_back(value_text(item)); });
  return out;
}

tabular::CountReader GroupCount::reader() const {
  return [c = count.get()] {
    tabular::Count out;
    out.shown = shown(c);
    // bool is rejected before the numeric tests because it is an int subclass; bool and any other
    // non-number report only their type name.
    if (PyBool_Check(c) || !(PyLong_Check(c) || PyFloat_Check(c) || PyIndex_Check(c))) {
      out.type_name = Py_TYPE(c)->tp_name;
    } else if (PyFloat_Check(c)) {
      out.kind = tabular::Count::kReal;
      out.real = PyFloat_AsDouble(c);
    } else {
      // Ints and __index__ objects are read as ints: kInt when the value is within int64, else
      // kAbove or kBelow, from the side that read_int reports.
      IntRead n = read_int(check(PyNumber_Index(c)).get());
      out.kind = n.fits()                    ? tabular::Count::kInt
                 : n.kind == IntRead::kAbove ? tabular::Count::kAbove
                                             : tabular::Count::kBelow;
      out.integer = n.value;
    }
    return out;
  };
}

GroupCount group_count(PyObject* column_name, PyObject* conditions, PyObject* default_div) {
  Ref one = check(PyLong_FromLong(1));
  GroupCount out;
  // A default_div equal to 1 decides alone: the column stays unencoded even if conditions has an
  // entry for it, and count stays empty.
  if (equals(default_div, one.get())) {
    out.unencoded = true;
    return out;
  }
  Ref keys = call_method(conditions, "keys");
  // Membership is tested on conditions.keys(); the entry then becomes the count, and the column is
  // unencoded only when the entry equals 1.
  if (check(PySequence_Contains(keys.get(), column_name))) {
    out.count = check(PyObject_GetItem(conditions, column_name));
    out.unencoded = equals(out.count.get(), one.get());
    return out;
  }
  out.count = borrow(default_div);
  return out;
}

// ---------------------------------------------------------------- columns through the interpreter

size_t ListColumn::copy_rows() {
  rows_ = own_copy(list_);  // str() and comparisons of the values may run user code
  missing_ = missing_marker();
  // copy_rows must run before missing, make_set, text and within, because they read the tuple it
  // stores.
  return static_cast<size_t>(PyTuple_GET_SIZE(rows_.get()));
}

size_t ListColumn::make_set() {
  set_ = check(PySet_New(rows_.get()));
  return static_cast<size_t>(PySet_GET_SIZE(set_.get()));
}

std::vector<std::string> ListColumn::set_texts() {
  std::vector<std::string> out;
  iterate(set_.get(), [&](PyObject* item) { out.push_back(value_text(item)); });
  return out;
}

size_t ListColumn::unique() {
  Ref np = import_attr("numpy");
  Ref array = call_method(np.get(), "array", list_);
  Ref unique = call_method(np.get(), "unique", array.get());
  // numpy.unique's result is turned into a list so unique_at can index it; unique must run before
  // equals_itself, unique_text and within.
  unique_ = check(PySequence_List(unique.get()));
  return static_cast<size_t>(PyList_GET_SIZE(unique_.get()));
}

bool ListColumn::equals_itself(size_t i) {
  return equals(unique_at(i), unique_at(i));  // no identity shortcut: NaN is unequal
}

// Both bounds are inclusive and use the interpreter's <=; the upper test runs only when the lower
// one passes.
bool ListColumn::within(size_t r, size_t low, size_t high) {
  return check(PyObject_RichCompareBool(unique_at(low), row(r), Py_LE)) &&
         check(PyObject_RichCompareBool(row(r), unique_at(high), Py_LE));
}

// ---------------------------------------------------------------- rendering

const std::vector<std::string>& MappingRanges::ranges(std::string_view predicate) const {
  std::string key(predicate);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  Ref k = str(predicate);
  // A key the mapping lacks raises from the mapping's own lookup through check, and nothing is
  // cached in that case.
  Ref value = check(PyObject_GetItem(mapping_, k.get()));
  Ref seq = own_fast(value.get(), "a range list must be a sequence");  // str() may change the list
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
    out.push_back(value_text(PySequence_Fast_GET_ITEM(seq.get(), i)));
  return cache_.emplace(std::move(key), std::move(out)).first->second;
}

}  // namespace marvok::py
