/*
 * Turns a host's table into Prolog facts, MetaInformationFile blocks and example-file assignments,
 * refusing names and values that cannot stand in a fact or that Prolog would read otherwise.
 * Column names pass ColumnPredicates and check_predicate, while values pass NumberForms (one per
 * column) and check_value. These queue their written forms in a shared FormChecks, each with a
 * callback that turns Prolog's Answer into a message. plan_numeric, grouped_lines, unencoded_lines
 * and code_texts decide and write each feature column. numeric_classes and example_files then
 * place every target row in a class and a file.
 */
#include "tabular/table.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "tabular/facts.h"
#include "tabular/numbers.h"

namespace marvok::tabular {
namespace {

// Most refusals in this file end here as ErrorKind::kValue; checked_count alone throws a
// TypeError.
[[noreturn]] void value_error(const std::string& message) {
  throw Error(ErrorKind::kValue, message);
}

// ValueError for a column whose groups would leave out its NaN.
[[noreturn]] void nan_in_groups(std::string_view column) {
  value_error("column '" + std::string(column) +
              "' holds NaN, which falls in no value group; fill or drop it first");
}

// These overloads let the templates test for NaN over both element types; for int64 the test is
// always false.
bool is_nan(double v) { return std::isnan(v); }
bool is_nan(int64_t) { return false; }

// The distinct values ascending, NumPy's unique: asked of NumPy itself
// when both zeros occur.
std::vector<double> distinct_of(std::span<const double> v, NumericHost& host) {
  // When both 0.0 and -0.0 occur, the zero that NumPy keeps depends on its sort, so the host is
  // asked; otherwise the values are sorted locally.
  return mixed_zeros(v) ? host.unique(v) : distinct_sorted(v);
}
std::vector<int64_t> distinct_of(std::span<const int64_t> v, NumericHost&) {
  return distinct_sorted(v);
}

// A value as a key under the interpreter's equality: both zeros alike.
template <class T>
T class_key(T v) {
  // -0.0 == 0 holds, so both zeros map to the key 0.0 and share one class position.
  return v == 0 ? T(0) : v;
}

template <class T>
Classes classes_of(std::span<const T> values, std::string_view column) {
  // Refuses at the first NaN row before any class is built.
  for (size_t r = 0; r < values.size(); ++r)
    if (is_nan(values[r])) nan_target(column, r);
  std::vector<T> classes;
  // Classes come from the first occurrence of each value, then ascending; for values 3,1,3,2 the
  // classes are 1,2,3.
  for (size_t i : first_occurrences(values)) classes.push_back(values[i]);
  std::sort(classes.begin(), classes.end());
  boost::unordered_flat_map<T, uint32_t> position;
  // emplace keeps the first position given to a key, so a later equal key never overwrites it.
  for (size_t p = 0; p < classes.size(); ++p) position.emplace(class_key(classes[p]), p);
  Classes out;
  for (T c : classes) {
    // The class text follows str(): float_text for float64, int_text for int64.
    if constexpr (std::is_same_v<T, double>)
      out.texts.push_back(float_text(c));
    else
      out.texts.push_back(int_text(c));
  }
  out.rows.reserve(values.size());
  // Each row gets its class's position; for 3,1,3,2 the rows are 2,0,2,1.
  for (T v : values) out.rows.push_back(position.at(class_key(v)));
  return out;
}

// How refused values written as `written` can be renamed: "a prefix (v_x,
// ...)" when that prefix makes each a name that passes, else a prefix with
// "_" in place of other signs.
std::string prefix_advice(const std::vector<std::string>& written) {
  std::string names;
  for (const std::string& w : written) {
    // Every refused form is tried with "v_"; if any prefixed form still fails proven_constant, the
    // advice falls back to the general wording.
    std::string prefixed = "v_" + w;
    if (!proven_constant(prefixed)) return "a prefix and \"_\" in place of other signs";
    names += (names.empty() ? "" : ", ") + prefixed;
  }
  return "a prefix (" + names + ")";
}

// " (hint)" of a refused text, or nothing.
std::string hint_of(std::string_view text) {
  std::string hint = form_hint(text);
  // An empty hint gives an empty string, so no empty parentheses appear.
  return hint.empty() ? hint : " (" + hint + ")";
}

// What Prolog's answer says of a refused predicate name `name` of `arity`,
// after "which".
std::string name_refusal(const Answer& a, std::string_view name, int arity) {
  // The predicate indicator, e.g. "age/2".
  std::string pi = std::string(name) + "/" + std::to_string(arity);
  switch (a.reading) {
    case Reading::kQualified:
      return "Prolog reads with a module qualifier";
    case Reading::kBuiltin:
      return "is the built-in predicate " + pi + " of SWI-Prolog";
    case Reading::kLibrary:
      return "is the library predicate " + pi + " of SWI-Prolog";
    case Reading::kUnchecked:
      return "could not be checked (" + a.message + ")";
    default:
      return "Prolog does not read back as that same predicate name" + hint_of(name);
  }
}

// How a refused predicate name can be mended: with `prefix` before it when
// that mends it, else by the form that Prolog always reads back.
std::string name_advice(const Answer& a, std::string_view name, std::string_view prefix) {
  // An unchecked answer gets no advice, so the callers end their message without a renaming
  // clause.
  if (a.reading == Reading::kUnchecked) return {};
  if (a.reading == Reading::kBuiltin || a.reading == Reading::kLibrary)
    return ", for example with a prefix (" + std::string(prefix) + std::string(name) + ")";
  if (a.reading == Reading::kQualified) return " without the \":\"";
  return " so that it is a lower-case letter followed by letters, digits and \"_\"";
}

}  // namespace

// ---------------------------------------------------------------- names and lines

void check_column_name(std::string_view name, const Shown& shown) {
  // unsafe_column_name gives the reason text, or null when the name passes.
  if (const char* why = unsafe_column_name(name))
    value_error("column name " + shown() + " holds " + why +
                ", which cannot stand in a fact or a line of the MetaInformationFile");
}

void check_line_text(std::string_view text, std::string_view what, const Shown& shown) {
  if (const char* why = unsafe_line_text(text))
    value_error(std::string(what) + " " + shown() + " holds " + why +
                ", which cannot stand in one line of a file");
}

std::string fact_predicate(std::string_view column_name) {
  return fact_form(predicate_of(column_name));
}

void ColumnPredicates::add(std::string_view column_name, const Shown& shown, FormChecks& checks) {
  // The name is checked before its predicate is queued, so an unsafe name is refused without a
  // Prolog check.
  check_column_name(column_name, shown);
  check_predicate(checks, column_name);
  // The first column to give a predicate keeps it; the same column again is accepted, and a
  // different column with the same predicate is refused.
  auto [at, added] = column_of_.try_emplace(fact_predicate(column_name), column_name);
  if (!added && at->second != column_name)
    value_error("columns '" + at->second + "' and '" + std::string(column_name) +
                "' both give the predicate name '" + at->first + "'");
}

void bad_value(std::string_view column, size_t row, std::string_view text, const char* why) {
  value_error("column '" + std::string(column) + "', row " + std::to_string(row) + ": the value " +
              text::repr(text) + " holds " + why + ", which cannot stand in a fact");
}

void missing_value(std::string_view column, size_t row, std::string_view shown) {
  value_error("column '" + std::string(column) + "', row " + std::to_string(row) +
              ": the value is missing (" + std::string(shown) +
              "), which no fact can hold; fill or drop such values first (fillna or dropna)");
}

void NumberForms::add(size_t row, std::string_view text, std::string_view written) {
  // Only forms that start with "-" or a digit can be numbers; number_key returns nothing for the
  // rest.
  if (written.empty() || !(written[0] == '-' || (written[0] >= '0' && written[0] <= '9'))) return;
  std::optional<std::string> key = number_key(written);
  if (!key) return;
  auto [at, added] =
      first_.try_emplace(std::move(*key), First{row, std::string(text), std::string(written)});
  // A repeat of the first written form is the same value, not a clash; only a second, different
  // form of one number key is refused.
  if (added || at->second.written == written) return;
  auto shown = [](const std::string& t, const std::string& w, size_t r) {
    std::string out = text::repr(t);
    if (w != t) out += " (written as " + w + ")";
    return out + " at row " + std::to_string(r);
  };
  const First& first = at->second;
  value_error("column '" + column_ + "': the values " +
              shown(first.text, first.written, first.row) + " and " +
              shown(std::string(text), std::string(written), row) +
              " are one number to Prolog, so a rule that names either would match both; write "
              "the column's numbers in one form (for example with pandas.to_numeric), or keep "
              "them apart with " +
              prefix_advice({first.written, std::string(written)}));
}

void check_value(FormChecks& checks, std::string_view column, size_t row, std::string_view text,
                 std::string_view written) {
  // A form already proven needs no check; otherwise the callback copies its strings so it can run
  // after the caller's views are gone.
  if (checks.proven(written)) return;
  checks.constant(written, [column = std::string(column), row, text = std::string(text),
                            written = std::string(written)](const Answer& a) {
    std::string out =
        "column '" + column + "', row " + std::to_string(row) + ": the value " + text::repr(text);
    if (written != text) out += " (written as " + written + ")";
    // When SWI-Prolog could not answer, the message states which values pass without it.
    if (a.reading == Reading::kUnchecked)
      return out + " could not be checked: " + a.message +
             "; only values that are a lower-case letter followed by letters, digits and \"_\", "
             "or plain numbers, pass without SWI-Prolog";
    out += " is no constant that Prolog reads back as written" + hint_of(written) +
           "; rename such values so that each is a lower-case letter followed by letters, digits "
           "and \"_\"";
    return out + ", for example with " + prefix_advice({written});
  });
}

void check_predicate(FormChecks& checks, std::string_view column) {
  std::string name = fact_predicate(column);
  // Arity 2, since each fact holds a row and a value (append_fact).
  checks.predicate(name, 2, [column = std::string(column), name](const Answer& a) {
    std::string out =
        "column '" + column + "' names its facts " + name + ", which " + name_refusal(a, name, 2);
    std::string advice = name_advice(a, name, "c_");
    return advice.empty() ? out : out + "; rename the column" + advice;
  });
}

void check_label(FormChecks& checks, std::string_view label) {
  // Labels are checked at arity 1, as they name the examples.
  checks.predicate(label, 1, [label = std::string(label)](const Answer& a) {
    std::string out = "example_label " + text::repr(label) + " names the examples " + label +
                      ", which " + name_refusal(a, label, 1);
    std::string advice = name_advice(a, label, "is_");
    return advice.empty() ? out : out + "; choose a label" + advice;
  });
}

// ---------------------------------------------------------------- group counts

int64_t checked_count(const Count& count, std::string_view column) {
  std::string where = "the group count of column '" + std::string(column) + "'";
  // refuse throws but is typed int64_t, so it can appear as a return value.
  auto refuse = [&]() -> int64_t {
    value_error(where + " must be a positive whole number, not " + count.shown());
  };
  switch (count.kind) {
    case Count::kNone:
      // A bool or a non-number is a TypeError, unlike the ValueErrors below.
      throw Error(ErrorKind::kType,
                  where + " must be a positive whole number, not '" + count.type_name + "'");
    case Count::kReal: {
      double d = count.real;
      // Whole floats from 1 to 9e18 pass; 9e18 lies below INT64_MAX, so the cast holds. NaN fails
      // every comparison. E.g. 3.0 gives 3, while 2.5 and 0.0 are refused.
      if (!(d >= 1 && d <= 9.0e18 && std::floor(d) == d)) return refuse();
      return static_cast<int64_t>(d);
    }
    case Count::kAbove:
      // No distinct count reaches INT64_MAX, so such a column stays unencoded.
      return INT64_MAX;
    case Count::kInt:
      return count.integer < 1 ? refuse() : count.integer;
    // A negative integer below int64 falls through to the refusal after the switch.
    case Count::kBelow:
      break;
  }
  return refuse();
}

// ---------------------------------------------------------------- numeric columns

template <class T>
NumericPlan<T> plan_numeric(std::span<const T> values, bool unencoded, const CountReader& count,
                            std::string_view column, NumericHost& host) {
  NumericPlan<T> plan;
  // With `unencoded` set, the count is never read, since reading it may run user code.
  if (!unencoded) {
    std::vector<T> distinct = distinct_of(values, host);
    // A column of exactly two distinct values is never grouped, and its count is not read.
    if (distinct.size() != 2) {
      int64_t n = checked_count(count(), column);
      // E.g. 5 distinct values with n = 3 gives 3 groups; with n = 6 the column stays unencoded.
      if (static_cast<int64_t>(distinct.size()) >= n) {
        // The last of the ascending distinct values is the one tested for NaN.
        if (!distinct.empty() && is_nan(distinct.back())) nan_in_groups(column);
        plan.encoded = true;
        plan.groups = cut_groups(distinct, static_cast<size_t>(n));
        return plan;
      }
    }
  }
  // Unencoded: the first row of each distinct value, and the host's set order built from those
  // rows.
  plan.firsts = first_occurrences(values);
  plan.set_order = host.set_order(values, plan.firsts);
  return plan;
}
// Explicit instantiations for the two element types the header declares.
template NumericPlan<double> plan_numeric(std::span<const double>, bool, const CountReader&,
                                          std::string_view, NumericHost&);
template NumericPlan<int64_t> plan_numeric(std::span<const int64_t>, bool, const CountReader&,
                                           std::string_view, NumericHost&);

void check_numbers(std::span<const double> values, const std::vector<size_t>& firsts,
                   std::string_view column, FormChecks& checks) {
  for (size_t r : firsts) {
    // float_text is the fact form of a float, so the text and the written form are the same.
    std::string t = float_text(values[r]);
    check_value(checks, column, r, t, t);
  }
}

// ---------------------------------------------------------------- columns of other values

ColumnLines unencoded_lines(ObjectColumn& values, std::string_view column, FormChecks& checks) {
  // copy_rows comes first, since the later calls read the host's copy.
  size_t n = values.copy_rows();
  ColumnLines out;
  out.block = unencoded_feature_line(column, values.make_set());
  std::string predicate = predicate_of(column);
  NumberForms numbers(column);
  for (size_t r = 0; r < n; ++r) {
    std::string v = values.text(r);
    // Missing values are caught before unsafe_value, so pandas' NA gets the fillna advice.
    if (values.missing(r)) missing_value(column, r, v);
    if (const char* why = unsafe_value(v)) bad_value(column, r, v, why);
    // The fact form goes through the number-clash check before the Prolog check.
    std::string written = fact_form(v);
    numbers.add(r, v, written);
    check_value(checks, column, r, v, written);
    std::string fact;
    append_fact(fact, predicate, r, v);
    out.facts.push_back(std::move(fact));
    out.args.push_back(std::move(v));
  }
  // Value lines follow the set's iteration order, after the header line that make_set sized.
  for (const std::string& v : values.set_texts()) out.block += value_line(v);
  return out;
}

ColumnLines grouped_lines(ObjectColumn& values, std::string_view column, bool unencoded,
                          const CountReader& count, FormChecks& checks) {
  // The column stays unencoded when the flag is set, when it has exactly two unique values, or
  // when it has fewer unique values than the count; the count is read only past the first two
  // tests.
  if (unencoded) return unencoded_lines(values, column, checks);
  size_t m = values.unique();
  if (m == 2) return unencoded_lines(values, column, checks);
  int64_t n = checked_count(count(), column);
  if (static_cast<int64_t>(m) < n) return unencoded_lines(values, column, checks);
  for (size_t i = 0; i < m; ++i)
    if (!values.equals_itself(i)) nan_in_groups(column);
  // Group k spans unique indices starts[k] to starts[k+1]-1, so starts needs n+1 entries.
  std::vector<size_t> starts = run_starts(m, static_cast<size_t>(n));
  ColumnLines out;
  out.block = encoded_feature_line(column, n);
  for (size_t k = 0; k < static_cast<size_t>(n); ++k)
    out.block +=
        group_line(k, values.unique_text(starts[k]), values.unique_text(starts[k + 1] - 1));
  size_t rows = values.copy_rows();
  std::string predicate = predicate_of(column);
  for (size_t r = 0; r < rows; ++r) {
    size_t k = 0;
    while (k < static_cast<size_t>(n) && !values.within(r, starts[k], starts[k + 1] - 1)) ++k;
    if (k == static_cast<size_t>(n))
      value_error("column '" + std::string(column) + "', row " + std::to_string(r) +
                  ": the value lies in no value group");
    // "g" with k is the GroupLabel form that group_label in render.cc reads back.
    std::string arg = "g" + std::to_string(k);
    std::string fact;
    append_fact(fact, predicate, r, arg);
    out.facts.push_back(std::move(fact));
    out.args.push_back(std::move(arg));
  }
  return out;
}

TextCodes code_texts(size_t rows, const std::function<std::string_view(size_t)>& text,
                     std::string_view column, FormChecks& checks) {
  TextCodes out;
  out.codes.resize(rows);
  // A deque never moves its elements on emplace_back, so the string_view keys stay valid; a vector
  // could reallocate under them.
  std::deque<std::string> distinct;  // each distinct text once; the index's keys view them
  boost::unordered_flat_map<std::string_view, uint32_t> index;
  std::vector<size_t> first_row;  // of each distinct text
  NumberForms numbers(column);
  interrupt::Ticker ticker(1 << 16);
  for (size_t r = 0; r < rows; ++r) {
    // The view lasts only until the next text() call, so a new text is copied into `distinct`
    // before it becomes a key.
    std::string_view t = text(r);
    auto at = index.find(t);
    if (at == index.end()) {
      // Each distinct text is judged once, on its first row.
      if (const char* why = unsafe_value(t)) bad_value(column, r, t, why);
      out.args.push_back(fact_form(t));
      numbers.add(r, t, out.args.back());
      distinct.emplace_back(t);
      first_row.push_back(r);
      // The key views the deque's copy, not `t`.
      at = index.emplace(distinct.back(), static_cast<uint32_t>(distinct.size() - 1)).first;
    }
    out.codes[r] = at->second;
    ticker.tick();
  }
  // The classes of the column's code points first, so that what they prove
  // is never held for verify().
  checks.learn(std::vector<std::string_view>(out.args.begin(), out.args.end()));
  // Checks are queued in order of first row; first_row[i] and args[i] line up with distinct[i].
  for (size_t i = 0; i < distinct.size(); ++i)
    check_value(checks, column, first_row[i], distinct[i], out.args[i]);
  return out;
}

// ---------------------------------------------------------------- the target column

void nan_target(std::string_view column, size_t row) {
  value_error("target column '" + std::string(column) + "' holds NaN at row " +
              std::to_string(row) + ", which is no class; fill or drop it first");
}

Classes numeric_classes(std::span<const double> values, std::string_view column) {
  return classes_of(values, column);
}
Classes numeric_classes(std::span<const int64_t> values, std::string_view column) {
  return classes_of(values, column);
}

void check_classes(const Classes& classes, std::string_view target) {
  // Every class text must fit in one line of the MetaInformationFile.
  for (const std::string& c : classes.texts)
    if (const char* why = unsafe_line_text(c))
      value_error("target column '" + std::string(target) + "': the class " + text::repr(c) +
                  " holds " + why + ", which cannot stand in one line of the MetaInformationFile");
}

ExampleFiles example_files(const Classes& classes, std::string_view target,
                           std::string_view positive, std::string_view negative,
                           const std::string& meta,
                           const std::function<std::string(const std::string&)>& path) {
  ExampleFiles out;
  // One file name for each class position, in class order.
  for (size_t p = 0; p < classes.texts.size(); ++p)
    out.class_files.push_back(class_file(p, positive, negative));
  std::vector<std::string> wanted = out.class_files;
  // With one class the negative file name is added, so that file is written empty.
  if (classes.texts.size() == 1) wanted.push_back(std::string(negative));
  std::vector<uint32_t> slot_of;  // wanted file -> position in paths
  for (const std::string& f : wanted) {
    std::string p = path(f);
    // Each path is compared with the MetaInformationFile's path through same_file.
    if (same_file(p, meta))
      value_error("the example file " + text::repr(f) + " and meta_information name the same file");
    size_t slot = 0;
    while (slot < out.paths.size() && !same_file(out.paths[slot], p)) ++slot;
    if (slot == out.paths.size()) out.paths.push_back(p);
    slot_of.push_back(static_cast<uint32_t>(slot));
  }
  out.row_file.resize(classes.rows.size());
  // slot_of starts with the class files in class order, so a row's class position indexes it
  // directly.
  for (size_t r = 0; r < out.row_file.size(); ++r) out.row_file[r] = slot_of[classes.rows[r]];
  out.block = target_block(target, classes.texts, out.class_files);
  return out;
}

}  // namespace marvok::tabular
