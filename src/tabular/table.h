// Converting a caller's table: the decisions of prepare_logic_rules and
// prepare_examples (which column names may name facts, how a column is
// encoded, the classes of the target column, which ExampleFile each row
// goes to) over what the host reads of the table. The host answers what
// follows the interpreter: str() and repr() of its objects, the order of its
// sets, NumPy's unique, its comparisons and its file names.
#pragma once
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabular/forms.h"
#include "tabular/groups.h"

namespace marvok::tabular {

// A text for a message, made only when a message needs it (the host's
// repr() of a value).
using Shown = std::function<std::string()>;

// ---------------------------------------------------------------- names and lines

// ValueError, naming the column by `shown`, when a column name cannot
// name facts and stand in the MetaInformationFile (unsafe_column_name).
void check_column_name(std::string_view name, const Shown& shown);

// ValueError when `text`, the argument `what` (shown as `shown`), cannot
// stand in one line of a file.
void check_line_text(std::string_view text, std::string_view what, const Shown& shown);

// The fact form of a column's predicate name: the predicate its facts bear.
std::string fact_predicate(std::string_view column_name);

// The predicates of the columns of one conversion.
class ColumnPredicates {
 public:
  // Checks the column name (check_column_name) and that no other column
  // gives its predicate (ValueError naming both); a column may come twice.
  // The predicate itself goes to `checks` (check_predicate).
  void add(std::string_view column_name, const Shown& shown, FormChecks& checks);

 private:
  boost::unordered_flat_map<std::string, std::string> column_of_;  // predicate -> column
};

// ValueError for the value `text` of a column at `row`, which holds `why`.
[[noreturn]] void bad_value(std::string_view column, size_t row, std::string_view text,
                            const char* why);

// ValueError for the value of `column` at `row` that is missing (pandas'
// NA, shown as `shown`): fill or drop it first.
[[noreturn]] void missing_value(std::string_view column, size_t row, std::string_view shown);

// The fact arguments of one column that Prolog reads as numbers: two
// different ones that are one number to Prolog (number_key) are refused,
// since a rule that names either matches the facts of both.
class NumberForms {
 public:
  explicit NumberForms(std::string_view column) : column_(column) {}
  // The value `text` at `row`, written as `written`: ValueError, naming the
  // column and both values, when an earlier value was written otherwise as
  // the same number.
  void add(size_t row, std::string_view text, std::string_view written);

