// Bindings of tabular conversion and rule rendering. The caller's table is
// read once per column: numeric columns as their int64/float64 buffers,
// other columns through to_list(); what follows the interpreter (set order,
// str() of its objects, sorting of classes, the default file encoding)
// is asked of the interpreter, and the engine writes every file whole or not
// at all.
#include <boost/unordered/unordered_flat_map.hpp>
#include <cmath>
#include <deque>
#include <optional>
#include <span>

#include "base/atomic_file.h"
#include "base/text.h"
#include "module/convert.h"
#include "module/operations.h"
#include "tabular/facts.h"
#include "tabular/groups.h"
#include "tabular/meta.h"
#include "tabular/numbers.h"
#include "tabular/render.h"

namespace marvok::py {
namespace {

using tabular::Groups;

// ---------------------------------------------------------------- interpreter helpers

[[noreturn]] void value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }

// repr() of an object, for messages.
std::string repr_of(PyObject* obj) {
  Ref r = check(PyObject_Repr(obj));
  return std::string(utf8(r.get()));
}

// The whole text of a file, read as the interpreter's open() reads it
// (default encoding, universal line ends).
Ref read_text(PyObject* name) {
  refuse_descriptor(name);
  Ref open = import_attr("io", "open");
  Ref f = check(PyObject_CallOneArg(open.get(), name));
  Ref text(PyObject_CallMethod(f.get(), "read", nullptr));
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref closed(PyObject_CallMethod(f.get(), "close", nullptr));
  if (!closed && !text) PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (!text || !closed) throw HostError();
  if (!PyUnicode_Check(text.get())) raise(PyExc_TypeError, "a text file must read as text");
  return text;
}

// str(v), with the numbers and texts that columns hold answered natively.
std::string value_text(PyObject* v) {
  if (PyUnicode_CheckExact(v)) return std::string(utf8(v));
  if (PyFloat_CheckExact(v)) return tabular::float_text(PyFloat_AS_DOUBLE(v));
  if (PyLong_CheckExact(v)) {
    if (IntRead n = read_int(v); n.fits()) return tabular::int_text(n.value);
  }
  Ref s = check(PyObject_Str(v));
  return std::string(utf8(s.get()));
}

// The host's `a == b` taken by its truth.
bool equals(PyObject* a, PyObject* b) {
  Ref r = check(PyObject_RichCompare(a, b, Py_EQ));
  return truth(r.get());
}

// A text argument that is joined into a file line: TypeError as the
// interpreter's concatenation gives it when it is not a text.
std::string_view joined_text(PyObject* obj) {
  if (!PyUnicode_Check(obj))
    raise(PyExc_TypeError,
          std::string("can only concatenate str (not \"") + Py_TYPE(obj)->tp_name + "\") to str");
  return utf8(obj);
}

// The column name checked to make one line and one predicate.
std::string_view column_name_of(PyObject* name) {
  std::string_view s = joined_text(name);
  if (const char* why = tabular::unsafe_column_name(s))
    value_error("column name " + repr_of(name) + " holds " + why +
                ", which cannot stand in a fact or a line of the MetaInformationFile");
  return s;
}

[[noreturn]] void bad_value(std::string_view column, size_t row, std::string_view text,
                            const char* why) {
  value_error("column '" + std::string(column) + "', row " + std::to_string(row) + ": the value " +
              text::repr(text) + " holds " + why + ", which cannot stand in a fact");
}

// The fact form of the column's predicate name (lower-cased by the
// interpreter's rules).
std::string fact_predicate(std::string_view column_name) {
  return tabular::fact_form(tabular::predicate_of(column_name));
}

// ---------------------------------------------------------------- numeric columns

// The values of an int64 or float64 column read from its buffer.
struct NumericValues {
  std::vector<double> reals;
  std::vector<int64_t> ints;
  bool real = false;
};

// Reads the column's array through the buffer protocol when it is a
// contiguous native int64/float64 buffer; false otherwise.
bool read_buffer(PyObject* array, bool want_real, NumericValues* out) {
  Py_buffer view;
  if (PyObject_GetBuffer(array, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  std::string_view format = view.format ? view.format : "B";
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<'))
    format.remove_prefix(1);
  bool real = format == "d";
  bool integer = format == "q" || format == "l";
  bool ok = view.itemsize == 8 && view.ndim <= 1 && (want_real ? real : integer);
  if (ok) {
    size_t n = static_cast<size_t>(view.len / 8);
    out->real = want_real;
    if (want_real) {
      const double* p = static_cast<const double*>(view.buf);
      out->reals.assign(p, p + n);
    } else {
      const int64_t* p = static_cast<const int64_t*>(view.buf);
      out->ints.assign(p, p + n);
    }
  }
  PyBuffer_Release(&view);
  return ok;
}

// The values of a list of exact floats (or exact ints within int64).
bool read_list(PyObject* list, bool want_real, NumericValues* out) {
  if (!PyList_Check(list)) return false;
  Py_ssize_t n = PyList_GET_SIZE(list);
  out->real = want_real;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(list, i);
    if (want_real) {
      if (!PyFloat_CheckExact(v)) return false;
      out->reals.push_back(PyFloat_AS_DOUBLE(v));
    } else {
      if (!PyLong_CheckExact(v)) return false;
      IntRead x = read_int(v);
      if (!x.fits()) return false;
      out->ints.push_back(x.value);
    }
  }
  return true;
}

// The column's values: its array's buffer (to_numpy()) when it has one of
// the column's dtype, else its to_list() when that holds plain numbers of
// it; `list` gets the to_list() result when it was taken.
std::optional<NumericValues> numeric_values(PyObject* column, bool real, Ref* list) {
  NumericValues v;
  if (PyObject_HasAttrString(column, "to_numpy")) {
    Ref array(PyObject_CallMethod(column, "to_numpy", nullptr));  // may fail: to_list() then
    if (array && read_buffer(array.get(), real, &v)) return v;
    if (!array) PyErr_Clear();
  }
  *list = call_method(column, "to_list");
  if (read_list(list->get(), real, &v)) return v;
  return std::nullopt;
}

// The texts of the interpreter's set of the values at `firsts`, in the
// set's iteration order.
template <class T>
std::vector<std::string> set_order(std::span<const T> values, const std::vector<size_t>& firsts) {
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

// NumPy's own unique over the values, for the case its sort decides (both
// zeros present).
std::vector<double> numpy_unique(std::span<const double> values) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    check(PyFloat_FromDouble(values[i])).release());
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

std::vector<double> distinct_of(std::span<const double> v) {
  return tabular::mixed_zeros(v) ? numpy_unique(v) : tabular::distinct_sorted(v);
}
std::vector<int64_t> distinct_of(std::span<const int64_t> v) { return tabular::distinct_sorted(v); }

bool is_nan(double v) { return std::isnan(v); }
bool is_nan(int64_t) { return false; }

// How many groups the numeric encoder is asked for; `unencoded` when the
// count, or the column's DivisionConditions entry, equals 1.
struct GroupCount {
  bool unencoded = false;
  Ref count;  // default_div or the entry
};

GroupCount group_count(PyObject* column_name, PyObject* conditions, PyObject* default_div) {
  Ref one = check(PyLong_FromLong(1));
  GroupCount out;
  if (equals(default_div, one.get())) {
    out.unencoded = true;
    return out;
  }
  Ref keys = call_method(conditions, "keys");
  if (check(PySequence_Contains(keys.get(), column_name))) {
    out.count = check(PyObject_GetItem(conditions, column_name));
    out.unencoded = equals(out.count.get(), one.get());
    return out;
  }
  out.count = borrow(default_div);
  return out;
}

// The group count as a positive whole number; a whole float counts as its
// integer. Anything else is refused before a file is touched.
int64_t checked_count(PyObject* count, std::string_view column) {
  std::string where = "the group count of column '" + std::string(column) + "'";
  if (PyBool_Check(count) || !(PyLong_Check(count) || PyFloat_Check(count) || PyIndex_Check(count)))
    raise(PyExc_TypeError,
          where + " must be a positive whole number, not '" + Py_TYPE(count)->tp_name + "'");
  if (PyFloat_Check(count)) {
    double d = PyFloat_AsDouble(count);
    if (!(d >= 1 && d <= 9.0e18 && std::floor(d) == d))
      value_error(where + " must be a positive whole number, not " + repr_of(count));
    return static_cast<int64_t>(d);
  }
  IntRead n = read_int(check(PyNumber_Index(count)).get());
  if (n.kind == IntRead::kAbove) return INT64_MAX;
  if (n.kind != IntRead::kValue || n.value < 1)
    value_error(where + " must be a positive whole number, not " + repr_of(count));
  return n.value;
}

// What the numeric encoder does with one column of values.
template <class T>
struct NumericPlan {
  bool encoded = false;
  Groups<T> groups;
  std::vector<std::string> set_order;  // unencoded: the value lines
};

template <class T>
NumericPlan<T> plan_numeric(std::span<const T> values, const GroupCount& count,
                            std::string_view column) {
  NumericPlan<T> plan;
  if (!count.unencoded) {
    std::vector<T> distinct = distinct_of(values);
    if (distinct.size() != 2) {
      int64_t n = checked_count(count.count.get(), column);
      if (static_cast<int64_t>(distinct.size()) >= n) {
        if (!distinct.empty() && is_nan(distinct.back()))
          value_error("column '" + std::string(column) +
                      "' holds NaN, which falls in no value group; fill or drop it first");
        plan.encoded = true;
        plan.groups = tabular::cut_groups(distinct, static_cast<size_t>(n));
        return plan;
      }
    }
  }
  plan.set_order = set_order(values, tabular::first_occurrences(values));
  return plan;
}

// ---------------------------------------------------------------- columns through the interpreter

// The lines of one column's feature block and its fact texts (as the
// encoders return them), built with the interpreter's own values: for the
// encoders called directly and for columns whose values are not plain
// int64 or float64 numbers.
struct ColumnLines {
  std::string block;
  std::vector<std::string> facts;
  std::vector<std::string> args;  // argument of each fact
};

ColumnLines unencoded_lines(PyObject* list_temp, std::string_view column) {
  Ref seq = own_copy(list_temp);  // str() of the values may run user code
  Ref set = check(PySet_New(seq.get()));
  ColumnLines out;
  out.block =
      tabular::unencoded_feature_line(column, static_cast<size_t>(PySet_GET_SIZE(set.get())));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  std::string predicate = tabular::predicate_of(column);
  for (Py_ssize_t r = 0; r < n; ++r) {
    std::string v = value_text(items[r]);
    if (const char* why = tabular::unsafe_value(v))
      bad_value(column, static_cast<size_t>(r), v, why);
    std::string fact;
    tabular::append_fact(fact, predicate, static_cast<size_t>(r), v);
    out.facts.push_back(std::move(fact));
    out.args.push_back(std::move(v));
  }
  iterate(set.get(), [&](PyObject* item) { out.block += tabular::value_line(value_text(item)); });
  return out;
}

ColumnLines encoded_lines(PyObject* list_temp, std::string_view column, const GroupCount& count) {
  if (count.unencoded) return unencoded_lines(list_temp, column);
  Ref np = import_attr("numpy");
  Ref array = call_method(np.get(), "array", list_temp);
  Ref unique = call_method(np.get(), "unique", array.get());
  Ref distinct = check(PySequence_List(unique.get()));
  Py_ssize_t m = PyList_GET_SIZE(distinct.get());
  if (m == 2) return unencoded_lines(list_temp, column);
  int64_t n = checked_count(count.count.get(), column);
  if (m < n) return unencoded_lines(list_temp, column);
  for (Py_ssize_t i = 0; i < m; ++i) {
    PyObject* v = PyList_GET_ITEM(distinct.get(), i);
    Ref same = check(PyObject_RichCompare(v, v, Py_EQ));
    if (!truth(same.get()))
      value_error("column '" + std::string(column) +
                  "' holds NaN, which falls in no value group; fill or drop it first");
  }
  std::vector<size_t> starts = tabular::run_starts(static_cast<size_t>(m), static_cast<size_t>(n));
  ColumnLines out;
  out.block = tabular::encoded_feature_line(column, n);
  std::vector<PyObject*> low, high;
  for (int64_t k = 0; k < n; ++k) {
    low.push_back(PyList_GET_ITEM(distinct.get(), static_cast<Py_ssize_t>(starts[k])));
    high.push_back(PyList_GET_ITEM(distinct.get(), static_cast<Py_ssize_t>(starts[k + 1] - 1)));
    out.block += tabular::group_line(static_cast<size_t>(k), value_text(low.back()),
                                     value_text(high.back()));
  }
  Ref seq = own_copy(list_temp);  // comparisons may run user code
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  std::string predicate = tabular::predicate_of(column);
  for (Py_ssize_t r = 0; r < PySequence_Fast_GET_SIZE(seq.get()); ++r) {
    size_t k = 0;
    while (k < low.size() && !(check(PyObject_RichCompareBool(low[k], items[r], Py_LE)) &&
                               check(PyObject_RichCompareBool(items[r], high[k], Py_LE))))
      ++k;
    if (k == low.size())
      value_error("column '" + std::string(column) + "', row " + std::to_string(r) +
                  ": the value lies in no value group");
    std::string arg = "g";
    tabular::append_int(arg, static_cast<int64_t>(k));
    std::string fact;
    tabular::append_fact(fact, predicate, static_cast<size_t>(r), arg);
    out.facts.push_back(std::move(fact));
    out.args.push_back(std::move(arg));
  }
  return out;
}

// Writes a block through the caller's handle, one write call per line.
void write_lines(PyObject* file_object, std::string_view block) {
  Ref write = check(PyObject_GetAttrString(file_object, "write"));
  for (std::string_view line : tabular::text_lines(block))
    call(write.get(), str(std::string(line) + "\n").get());
}

// ---------------------------------------------------------------- text columns

// A column of any values written unencoded: each row's str() coded by its
// distinct text, checked once per distinct text.
struct TextCodes {
  std::vector<std::string> args;  // distinct texts in fact form
  std::vector<uint32_t> codes;
  std::vector<std::string> set_order;
};

TextCodes text_codes(PyObject* list, std::string_view column) {
  Ref seq = check(PySequence_Fast(list, "the column's values must be iterable"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  TextCodes out;
  out.codes.resize(static_cast<size_t>(n));
  std::deque<std::string> owned;  // texts of values that are not str
  std::vector<std::string_view> texts;
  boost::unordered_flat_map<std::string_view, uint32_t> index;
  interrupt::Ticker ticker(1 << 16);
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* v = items[r];
    std::string_view t;
    if (PyUnicode_CheckExact(v)) {
      t = utf8(v);
    } else {
      owned.push_back(value_text(v));
      t = owned.back();
    }
    auto [at, added] = index.try_emplace(t, static_cast<uint32_t>(texts.size()));
    if (added) {
      if (const char* why = tabular::unsafe_value(t))
        bad_value(column, static_cast<size_t>(r), t, why);
      texts.push_back(t);
    }
    out.codes[static_cast<size_t>(r)] = at->second;
    ticker.tick();
  }
  for (std::string_view t : texts) out.args.push_back(tabular::fact_form(t));
  Ref set = check(PySet_New(seq.get()));
  iterate(set.get(), [&](PyObject* item) { out.set_order.push_back(value_text(item)); });
  return out;
}

// ---------------------------------------------------------------- prepare_logic_rules

bool dtype_is(PyObject* dtype, const char* name) {
  Ref text = str(name);
  return equals(dtype, text.get());
}

// Converts one column of the table into the writer.
void convert_column(tabular::BackgroundWriter& writer, PyObject* data, PyObject* dtypes,
                    PyObject* col, std::string_view name, PyObject* conditions,
                    PyObject* default_div, bool release) {
  Ref dtype = check(PyObject_GetItem(dtypes, col));
  bool real = dtype_is(dtype.get(), "float64");
  bool numeric = real;
  if (!real) {
    Ref again = check(PyObject_GetItem(dtypes, col));
    numeric = dtype_is(again.get(), "int64");
  }
  Ref column = check(PyObject_GetItem(data, col));
  std::string predicate = fact_predicate(name);
  if (!numeric) {
    Ref list = call_method(column.get(), "to_list");
    TextCodes codes = text_codes(list.get(), name);
    list = Ref();
    maybe_without_gil(release, [&] {
      writer.unencoded_texts(name, predicate, codes.args, codes.codes, codes.set_order);
    });
    return;
  }
  Ref list;
  std::optional<NumericValues> values = numeric_values(column.get(), real, &list);
  GroupCount count = group_count(col, conditions, default_div);
  if (!values) {  // values the interpreter must judge (objects other than plain numbers)
    ColumnLines lines = encoded_lines(list.get(), name, count);
    std::vector<std::string> args;
    for (const std::string& a : lines.args) args.push_back(tabular::fact_form(a));
    writer.column_lines(lines.block, predicate, args);
    return;
  }
  auto convert = [&](auto span) {
    using T = typename decltype(span)::value_type;
    NumericPlan<T> plan = plan_numeric<T>(span, count, name);
    maybe_without_gil(release, [&] {
      if (plan.encoded)
        writer.encoded<T>(name, predicate, span, plan.groups);
      else
        writer.unencoded<T>(name, predicate, span, plan.set_order);
    });
  };
  if (values->real)
    convert(std::span<const double>(values->reals));
  else
    convert(std::span<const int64_t>(values->ints));
}

Ref prepare_logic_rules(PyObject* data, PyObject* column_list, PyObject* file_name,
                        PyObject* meta_information, PyObject* default_div, PyObject* conditions) {
  std::string background = path_of(file_name);
  std::string meta = path_of(meta_information);
  if (same_file(background, meta))
    value_error("file_name and meta_information name the same file: " + repr_of(file_name));
  Ref dtypes_obj = check(PyObject_GetAttrString(data, "dtypes"));
  Ref dtypes = call_method(dtypes_obj.get(), "to_dict");
  Ref columns = check(PySequence_List(column_list));
  Py_ssize_t n = PyList_GET_SIZE(columns.get());
  std::vector<std::string_view> names;
  boost::unordered_flat_map<std::string, std::string_view> predicates;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* col = PyList_GET_ITEM(columns.get(), i);
    std::string_view name = column_name_of(col);
    auto [at, added] = predicates.try_emplace(fact_predicate(name), name);
    if (!added && at->second != name)
      value_error("columns '" + std::string(at->second) + "' and '" + std::string(name) +
                  "' both give the predicate name '" + at->first + "'");
    if (!check(PySequence_Contains(dtypes.get(), col))) {
      PyErr_SetObject(PyExc_KeyError, col);
      throw HostError();
    }
    names.push_back(name);
  }
  tabular::Encoder encoder = file_encoder();
  bool release = !encoder;
  tabular::BackgroundWriter writer(background, meta, encoder);
  for (Py_ssize_t i = 0; i < n; ++i) {
    check_signals();
    convert_column(writer, data, dtypes.get(), PyList_GET_ITEM(columns.get(), i),
                   names[static_cast<size_t>(i)], conditions, default_div, release);
  }
  writer.commit();
  return borrow(Py_None);
}

// ---------------------------------------------------------------- prepare_examples

// The classes of a target column and the class position of every row.
struct Classes {
  std::vector<std::string> texts;  // str() of each class, in class order
  std::vector<uint32_t> rows;      // class position of each row
};

[[noreturn]] void nan_target(std::string_view column, size_t row) {
  value_error("target column '" + std::string(column) + "' holds NaN at row " +
              std::to_string(row) + ", which is no class; fill or drop it first");
}

template <class T>
Classes numeric_classes(std::span<const T> values, std::string_view column) {
  for (size_t r = 0; r < values.size(); ++r)
    if (is_nan(values[r])) nan_target(column, r);
  std::vector<size_t> firsts = tabular::first_occurrences(values);
  std::vector<T> classes;
  for (size_t i : firsts) classes.push_back(values[i]);
  std::sort(classes.begin(), classes.end());
  boost::unordered_flat_map<T, uint32_t> position;
  for (size_t p = 0; p < classes.size(); ++p)
    position.emplace(classes[p] == 0 ? T(0) : classes[p], p);
  Classes out;
  for (T c : classes) {
    std::string t;
    if constexpr (std::is_same_v<T, double>)
      tabular::append_float(t, c);
    else
      tabular::append_int(t, c);
    out.texts.push_back(std::move(t));
  }
  out.rows.reserve(values.size());
  for (T v : values) out.rows.push_back(position.at(v == 0 ? T(0) : v));
  return out;
}

Classes object_classes(PyObject* list, std::string_view column) {
  Ref seq = check(PySequence_Fast(list, "the target column's values must be iterable"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  Ref firsts = check(PyDict_New());  // Counter's keys: first of equal values, in row order
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* v = items[r];
    if (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)))
      nan_target(column, static_cast<size_t>(r));
    if (PyDict_SetDefault(firsts.get(), v, Py_None) == nullptr) throw HostError();
  }
  Ref classes = check(PySequence_List(firsts.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(classes.get()); ++i) {
    PyObject* c = PyList_GET_ITEM(classes.get(), i);
    Ref same = check(PyObject_RichCompare(c, c, Py_EQ));
    if (!truth(same.get())) {  // a value unequal to itself, as NaN
      Py_ssize_t r = 0;
      while (r < n && items[r] != c) ++r;
      nan_target(column, static_cast<size_t>(r));
    }
  }
  check(PyList_Sort(classes.get()));
  Ref position = check(PyDict_New());
  Classes out;
  for (Py_ssize_t p = 0; p < PyList_GET_SIZE(classes.get()); ++p) {
    PyObject* c = PyList_GET_ITEM(classes.get(), p);
    Ref index = check(PyLong_FromSsize_t(p));
    if (!PyDict_Contains(position.get(), c)) check(PyDict_SetItem(position.get(), c, index.get()));
    out.texts.push_back(value_text(c));
  }
  out.rows.reserve(static_cast<size_t>(n));
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* p = PyDict_GetItemWithError(position.get(), items[r]);
    if (p == nullptr) throw HostError();
    out.rows.push_back(static_cast<uint32_t>(PyLong_AsSsize_t(p)));
  }
  return out;
}

Classes target_classes(PyObject* column, std::string_view name) {
  Ref dtype(PyObject_GetAttrString(column, "dtype"));
  if (!dtype) PyErr_Clear();
  bool real = dtype && dtype_is(dtype.get(), "float64");
  bool integer = !real && dtype && dtype_is(dtype.get(), "int64");
  Ref list;
  if (real || integer) {
    std::optional<NumericValues> values = numeric_values(column, real, &list);
    if (values) {
      if (values->real) return numeric_classes(std::span<const double>(values->reals), name);
      return numeric_classes(std::span<const int64_t>(values->ints), name);
    }
  } else {
    list = call_method(column, "to_list");
  }
  return object_classes(list.get(), name);
}

std::string_view line_text(PyObject* obj, const char* what) {
  std::string_view s = joined_text(obj);
  if (const char* why = tabular::unsafe_line_text(s))
    value_error(std::string(what) + " " + repr_of(obj) + " holds " + why +
                ", which cannot stand in one line of a file");
  return s;
}

Ref prepare_examples(PyObject* data, PyObject* target_column, PyObject* example_label,
                     PyObject* meta_information, PyObject* positive_example,
                     PyObject* negative_example) {
  Ref column = check(PyObject_GetItem(data, target_column));
  std::string_view target = line_text(target_column, "the target column name");
  std::string_view label = line_text(example_label, "example_label");
  std::string_view positive = line_text(positive_example, "positive_example");
  std::string_view negative = line_text(negative_example, "negative_example");
  Classes classes = target_classes(column.get(), target);
  for (size_t p = 0; p < classes.texts.size(); ++p)
    if (const char* why = tabular::unsafe_line_text(classes.texts[p]))
      value_error("target column '" + std::string(target) + "': the class " +
                  text::repr(classes.texts[p]) + " holds " + why +
                  ", which cannot stand in one line of the MetaInformationFile");
  std::string meta = path_of(meta_information);
  Ref names = check(PyList_New(0));
  std::vector<std::string> class_files;
  for (size_t p = 0; p < classes.texts.size(); ++p) {
    Ref name = p == 0   ? borrow(positive_example)
               : p == 1 ? borrow(negative_example)
                        : str(tabular::class_file(p, positive, negative));
    check(PyList_Append(names.get(), name.get()));
    class_files.push_back(tabular::class_file(p, positive, negative));
  }
  // One class: the negative file is emptied too, so an earlier table's
  // negatives are not read as this table's.
  std::vector<std::string> wanted = class_files;
  if (classes.texts.size() == 1) wanted.push_back(std::string(negative));
  std::vector<std::string> files;  // distinct files
  std::vector<uint32_t> slot_of;   // wanted file -> index in files
  for (const std::string& f : wanted) {
    std::string path = path_of(str(f).get());
    if (same_file(path, meta))
      value_error("the example file " + text::repr(f) + " and meta_information name the same file");
    size_t slot = 0;
    while (slot < files.size() && !same_file(files[slot], path)) ++slot;
    if (slot == files.size()) files.push_back(path);
    slot_of.push_back(static_cast<uint32_t>(slot));
  }
  std::vector<uint32_t> row_file(classes.rows.size());
  for (size_t r = 0; r < row_file.size(); ++r) row_file[r] = slot_of[classes.rows[r]];
  std::string block = tabular::target_block(target, classes.texts, class_files);
  tabular::Encoder encoder = file_encoder();
  std::string label_text(label);
  maybe_without_gil(!encoder, [&] {
    tabular::write_examples(label_text, row_file, files, meta, block, encoder);
  });
  return names;
}

// ---------------------------------------------------------------- reading and rendering

Ref range_dict(const tabular::RangeTable& table) {
  Ref out = check(PyDict_New());
  for (const auto& [key, ranges] : table) {
    Ref list = to_py_list(ranges);
    check(PyDict_SetItem(out.get(), str(key).get(), list.get()));
  }
  return out;
}

// The FeatureRangeTable read natively.
class NativeRanges : public tabular::RangeLookup {
 public:
  explicit NativeRanges(const tabular::RangeTable& table) {
    for (const auto& [key, ranges] : table) index_.insert_or_assign(key, &ranges);
  }
  const std::vector<std::string>& ranges(std::string_view predicate) const override {
    auto it = index_.find(std::string(predicate));
    if (it == index_.end()) {
      Ref key = str(predicate);
      PyErr_SetObject(PyExc_KeyError, key.get());
      throw HostError();
    }
    return *it->second;
  }

