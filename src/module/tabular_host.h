// The interpreter's side of tabular conversion: what follows the
// interpreter when the engine (tabular/table.h, tabular/render.h) plans a
// column or renders a rule (set order, NumPy's unique, str() of its
// objects, its comparisons, the caller's range table).
#pragma once
#include <boost/unordered/unordered_flat_map.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module/helpers.h"
#include "tabular/render.h"
#include "tabular/table.h"

namespace marvok::py {

// repr() of an object, for messages.
std::string repr_of(PyObject* obj);

// repr() of an object, made when a message needs it.
tabular::Shown shown(PyObject* obj);

// str(v), with the numbers and texts that columns hold answered natively.
std::string value_text(PyObject* v);

// pandas' missing value NA when pandas is loaded (a new reference), else
// an empty Ref: a value is missing when it is this object.
Ref missing_marker();

// The host's `a == b` taken by its truth.
bool equals(PyObject* a, PyObject* b);

// The interpreter's set order and NumPy's unique, for planning a numeric column.
class InterpreterNumbers : public tabular::NumericHost {
 public:
  std::vector<std::string> set_order(std::span<const double> values,
                                     const std::vector<size_t>& firsts) override;
  std::vector<std::string> set_order(std::span<const int64_t> values,
                                     const std::vector<size_t>& firsts) override;
  std::vector<double> unique(std::span<const double> values) override;

 private:
  // The texts of the interpreter's set of the values at `firsts`.
  template <class T>
  static std::vector<std::string> set_texts(std::span<const T> values,
                                            const std::vector<size_t>& firsts);
};

// How many groups the numeric encoder is asked for; `unencoded` when the
// count, or the column's DivisionConditions entry, equals 1.
struct GroupCount {
  bool unencoded = false;
  Ref count;  // default_div or the entry

  // The count read as the engine checks it, when the engine asks.
  tabular::CountReader reader() const;
};

// The group count of a column: its DivisionConditions entry, else default_div.
GroupCount group_count(PyObject* column_name, PyObject* conditions, PyObject* default_div);

// A list of values judged by the interpreter (for the encoders called
// directly and for columns whose values are not plain int64 or float64
// numbers), asked in the steps of tabular::grouped_lines.
class ListColumn : public tabular::ObjectColumn {
 public:
  explicit ListColumn(PyObject* list) : list_(list) {}
  size_t copy_rows() override;
  bool missing(size_t r) override { return missing_ && row(r) == missing_.get(); }
  size_t make_set() override;
  std::string text(size_t r) override { return value_text(row(r)); }
  std::vector<std::string> set_texts() override;
  size_t unique() override;
  bool equals_itself(size_t i) override;
  std::string unique_text(size_t i) override { return value_text(unique_at(i)); }
  bool within(size_t r, size_t low, size_t high) override;

 private:
  PyObject* row(size_t r) const {
    return PyTuple_GET_ITEM(rows_.get(), static_cast<Py_ssize_t>(r));
  }
  PyObject* unique_at(size_t i) const {
    return PyList_GET_ITEM(unique_.get(), static_cast<Py_ssize_t>(i));
  }

  PyObject* list_;
  Ref rows_, set_, unique_, missing_;
};

// A caller's mapping as a FeatureRangeTable: each entry looked up once, its
// ranges taken as str() of each element.
class MappingRanges : public tabular::RangeLookup {
 public:
  explicit MappingRanges(PyObject* mapping) : mapping_(mapping) {}
  const std::vector<std::string>& ranges(std::string_view predicate) const override;

 private:
  PyObject* mapping_;
  mutable boost::unordered_flat_map<std::string, std::vector<std::string>> cache_;
};

}  // namespace marvok::py