 private:
  struct First {
    size_t row;
    std::string text, written;
  };
  std::string column_;
  boost::unordered_flat_map<std::string, First> first_;  // number key -> its first value
};

// Adds to `checks` the fact argument `written` that the value `text` of
// `column` at `row` becomes: refused, naming the column, the row and the
// value, unless Prolog reads it back as that same constant.
void check_value(FormChecks& checks, std::string_view column, size_t row, std::string_view text,
                 std::string_view written);
// Adds to `checks` the predicate name of `column`'s facts: refused unless
// Prolog reads it back as written and it names no built-in or library
// predicate of two arguments.
void check_predicate(FormChecks& checks, std::string_view column);
// Adds to `checks` an example label: refused unless Prolog reads it back as
// written and it names no built-in or library predicate of one argument.
void check_label(FormChecks& checks, std::string_view label);

// ---------------------------------------------------------------- group counts

// The group count of a numeric column (default_div, or the column's
// DivisionConditions entry) as the host read it.
struct Count {
  enum Kind {
    kInt,    // an integer (through operator.index) within int64: `integer`
    kAbove,  // an integer above int64
    kBelow,  // an integer below int64
    kReal,   // a float: `real`
    kNone,   // a bool or a value that is no number: `type_name`
  } kind = kNone;
  int64_t integer = 0;
  double real = 0;
  std::string type_name;
  Shown shown;  // repr() of the value
};
// Reads the count when the encoder needs it (reading may run user code).
using CountReader = std::function<Count()>;

// The count as a positive whole number: a whole float counts as its
// integer, an integer above int64 as INT64_MAX; TypeError for a value that
// is no number (or a bool), ValueError for any other.
int64_t checked_count(const Count& count, std::string_view column);

// ---------------------------------------------------------------- numeric columns

// What planning a numeric column asks of the host.
class NumericHost {
 public:
  virtual ~NumericHost() = default;
  // The texts of the interpreter's set of the values at `firsts` (built in
  // that order), in the set's iteration order.
  virtual std::vector<std::string> set_order(std::span<const double> values,
                                             const std::vector<size_t>& firsts) = 0;
  virtual std::vector<std::string> set_order(std::span<const int64_t> values,
                                             const std::vector<size_t>& firsts) = 0;
  // NumPy's unique over the values, asked when it keeps whichever zero its
  // sort puts first (both 0.0 and -0.0 occur).
  virtual std::vector<double> unique(std::span<const double> values) = 0;
};

// What the numeric encoder does with one column of values: cut into
// `groups`, or written unencoded with the value lines `set_order`.
template <class T>
struct NumericPlan {
  bool encoded = false;
  Groups<T> groups;
  std::vector<size_t> firsts;  // unencoded: the first row of each distinct value
  std::vector<std::string> set_order;
};

// The plan of a column of int64 or float64 values: unencoded when the
// group count equals 1 (`unencoded`), when the column has exactly two
// distinct values or fewer than the count; else cut into that many groups
// (ValueError when a NaN would fall in none).
template <class T>
NumericPlan<T> plan_numeric(std::span<const T> values, bool unencoded, const CountReader& count,
                            std::string_view column, NumericHost& host);

// Adds to `checks` the fact argument of each distinct value of a float64
// column written unencoded (check_value), at its first row (`firsts`, as
// plan_numeric found them).
void check_numbers(std::span<const double> values, const std::vector<size_t>& firsts,
                   std::string_view column, FormChecks& checks);

// ---------------------------------------------------------------- columns of other values

// One column's feature block and facts (as the encoders return them).
struct ColumnLines {
  std::string block;
  std::vector<std::string> facts;
  std::vector<std::string> args;  // the argument of each fact, as written
};

// A column of values that only the interpreter can judge, asked step by
// step in the order the encoders ask.
class ObjectColumn {
 public:
  virtual ~ObjectColumn() = default;
  // Takes the host's own copy of the values (what follows reads it): their number.
  virtual size_t copy_rows() = 0;
  // Whether the value of row r is a missing value (pandas' NA); none by default.
  virtual bool missing(size_t /*r*/) { return false; }
  // The size of the interpreter's set of the copied values.
  virtual size_t make_set() = 0;
  // str() of the value of row r.
  virtual std::string text(size_t r) = 0;
  // str() of each member of that set, in the set's order.
  virtual std::vector<std::string> set_texts() = 0;
  // NumPy's unique over the values (of the column as given): their number.
  virtual size_t unique() = 0;
  // Whether unique value i equals itself (a NaN does not).
  virtual bool equals_itself(size_t i) = 0;
  // str() of unique value i.
  virtual std::string unique_text(size_t i) = 0;
  // unique[low] <= value of row r <= unique[high], as the interpreter compares.
  virtual bool within(size_t r, size_t low, size_t high) = 0;
};

// The column written unencoded: every value of its set a line, every row a
// fact of its value's str() (ValueError for one that is missing, one that
// cannot stand in a fact, and two that are one number to Prolog; each fact
// argument in fact form goes to `checks`).
ColumnLines unencoded_lines(ObjectColumn& values, std::string_view column, FormChecks& checks);

// The column as the numeric encoder writes it: cut into groups of NumPy's
// unique values as plan_numeric decides, else unencoded.
ColumnLines grouped_lines(ObjectColumn& values, std::string_view column, bool unencoded,
                          const CountReader& count, FormChecks& checks);

// The rows of a column written unencoded, each coded by its distinct text.
struct TextCodes {
  std::vector<std::string> args;  // the distinct texts in fact form, in order of first row
  std::vector<uint32_t> codes;    // per row, its text's position in `args`
};
// Codes `rows` texts: text(r) gives row r's (a view valid until the next
// call); ValueError for a text that cannot stand in a fact and for two that
// are one number to Prolog; each distinct text in fact form goes to `checks`.
TextCodes code_texts(size_t rows, const std::function<std::string_view(size_t)>& text,
                     std::string_view column, FormChecks& checks);

// ---------------------------------------------------------------- the target column

// The classes of a target column and the class position of every row.
struct Classes {
  std::vector<std::string> texts;  // str() of each class, in class order
  std::vector<uint32_t> rows;      // class position of each row
};

// ValueError for a target value at `row` that is NaN.
[[noreturn]] void nan_target(std::string_view column, size_t row);

// The classes of int64 or float64 values: the distinct values ascending
// (both zeros one class); ValueError for a NaN.
Classes numeric_classes(std::span<const double> values, std::string_view column);
Classes numeric_classes(std::span<const int64_t> values, std::string_view column);

// ValueError for a class whose text cannot stand in the MetaInformationFile.
void check_classes(const Classes& classes, std::string_view target);

// Where prepare_examples writes: the ExampleFile of each class, the
// distinct files (by path) and each row's file, and the target block.
struct ExampleFiles {
  std::vector<std::string> class_files;  // the file name of each class, in class order
  std::vector<std::string> paths;        // the distinct files to write
  std::vector<uint32_t> row_file;        // per row, its file's position in `paths`
  std::string block;                     // the target block of the MetaInformationFile
};
// The files of the classes given the class ExampleFile names `positive`
// and `negative`; `path` turns a name into the path the operating system
// takes. With one class the negative file is written (empty) too, so an
// earlier table's negatives are not read as this table's. ValueError when
// a file is the MetaInformationFile `meta`.
ExampleFiles example_files(const Classes& classes, std::string_view target,
                           std::string_view positive, std::string_view negative,
                           const std::string& meta,
                           const std::function<std::string(const std::string&)>& path);

}  // namespace marvok::tabular