 private:
  boost::unordered_flat_map<std::string, const std::vector<std::string>*> index_;
};

// A caller's mapping as a FeatureRangeTable: each entry looked up once, its
// ranges taken as str() of each element.
class MappingRanges : public tabular::RangeLookup {
 public:
  explicit MappingRanges(PyObject* mapping) : mapping_(mapping) {}
  const std::vector<std::string>& ranges(std::string_view predicate) const override {
    std::string key(predicate);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    Ref k = str(predicate);
    Ref value = check(PyObject_GetItem(mapping_, k.get()));
    Ref seq = check(PySequence_Fast(value.get(), "a range list must be a sequence"));
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
      out.push_back(value_text(PySequence_Fast_GET_ITEM(seq.get(), i)));
    return cache_.emplace(std::move(key), std::move(out)).first->second;
  }

 private:
  PyObject* mapping_;
  mutable boost::unordered_flat_map<std::string, std::vector<std::string>> cache_;
};

Ref print_rules(PyObject* rule_set, PyObject* meta_information) {
  Ref text = read_text(meta_information);
  tabular::RangeTable table = tabular::feature_ranges(utf8(text.get()));
  NativeRanges lookup(table);
  Ref out = check(PyList_New(0));
  iterate(rule_set, [&](PyObject* rule) {
    std::string_view r = text_arg(rule, "replace");
    check(PyList_Append(out.get(), str(tabular::render_rule(r, lookup)).get()));
  });
  return out;
}

}  // namespace

