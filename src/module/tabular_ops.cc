// Bindings of tabular conversion and rule rendering. The caller's table is
// read once per column: numeric columns as their int64/float64 buffers,
// other columns through to_list(). The engine (tabular/table.h) decides
// how each column and row is written; the interpreter answers what
// follows it (set order, str() of its objects, sorting of classes, its
// comparisons, the default file encoding; its adapters are in
// module/tabular_host.h), and the engine writes every file whole or not
// at all.
#include <cmath>
#include <optional>
#include <span>

#include "base/atomic_file.h"
#include "base/text.h"
#include "module/convert.h"
#include "module/operations.h"
#include "module/tabular_host.h"
#include "tabular/facts.h"
#include "tabular/groups.h"
#include "tabular/meta.h"
#include "tabular/numbers.h"
#include "tabular/render.h"
#include "tabular/table.h"

namespace marvok::py {
namespace {

// ---------------------------------------------------------------- interpreter helpers

[[noreturn]] void value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }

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
  tabular::check_column_name(s, shown(name));
  return s;
}

// ---------------------------------------------------------------- numeric columns

// The values of an int64 or float64 column read from its buffer.
struct NumericValues {
  std::vector<double> reals;
  std::vector<int64_t> ints;
  bool real = false;
};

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
    if (array && (real ? read_buffer(array.get(), &v.reals) : read_buffer(array.get(), &v.ints))) {
      v.real = real;
      return v;
    }
    if (!array) PyErr_Clear();
  }
  *list = call_method(column, "to_list");
  if (read_list(list->get(), real, &v)) return v;
  return std::nullopt;
}

// Writes a block through the caller's handle, one write call per line.
void write_lines(PyObject* file_object, std::string_view block) {
  Ref write = check(PyObject_GetAttrString(file_object, "write"));
  for (std::string_view line : tabular::text_lines(block))
    call(write.get(), str(std::string(line) + "\n").get());
}

// ---------------------------------------------------------------- prepare_logic_rules

// The codes of a column of any values written unencoded (each row's str()
// coded by the engine), and the texts of the interpreter's set of them.
tabular::TextCodes text_codes(PyObject* list, std::string_view column,
                              std::vector<std::string>* set_order, tabular::FormChecks& checks) {
  // Our own items: str() of a value may change the list it came in.
  Ref seq = own_fast(list, "the column's values must be iterable");
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  Ref missing = missing_marker();
  std::string other;  // str() of the last value that is not a str
  auto text = [&](size_t r) -> std::string_view {
    if (PyUnicode_CheckExact(items[r])) return utf8(items[r]);
    other = value_text(items[r]);
    if (missing && items[r] == missing.get()) tabular::missing_value(column, r, other);
    return other;
  };
  tabular::TextCodes codes = tabular::code_texts(
      static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.get())), text, column, checks);
  Ref set = check(PySet_New(seq.get()));
  iterate(set.get(), [&](PyObject* item) { set_order->push_back(value_text(item)); });
  return codes;
}

bool dtype_is(PyObject* dtype, const char* name) {
  Ref text = str(name);
  return equals(dtype, text.get());
}

// Converts one column of the table into the writer; its fact arguments go
// to `checks`.
void convert_column(tabular::BackgroundWriter& writer, PyObject* data, PyObject* dtypes,
                    PyObject* col, std::string_view name, PyObject* conditions,
                    PyObject* default_div, bool release, tabular::FormChecks& checks) {
  Ref dtype = check(PyObject_GetItem(dtypes, col));
  bool real = dtype_is(dtype.get(), "float64");
  bool numeric = real;
  if (!real) {
    Ref again = check(PyObject_GetItem(dtypes, col));
    numeric = dtype_is(again.get(), "int64");
  }
  Ref column = check(PyObject_GetItem(data, col));
  std::string predicate = tabular::fact_predicate(name);
  if (!numeric) {
    Ref list = call_method(column.get(), "to_list");
    std::vector<std::string> set_order;
    tabular::TextCodes codes = text_codes(list.get(), name, &set_order, checks);
    list = Ref();
    maybe_without_gil(release, [&] {
      writer.unencoded_texts(name, predicate, codes.args, codes.codes, set_order);
    });
    return;
  }
  Ref list;
  std::optional<NumericValues> values = numeric_values(column.get(), real, &list);
  GroupCount count = group_count(col, conditions, default_div);
  if (!values) {  // values the interpreter must judge (objects other than plain numbers)
    ListColumn objects(list.get());
    tabular::ColumnLines lines =
        tabular::grouped_lines(objects, name, count.unencoded, count.reader(), checks);
    writer.column_lines(lines.block, predicate, lines.args);
    return;
  }
  auto convert = [&](auto span) {
    using T = typename decltype(span)::value_type;
    InterpreterNumbers host;
    tabular::NumericPlan<T> plan =
        tabular::plan_numeric<T>(span, count.unencoded, count.reader(), name, host);
    if constexpr (std::is_same_v<T, double>) {
      if (!plan.encoded) tabular::check_numbers(span, plan.firsts, name, checks);
    }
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
  tabular::ColumnPredicates predicates;
  tabular::FormChecks checks;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* col = PyList_GET_ITEM(columns.get(), i);
    std::string_view name = joined_text(col);
    predicates.add(name, shown(col), checks);
    if (!check(PySequence_Contains(dtypes.get(), col))) {
      PyErr_SetObject(PyExc_KeyError, col);
      throw HostError();
    }
    names.push_back(name);
  }
  without_gil([&] { checks.verify(); });
  tabular::Encoder encoder = file_encoder();
  bool release = !encoder;
  tabular::BackgroundWriter writer(background, meta, encoder);
  for (Py_ssize_t i = 0; i < n; ++i) {
    check_signals();
    convert_column(writer, data, dtypes.get(), PyList_GET_ITEM(columns.get(), i),
                   names[static_cast<size_t>(i)], conditions, default_div, release, checks);
  }
  without_gil([&] { checks.verify(); });
  writer.commit();
  return borrow(Py_None);
}

