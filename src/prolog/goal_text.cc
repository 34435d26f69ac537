#include "prolog/goal_text.h"

namespace marvok::prolog {
namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return lower(c) || upper(c) || digit(c); }

// The end of the alphanumeric run of `text` from `p`.
size_t alnum_end(std::string_view text, size_t p) {
  while (p < text.size() && alnum(text[p])) ++p;
  return p;
}

// The end of the integer at `p` (an optional minus, then digits without a
// leading zero, at most 18), or npos.
size_t integer_end(std::string_view text, size_t p) {
  const size_t first = text[p] == '-' ? p + 1 : p;
  size_t q = first;
  while (q < text.size() && digit(text[q])) ++q;
  if (q == first || (text[first] == '0' && q - first > 1) || q - first > 18) {
    return std::string_view::npos;
  }
  return q;
}

// The end of the quoted atom at `p`: printable text without escapes, or npos.
size_t quoted_end(std::string_view text, size_t p) {
  size_t q = p + 1;
  while (q < text.size() && text[q] != '\'' && text[q] != '\\' && text[q] >= 0x20 &&
         text[q] < 0x7f) {
    ++q;
  }
  return q < text.size() && text[q] == '\'' ? q + 1 : std::string_view::npos;
}

// The end of the argument that starts at `p`, or npos.
size_t argument_end(std::string_view text, size_t p) {
  const char c = text[p];
  if (digit(c) || (c == '-' && p + 1 < text.size() && digit(text[p + 1]))) {
    return integer_end(text, p);
  }
  if (lower(c) || upper(c)) return alnum_end(text, p + 1);
  if (c == '\'') return quoted_end(text, p);
  return std::string_view::npos;
}

// The argument of the text `a` (as argument_end delimits it).
GoalArg argument(std::string_view a) {
  GoalArg arg;
  if (lower(a[0])) {
    arg.text = a;
  } else if (a[0] == '\'') {
    arg.text = a.substr(1, a.size() - 2);
  } else if (digit(a[0]) || a[0] == '-') {
    arg.kind = GoalArg::kInteger;
    for (char c : a.substr(a[0] == '-' ? 1 : 0)) arg.value = arg.value * 10 + (c - '0');
    if (a[0] == '-') arg.value = -arg.value;
  } else {
    arg.kind = a == "_" ? GoalArg::kAnonymous : GoalArg::kVariable;
    arg.text = a;
  }
  return arg;
}

// The lines of `text` trimmed of blanks, one at a time.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view* line) {
    if (at_ > text_.size() || (at_ == text_.size() && !text_.empty())) return false;
    size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) end = text_.size();
    *line = text_.substr(at_, end - at_);
    at_ = end + 1;
    while (!line->empty() && (line->front() == ' ' || line->front() == '\t'))
      line->remove_prefix(1);
    while (!line->empty() && (line->back() == ' ' || line->back() == '\t' || line->back() == '\r'))
      line->remove_suffix(1);
    return true;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// One line of facts_only: empty, a comment, or a flat fact.
bool fact_line(std::string_view line) {
  if (line.empty() || line.front() == '%') return true;
  if (!lower(line.front()) || line.back() != '.') return false;
  const size_t k = alnum_end(line, 1);
  const std::string_view name = line.substr(0, k);
  if (name == "term_expansion" || name == "goal_expansion") return false;
  if (line[k] == '.' && k + 1 == line.size()) return true;
  if (line[k] != '(' || line.size() < k + 3 || line[line.size() - 2] != ')') return false;
  for (size_t j = k + 1; j + 2 < line.size(); ++j) {
    const char c = line[j];
    if (!alnum(c) && c != ',' && c != ' ' && c != '-') return false;
  }
  return true;
}

}  // namespace

bool read_flat_goal(std::string_view text, FlatGoal* goal) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  const size_t n = text.size();
  if (n == 0 || !lower(text[0])) return false;
  const size_t end = alnum_end(text, 1);
  goal->name = text.substr(0, end);
  goal->arity = 0;
  if (end == n) return goal->name != "end_of_file";  // the reader's end of input
  if (text[end] != '(' || text.back() != ')') return false;
  for (size_t p = end + 1;;) {
    if (p >= n - 1 || goal->arity == kMaxGoalArgs) return false;
    const size_t q = argument_end(text, p);
    if (q == std::string_view::npos || q > n - 1) return false;
    goal->args[goal->arity++] = argument(text.substr(p, q - p));
    if (q == n - 1) return true;
    if (text[q] != ',') return false;
    p = q + 1;
  }
}

bool facts_only(std::string_view text) { return facts_kind(text) != Facts::kOther; }

Facts facts_kind(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  bool flat = true;
  FlatGoal goal;
  while (lines.next(&line)) {
    if (!fact_line(line)) return Facts::kOther;
    if (flat && !line.empty() && line.front() != '%') flat = read_flat_goal(line, &goal);
  }
  return flat ? Facts::kFlat : Facts::kFacts;
}

bool each_fact(std::string_view text, const std::function<bool(std::string_view)>& each) {
  Lines lines(text);
  std::string_view line;
  while (lines.next(&line)) {
    if (!line.empty() && line.front() != '%' && !each(line)) return false;
  }
  return true;
}

}  // namespace marvok::prolog
