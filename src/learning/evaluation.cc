/*
 * Builds the Prolog program text for a learned theory, screens the background, has the Prolog
 * bridge load both and ask every goal, then turns the answers into confusion counts and five
 * rounded metrics. ask_goals strips a byte-order mark and refuses a non-UTF-8 or module background
 * before Prolog is asked. It then maps the bridge's load status, a goal error and any unrestored
 * changes to Error kinds, in that order. report derives fp and fn from the goal totals and prints
 * tables unless quiet; metrics and exact_metrics compute the quotients through round3.
 */
#include "learning/evaluation.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/text.h"
#include "prolog/bridge.h"

namespace marvok::learning {
namespace {

// What an evaluation whose changes outside its program could not all be
// set back raises, followed by the parts that were not.
constexpr const char* kUnrestored =
    "Prolog could not set back what the evaluation changed outside its program";

// Throws an error of `kind`: `what`, then Prolog's messages.
[[noreturn]] void prolog_failure(ErrorKind kind, const std::string& what,
                                 const std::string& message) {
  // When Prolog gave no message the error is `what` alone, with no trailing colon.
  throw Error(kind, what + (message.empty() ? "" : ":\n" + message));
}

// num / den rounded to three decimals; nullopt when den is zero.
std::optional<double> quotient(long long num, long long den) {
  if (den == 0) return std::nullopt;
  // For example, num 2 and den 3 give 0.666…, which round3 turns into 0.667.
  return round3(static_cast<double>(num) / static_cast<double>(den));
}

// True when `line` begins with `prefix`, then decimal digits and ":".
bool names_a_line(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return false;
  size_t i = prefix.size(), start = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // At least one digit and then a colon are needed: "theory:12: x" names a line, but "theory:: x"
  // and "theory:12" do not.
  return i > start && i < line.size() && line[i] == ':';
}

// The offset in `text` of the first byte after the layout and comments
// that start at `i`.
size_t after_layout(std::string_view text, size_t i) {
  for (;;) {
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (text.substr(i, 1) == "%") {
      // A % comment runs to its newline, which the next pass skips as layout; with no newline the
      // rest of the text is comment.
      i = text.find('\n', i);
    } else if (text.substr(i, 2) == "/*") {
      i = text.find("*/", i + 2);
      // An unterminated block comment leaves npos, which the check below turns into the end of the
      // text.
      if (i != std::string_view::npos) i += 2;
    } else {
      return i;
    }
    if (i == std::string_view::npos) return text.size();
  }
}

// The offset of the module/2,3 directive that is the first term of `text`,
// or npos when it has none.
size_t module_header(std::string_view text) {
  const size_t at = after_layout(text, 0);
  if (text.substr(at, 2) != ":-") return std::string_view::npos;
  return text.substr(after_layout(text, at + 2), 7) == "module(" ? at : std::string_view::npos;
}

}  // namespace

std::string background_refusal(std::string_view background, const std::string& background_name) {
  const size_t bad = text::first_non_utf8(background);
  if (bad != std::string_view::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(background[bad]));
    return background_name + ":" + std::to_string(text::line_number(background, bad)) + ": byte " +
           byte + " is not UTF-8: a background is read as UTF-8 text; save the file as UTF-8";
  }
  const size_t header = module_header(background);
  // An empty string means nothing is refused, and callers test for it.
  if (header == std::string_view::npos) return {};
  return background_name + ":" + std::to_string(text::line_number(background, header)) +
         ": the background is a module file (:- module(...)): an evaluation loads theory and "
         "background into a module of its own; delete this directive, or put the module in a "
         "file of its own and load it from the background with :- use_module(File).";
}

