// Evaluation of a theory with the embedded Prolog engine: the program
// text, the confusion counts and the five metrics.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "prolog/bridge.h"

namespace marvok::learning {

// Inference bound of one goal: ample for any reasonable proof, and small
// enough to stop a cyclic recursion before Prolog's default stack limit.
constexpr long kGoalInferenceLimit = 1000000;

// The program written for a theory: an empty line, the two style_check
// directives, then one line per clause with every "&" turned into "," and
// a "." added unless the clause already ends with one. An empty clause
// raises IndexError.
std::string theory_program(const std::vector<std::string_view>& clauses);

struct Counts {
  long tp = 0;       // positives proved
  long tn = 0;       // negatives not proved
  long limited = 0;  // goals stopped by the inference bound (not proved)
};

// How many of Prolog's load messages an error shows.
constexpr size_t kShownLoadErrors = 10;

// Prolog's load messages `message` with only the first `shown` of them, then
// a line "and N more" for the others. A message begins at a line that names
// a line of the background ("NAME:LINE:", NAME being `background_name`) or
// of the theory ("theory:LINE:"); the lines after it, up to the next such
// line, belong to it.
std::string first_load_errors(const std::string& message, const std::string& background_name,
                              size_t shown = kShownLoadErrors);

// "the background file 'NAME'", with the absolute path it names from the
// current directory when NAME is a relative path.
std::string background_words(const std::string& background_name);

// Why the background `background` (its bytes, without a byte-order mark at
// their start) cannot be loaded as it is, in the form of a load message
// naming its line ("NAME:LINE: ...", NAME being `background_name`): bytes
// that are not UTF-8, or a module file (its first term a module/2,3
// directive, which an evaluation's own module cannot take); empty when
// neither holds.
std::string background_refusal(std::string_view background, const std::string& background_name);

// Evaluates a theory against a background: the program made of `theory` (the
// text theory_program() gives) followed by the bytes of `background`
// (without a UTF-8 byte-order mark at its start) is loaded, then every
// positive goal and every negative goal is asked once, in order, under
// kGoalInferenceLimit inferences each; a goal stopped by the bound counts as
// not proved. Each call sees exactly its own theory and background, as in a
// fresh process; an unchanged background is kept loaded from one call to the
// next when that cannot change a result. Messages name background lines by
// `background_name`. Load errors throw Error(kProlog) with Prolog's messages
// (first_load_errors), goal errors with Prolog's message and the background
// file (background_words); a background that background_refusal() refuses
// throws Error(kProlog) with its message, before Prolog is asked anything;
// an unusable engine throws Error(kRuntime). All
// Prolog work runs on the bridge's own thread while this one waits, calling
// interrupt::poll(): when that throws, the work is aborted and the exception
// thrown on.
Counts ask_goals(std::string theory, std::string background, std::string background_name,
                 std::vector<std::string> pos, std::vector<std::string> neg);

// Starts loading the background file at `path` (absolute) on Prolog's side,
// as ask_goals() will load it (without a UTF-8 byte-order mark at its
// start), and returns at once: see prolog::preload(). The handle stops the
// load when it goes before the load has ended.
prolog::Preload load_ahead(std::string path);

// round(x, 3) of the interpreter: the double nearest to the decimal with
// three digits that is nearest to x's exact value, ties to even.
double round3(double x);

// Accuracy, precision, sensitivity, specificity and F1 score, each rounded
// to three decimals, or nullopt where its denominator is zero. For counts
// that are not small integers the binding computes the same quotients with
// the interpreter's arithmetic (metrics_generic in src/module/learning_ops.cc):
// change both together.
struct Metrics {
  std::optional<double> values[5];
};
Metrics metrics(long long tp, long long tn, long long fp, long long fn);

// The metrics of the counts (tp, tn, fp, fn) that the host read as exact
// integers (none for a value of another type): computed here when all four
// are within ±2**50, where doubles are exact; else none, and the host
// computes the same quotients with its own arithmetic.
std::optional<Metrics> exact_metrics(const std::array<std::optional<int64_t>, 4>& counts);

// Which banner an evaluation prints: "Training" or "Testing".
enum class Banner { kTraining, kTesting };

// A cell of a printed table: a text, a count, or a metric (None when
// undefined).
using Cell = std::variant<std::string, long, std::optional<double>>;
using Rows = std::vector<std::vector<Cell>>;

// Where an evaluation reports: the host's output.
class Report {
 public:
  virtual ~Report() = default;
  // Whether the run is quiet (its `verbose` switch), asked when needed.
  virtual bool quiet() = 0;
  // Prints one line.
  virtual void print(std::string_view line) = 0;
  // Prints a table of rows, the first row its header.
  virtual void table(const Rows& rows) = 0;
  // Writes a notice to the error stream.
  virtual void warn(std::string_view notice) = 0;
};

// The metrics of an evaluation whose goals were answered with `counts`
// (`npos` positive and `nneg` negative goals): a notice of the goals
// stopped by the inference bound, then, unless quiet, the banner, the
// ConfusionMatrixTable and the MetricTable.
Metrics report(const Counts& counts, long npos, long nneg, Banner banner, Report& out);

}  // namespace marvok::learning