// W9E2CED: the column written unencoded: its feature block through the
// caller's handle, its fact texts returned.
Ref encode_categorical_column(const encode_categorical_column_args& a) {
  ColumnLines lines = unencoded_lines(a.list_temp, column_name_of(a.column_name));
  write_lines(a.file_object, lines.block);
  return to_py_list(lines.facts);
}

// IVL7O4I: the numeric column cut into value groups (or, as the group count
// decides, unencoded): its feature block through the handle, its facts returned.
Ref encode_numeric_column(const encode_numeric_column_args& a) {
  std::string_view name = column_name_of(a.column_name);
  GroupCount count = group_count(a.column_name, a.conditions, a.default_div);
  ColumnLines lines = encoded_lines(a.list_temp, name, count);
  write_lines(a.file_object, lines.block);
  return to_py_list(lines.facts);
}

// prepare_logic_rules: the table's columns as a new BackgroundKnowledgeFile
// and MetaInformationFile, both in place only when all is written.
Ref write_background_from_table(const write_background_from_table_args& a) {
  return prepare_logic_rules(a.data, a.column_list, a.file_name, a.meta_information, a.default_div,
                             a.conditions);
}

// prepare_examples: every row an example in its class's ExampleFile, the
// target block appended; the class file names returned in class order.
Ref write_examples_from_table(const write_examples_from_table_args& a) {
  return prepare_examples(a.data, a.target_column, a.example_label, a.meta_information,
                          a.positive_example, a.negative_example);
}

// read_constants_meta_info: the ConstantList of the MetaInformationFile,
// then the caller's extra constants.
Ref read_meta_constants(const read_meta_constants_args& a) {
  Ref text = read_text(a.meta_information);
  Ref out = to_py_list(tabular::meta_constants(utf8(text.get())));
  iterate(a.user_input, [&](PyObject* item) { check(PyList_Append(out.get(), item)); });
  return out;
}

// O0UYXHW: the FeatureRangeTable of a MetaInformationFile.
Ref read_meta_information(const read_meta_information_args& a) {
  Ref text = read_text(a.filename);
  return range_dict(tabular::feature_ranges(utf8(text.get())));
}

// VWRREN6: one clause rendered with inRange literals over the caller's table.
Ref render_rule_ranges(const render_rule_ranges_args& a) {
  std::string_view rule = text_arg(a.rule, "replace");
  MappingRanges lookup(a.dict_1);
  return str(tabular::render_rule(rule, lookup));
}

// print_rules: each clause rendered over the ranges of the MetaInformationFile.
Ref render_rules(const render_rules_args& a) { return print_rules(a.rule_set, a.meta_information); }

}  // namespace marvok::py