std::string first_load_errors(const std::string& message, const std::string& background_name,
                              size_t shown) {
  const std::string background = background_name + ":";
  std::string out;
  size_t messages = 0;
  size_t start = 0;
  // Using <= also processes the segment after the last newline, which is empty when the message
  // ends with one; start then passes size() and the loop ends.
  while (start <= message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    std::string_view line(message.data() + start, end - start);
    // The first line always opens a message, even if it names no line. Other lines only continue
    // the current message. With shown 10 and 12 messages, all lines of the first 10 are kept,
    // followed by "and 2 more".
    if (start == 0 || names_a_line(line, background) || names_a_line(line, "theory:")) ++messages;
    if (messages <= shown) {
      if (start > 0) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  if (messages > shown) out += "\nand " + std::to_string(messages - shown) + " more";
  return out;
}

std::string background_words(const std::string& background_name) {
  std::string out = "the background file '" + background_name + "'";
  std::filesystem::path path(background_name);
  if (!background_name.empty() && path.is_relative()) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // When absolute() fails, the words keep only the quoted name; lexically_normal drops "." and
    // ".." steps.
    if (!ec) out += " (" + absolute.lexically_normal().string() + ")";
  }
  return out;
}

std::string theory_program(const std::vector<std::string_view>& clauses) {
  // discontiguous is a prefix operator: bracketed, the header also reads
  // under the flag iso, which a program may have set.
  std::string out = "\n:- style_check(-singleton).\n:- style_check(-(discontiguous)).\n";
  for (std::string_view clause : clauses) {
    // The empty check comes first because clause.back() below needs at least one byte.
    if (clause.empty()) throw Error(ErrorKind::kIndex, "string index out of range");
    // For example, "p(X):-q(X)&r(X)" is written as "p(X):-q(X),r(X).".
    for (char c : clause) out += c == '&' ? ',' : c;
    if (clause.back() != '.') out += '.';  // a final "&" became "," and needs one too
    out += '\n';
  }
  return out;
}

Counts ask_goals(std::string theory, std::string background, std::string background_name,
                 std::vector<std::string> pos, std::vector<std::string> neg) {
  // The mark is removed before screening so that module_header sees ":-" at the very start; it is
  // three UTF-8 bytes that after_layout would not skip.
  if (background.starts_with(text::kByteOrderMark))
    background.erase(0, text::kByteOrderMark.size());
  const std::string refusal = background_refusal(background, background_name);
  if (!refusal.empty())
    prolog_failure(ErrorKind::kProlog, "Prolog could not load the theory and background", refusal);
  const size_t npos = pos.size();
  // Positives come first and negatives after them in one list, so an answer's index below npos
  // marks a positive goal.
  std::vector<std::string> goals = std::move(pos);
  goals.reserve(npos + neg.size());
  for (std::string& goal : neg) goals.push_back(std::move(goal));
  prolog::Answers answers =
      prolog::evaluate({std::move(theory), std::move(background), background_name},
                       std::move(goals), kGoalInferenceLimit);
  // What could not be set back goes with any error the evaluation raises.
  const std::string unrestored = answers.unrestored.empty()
                                     ? ""
                                     : "\n" + std::string(kUnrestored) + ":\n" + answers.unrestored;
  // The bridge's load status is checked first; any unrestored text is appended only to a plain
  // load error.
  if (!answers.load.ok()) {
    if (answers.load.code == prolog::Code::kDamaged)
      throw Error(ErrorKind::kImport, answers.load.message);
    if (answers.load.code == prolog::Code::kUnavailable)
      prolog_failure(ErrorKind::kRuntime, "Prolog is not available", answers.load.message);
    prolog_failure(ErrorKind::kProlog, "Prolog could not load the theory and background",
                   first_load_errors(answers.load.message, background_name) + unrestored);
  }
  if (answers.raised)
    prolog_failure(
        ErrorKind::kProlog,
        "Prolog raised an error for a goal, with " + background_words(background_name) + " loaded",
        answers.error + unrestored);
  // Even when every goal was answered, changes that could not be set back still raise.
  if (!answers.unrestored.empty())
    prolog_failure(ErrorKind::kProlog, kUnrestored, answers.unrestored);
  Counts counts;
  for (size_t i = 0; i < answers.truths.size(); ++i) {
    const bool positive = i < npos;
    // A positive goal that is not proved adds nothing here, and neither does a negative goal that
    // is proved: report derives fn and fp from the totals. kLimit is counted, then treated like a
    // false answer.
    switch (answers.truths[i]) {
      case prolog::Truth::kTrue:
        if (positive) ++counts.tp;
        break;
      case prolog::Truth::kLimit:
        ++counts.limited;
        [[fallthrough]];
      case prolog::Truth::kFalse:
      case prolog::Truth::kError:
        if (!positive) ++counts.tn;
        break;
    }
  }
  return counts;
}

prolog::Preload load_ahead(std::string path) {
  // The mark is passed so that the preloaded bytes match what ask_goals loads after stripping it.
  return prolog::preload(std::move(path), text::kByteOrderMark);
}

double round3(double x) {
  char buf[512];
  // The buffer holds any double printed with three decimals: 1e308 has 309 integer digits plus
  // ".000".
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return std::strtod(buf, nullptr);
}

Metrics metrics(long long tp, long long tn, long long fp, long long fn) {
  Metrics m;
  // With tp 3, tn 4, fp 1 and fn 2, the five values are 0.7, 0.75, 0.6, 0.8 and 0.667 (6/9).
  m.values[0] = quotient(tp + tn, tp + tn + fp + fn);
  m.values[1] = quotient(tp, tp + fp);
  m.values[2] = quotient(tp, tp + fn);
  m.values[3] = quotient(tn, tn + fp);
  m.values[4] = quotient(2 * tp, 2 * tp + fp + fn);
  return m;
}

std::optional<Metrics> exact_metrics(const std::array<std::optional<int64_t>, 4>& counts) {
  // Below 2^50 in magnitude, even 2*tp+fp+fn stays under 2^52, so every sum and conversion to
  // double is exact.
  constexpr int64_t kExact = int64_t{1} << 50;
  for (const auto& c : counts)
    if (!c || *c <= -kExact || *c >= kExact) return std::nullopt;
  return metrics(*counts[0], *counts[1], *counts[2], *counts[3]);
}

Metrics report(const Counts& counts, long npos, long nneg, Banner banner, Report& out) {
  // For example, npos 5 and tp 3 give fn 2; nneg 6 and tn 4 give fp 2.
  const long tp = counts.tp, tn = counts.tn, fp = nneg - tn, fn = npos - tp;
  if (counts.limited > 0)
    out.warn("Marvok: " + std::to_string(counts.limited) + " goal(s) reached the bound of " +
             std::to_string(kGoalInferenceLimit) + " inferences and count as not proved\n");
  // quiet() is asked only once, and both tables follow that one answer.
  const bool quiet = out.quiet();
  if (!quiet) {
    out.print(banner == Banner::kTraining ? "+----------+ Training +----------+"
                                          : "+----------+ Testing +----------+");
    out.table({{"n = " + std::to_string(npos + nneg), "Positive(Actual)", "Negative(Actual)"},
               {"Positive(Predicted)", tp, fp},
               {"Negative(Predicted)", fn, tn}});
  }
  const Metrics m = metrics(tp, tn, fp, fn);
  if (!quiet) {
    static const char* const kNames[] = {"Accuracy", "Precision", "Sensitivity", "Specificity",
                                         "F1 Score"};
    Rows rows = {{"Metric", "#"}};
    // The names follow the order of Metrics::values as filled in by metrics().
    for (int i = 0; i < 5; ++i) rows.push_back({kNames[i], m.values[i]});
    out.table(rows);
  }
  return m;
}

}  // namespace marvok::learning