// ---------------------------------------------------------------- prepare_examples

// The classes of values the interpreter judges: Counter's keys (the first
// of equal values, in row order) sorted, each row's class by its hash and
// equality.
tabular::Classes object_classes(PyObject* list, std::string_view column) {
  // Our own items: the values' hash, == and < may change the list they came in.
  Ref seq = own_fast(list, "the target column's values must be iterable");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  Ref firsts = check(PyDict_New());
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* v = items[r];
    if (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)))
      tabular::nan_target(column, static_cast<size_t>(r));
    if (PyDict_SetDefault(firsts.get(), v, Py_None) == nullptr) throw HostError();
  }
  Ref classes = check(PySequence_List(firsts.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(classes.get()); ++i) {
    PyObject* c = PyList_GET_ITEM(classes.get(), i);
    Ref same = check(PyObject_RichCompare(c, c, Py_EQ));
    if (!truth(same.get())) {  // a value unequal to itself, as NaN
      Py_ssize_t r = 0;
      while (r < n && items[r] != c) ++r;
      tabular::nan_target(column, static_cast<size_t>(r));
    }
  }
  check(PyList_Sort(classes.get()));
  Ref position = check(PyDict_New());
  tabular::Classes out;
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

tabular::Classes target_classes(PyObject* column, std::string_view name) {
  Ref dtype(PyObject_GetAttrString(column, "dtype"));
  if (!dtype) PyErr_Clear();
  bool real = dtype && dtype_is(dtype.get(), "float64");
  bool integer = !real && dtype && dtype_is(dtype.get(), "int64");
  Ref list;
  if (real || integer) {
    std::optional<NumericValues> values = numeric_values(column, real, &list);
    if (values) {
      if (values->real)
        return tabular::numeric_classes(std::span<const double>(values->reals), name);
      return tabular::numeric_classes(std::span<const int64_t>(values->ints), name);
    }
  } else {
    list = call_method(column, "to_list");
  }
  return object_classes(list.get(), name);
}

// A text argument written in one line of a file, checked.
std::string_view line_text(PyObject* obj, const char* what) {
  std::string_view s = joined_text(obj);
  tabular::check_line_text(s, what, shown(obj));
  return s;
}

Ref prepare_examples(PyObject* data, PyObject* target_column, PyObject* example_label,
                     PyObject* meta_information, PyObject* positive_example,
                     PyObject* negative_example) {
  Ref column = check(PyObject_GetItem(data, target_column));
  std::string_view target = line_text(target_column, "the target column name");
  std::string label(line_text(example_label, "example_label"));
  tabular::FormChecks checks;
  tabular::check_label(checks, label);
  without_gil([&] { checks.verify(); });
  std::string_view positive = line_text(positive_example, "positive_example");
  std::string_view negative = line_text(negative_example, "negative_example");
  tabular::Classes classes = target_classes(column.get(), target);
  tabular::check_classes(classes, target);
  std::string meta = path_of(meta_information);
  tabular::ExampleFiles files =
      tabular::example_files(classes, target, positive, negative, meta,
                             [](const std::string& name) { return path_of(str(name).get()); });
  Ref names = check(PyList_New(0));
  for (size_t p = 0; p < files.class_files.size(); ++p) {
    Ref name = p == 0   ? borrow(positive_example)
               : p == 1 ? borrow(negative_example)
                        : str(files.class_files[p]);
    check(PyList_Append(names.get(), name.get()));
  }
  tabular::Encoder encoder = file_encoder();
  maybe_without_gil(!encoder, [&] {
    tabular::write_examples(label, files.row_file, files.paths, meta, files.block, encoder);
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

Ref print_rules(PyObject* rule_set, PyObject* meta_information) {
  Ref text = read_text(meta_information);
  tabular::RangeTable table = tabular::feature_ranges(utf8(text.get()));
  tabular::TableRanges lookup(table);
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
  std::string_view name = column_name_of(a.column_name);
  tabular::FormChecks checks;
  tabular::check_predicate(checks, name);
  ListColumn values(a.list_temp);
  tabular::ColumnLines lines = tabular::unencoded_lines(values, name, checks);
  without_gil([&] { checks.verify(); });
  write_lines(a.file_object, lines.block);
  return to_py_list(lines.facts);
}

// IVL7O4I: the numeric column cut into value groups (or, as the group count
// decides, unencoded): its feature block through the handle, its facts returned.
Ref encode_numeric_column(const encode_numeric_column_args& a) {
  std::string_view name = column_name_of(a.column_name);
  tabular::FormChecks checks;
  tabular::check_predicate(checks, name);
  GroupCount count = group_count(a.column_name, a.conditions, a.default_div);
  ListColumn values(a.list_temp);
  tabular::ColumnLines lines =
      tabular::grouped_lines(values, name, count.unencoded, count.reader(), checks);
  without_gil([&] { checks.verify(); });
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
