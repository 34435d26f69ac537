#include "learning/evaluation.h"

#include <cstdio>
#include <cstdlib>

#include "base/error.h"
#include "learning/prolog.h"

namespace marvok::learning {
namespace {

constexpr const char* kSourceId = "marvok_evaluation_program";

[[noreturn]] void prolog_failure(const std::string& what, const std::string& message) {
  throw Error(ErrorKind::kRuntime, what + (message.empty() ? "" : ":\n" + message));
}

void ask(const std::vector<std::string>& goals, bool positive, Counts& counts) {
  for (const prolog::Outcome& o : prolog::query_each(goals, kGoalInferenceLimit)) {
    switch (o.truth) {
      case prolog::Truth::kTrue:
        if (positive) ++counts.tp;
        break;
      case prolog::Truth::kFalse:
        if (!positive) ++counts.tn;
        break;
      case prolog::Truth::kLimit:
        ++counts.limited;
        if (!positive) ++counts.tn;
        break;
      case prolog::Truth::kError:
        prolog_failure("Prolog raised an error for a goal", o.message);
    }
  }
}

std::optional<double> quotient(long long num, long long den) {
  if (den == 0) return std::nullopt;
  return round3(static_cast<double>(num) / static_cast<double>(den));
}

}  // namespace

std::string theory_program(const std::vector<std::string_view>& clauses) {
  std::string out = "\n:- style_check(-singleton).\n:-style_check(-discontiguous).\n";
  for (std::string_view clause : clauses) {
    if (clause.empty()) throw Error(ErrorKind::kIndex, "string index out of range");
    for (char c : clause) out += c == '&' ? ',' : c;
    if (clause.back() != '.') out += '.';  // a final "&" became "," and needs one too
    out += '\n';
  }
  return out;
}

Counts ask_goals(const std::string& program, const std::vector<std::string>& pos,
                 const std::vector<std::string>& neg) {
  prolog::Status st = prolog::consult_text(kSourceId, program);
  if (!st.ok()) prolog_failure("Prolog could not load the theory and background", st.message);
  Counts counts;
  ask(pos, true, counts);
  ask(neg, false, counts);
  return counts;
}

double round3(double x) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return std::strtod(buf, nullptr);
}

Metrics metrics(long long tp, long long tn, long long fp, long long fn) {
  Metrics m;
  m.values[0] = quotient(tp + tn, tp + tn + fp + fn);
  m.values[1] = quotient(tp, tp + fp);
  m.values[2] = quotient(tp, tp + fn);
  m.values[3] = quotient(tn, tn + fp);
  m.values[4] = quotient(2 * tp, 2 * tp + fp + fn);
  return m;
}

}  // namespace marvok::learning
