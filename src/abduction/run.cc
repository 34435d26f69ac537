/*
 * Abduces facts from examples. The constructor splits the abducible literals off each rule, reads
 * every head and condition once and gives each condition predicate a bucket slot shared by all
 * rules. For each example, apply matches a rule's head against the example and its head template
 * and fills the buckets from the bottom clause at most once. accept then gathers the body matches
 * that agree with the template bindings, and join keeps the shared-argument bindings on which
 * paired conditions agree. The abducible literal is grounded from the head and joined bindings
 * into facts_, and add_all reads examples in batches, abducing each through `released`.
 */
#include "abduction/run.h"

#include <algorithm>

#include "abduction/agreement.h"
#include "base/interrupt.h"
#include "hypothesis/literal_table.h"
#include "hypothesis/text_key.h"
#include "logic/rule.h"

namespace marvok::abduction {
namespace {

// A match restricted to the arguments a pair of conditions shares: the
// (argument, value) entries in the order of the shared arguments, and a
// key that is equal exactly when the entries are.
struct Restricted {
  std::string key;
  std::vector<std::pair<std::string_view, std::string_view>> entries;
};

// The entries of `match` for the arguments of `common`, in their order.
Restricted restrict(const logic::Substitution& match, const std::vector<std::string>& common) {
  Restricted out;
  for (const std::string& a : common) {
    for (const auto& [key, value] : match) {
      if (logic::text_of(key) != a) continue;
      const std::string& v = logic::text_of(value);
      out.entries.emplace_back(a, v);
      hypothesis::append_counted(out.key, a);
      hypothesis::append_counted(out.key, v);
    }
  }
  return out;
}

// The arguments of `q` that also stand in `p`, each once, in code-point order.
std::vector<std::string> shared_arguments(const logic::ArgList& p, const logic::ArgList& q) {
  std::vector<std::string> out;
  for (const logic::Arg& b : q) {
    if (!logic::is_text(b)) continue;
    const std::string& t = logic::text_of(b);
    // Each shared argument is listed once, even when it stands in `q` several times.
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    for (const logic::Arg& a : p)
      if (logic::is_text(a) && logic::text_of(a) == t) {
        out.push_back(t);
        break;
      }
  }
  // Sorting fixes the order of the restricted entries, and so of the bindings handed to grounding.
  std::sort(out.begin(), out.end());
  return out;
}

// The join of the accepted matches of a rule's conditions: each pair of
// conditions that shares arguments keeps the bindings of those arguments
// on which some match of each agrees.
template <class Pairs>
std::vector<Restricted> join(const Pairs& pairs,
                             const std::vector<std::vector<logic::Substitution>>& accepted) {
  std::vector<Restricted> joined;
  for (const auto& pair : pairs) {
    // A pair with no shared argument constrains nothing and adds no bindings.
    if (pair.common.empty()) continue;
    TextMap<bool> first;
    for (const logic::Substitution& m : accepted[pair.p])
      first.try_emplace(restrict(m, pair.common).key, true);
    std::vector<Restricted> second;
    for (const logic::Substitution& m : accepted[pair.q]) {
      Restricted r = restrict(m, pair.common);
      // A match of `q` is kept when some match of `p` restricts to the same entries.
      if (first.contains(r.key)) second.push_back(std::move(r));
    }
    // A pair without any agreeing restriction is skipped, not treated as failure, and the
    // restrictions already joined stay.
    if (second.empty()) continue;
    TextMap<bool> kept;
    for (const Restricted& r : second) kept.try_emplace(r.key, true);
    std::vector<Restricted> next;
    for (Restricted& r : joined)
      if (kept.contains(r.key)) next.push_back(std::move(r));
    for (Restricted& r : second) next.push_back(std::move(r));
    joined.swap(next);
  }
  return joined;
}

// True when an argument is a double-bracket list.
bool has_sublist(const logic::ArgList& args) {
  for (const logic::Arg& a : args)
    if (!logic::is_text(a)) return true;
  return false;
}

}  // namespace

AbductionRun::Read AbductionRun::read(std::string_view text) {
  Read r;
  r.text = logic::without_blanks(text);
  logic::ParsedLiteral p = logic::parse_literal(r.text);
  r.predicate = std::move(p.predicate);
  try {
    // A reading error is kept rather than thrown, and check() raises it when the literal is first
    // used, so a literal that is never used never fails.
    r.args = logic::literal_args(p.body[0], p.body_marks, logic::Markers::kOutOfBand);
  } catch (const Error& e) {
    r.error.emplace(e.kind(), e.what());
  }
  return r;
}

std::optional<logic::Substitution> AbductionRun::match(const Read& a, const Read& b) {
  // Both reading errors are raised before the predicates are compared, even for literals that
  // could not match.
  a.check();
  b.check();
  if (a.predicate != b.predicate) return std::nullopt;
  return logic::match_args(a.args, b.args, a.text, b.text);
}

AbductionRun::AbductionRun(const std::vector<std::string_view>& rules, const Abducible& abducible) {
  AbducibleSplit split = split_abducibles(rules, abducible);
  rule_count_ = split.rules.size();
  for (size_t k = 0; k < split.rules.size(); ++k) {
    // A rule without an abducible literal is dropped here but still counted in rule_count_.
    if (split.own[k] == kNoLiteral) continue;
    Rule rule;
    rule.abducible_text = split.removed[split.own[k]];
    logic::RuleParts parts = logic::split_rule(split.rules[k]);
    rule.head = read(parts.head);
    for (std::string_view literal : logic::body_literals(parts.body)) {
      Condition c;
      c.read = read(literal);
      // A new slot's number is the map's size before insertion; a predicate shared by several
      // conditions or rules keeps its first slot.
      c.slot =
          slots_.try_emplace(c.read.predicate, static_cast<uint32_t>(slots_.size())).first->second;
      // Such a condition can raise while matching, so accept must not stop early for this rule.
      if (c.read.error || has_sublist(c.read.args)) rule.scan_all = true;
      rule.conditions.push_back(std::move(c));
    }
    for (size_t p = 0; p < rule.conditions.size(); ++p)
      for (size_t q = p + 1; q < rule.conditions.size(); ++q)
        rule.pairs.push_back(
            {p, q, shared_arguments(rule.conditions[p].read.args, rule.conditions[q].read.args)});
    rules_.push_back(std::move(rule));
  }
}

void AbductionRun::add_example(std::string_view example, std::string_view head_template,
                               const BottomClause& clause) {
  if (rules_.empty()) return;
  Read ex = read(example);
  Read tmpl = read(head_template);
  // Buckets are filled lazily by the first rule whose head matches this example, so an unmatched
  // example never reads its clause.
  filled_ = false;
  for (Rule& rule : rules_) apply(rule, ex, tmpl, clause);
}

void AbductionRun::add_examples(const std::vector<std::string_view>& examples,
                                const std::vector<BottomClause>& clauses,
                                const logic::Constants& constants) {
  interrupt::Ticker ticker(64);
  for (size_t i = 0; i < examples.size(); ++i) {
    ticker.tick();
    add_example(examples[i], logic::head_template(examples[i], constants), clauses[i]);
  }
}

void AbductionRun::add_all(ExampleReader& reader, size_t n, const logic::Constants& constants,
                           const parallel::Released& released) {
  constexpr size_t kBatch = 512;  // examples read per release of the host's lock
  const bool full = rules() > 0;  // without rules only the lookups can raise
  std::vector<std::string_view> examples;
  std::vector<BottomClause> clauses;
  bool failed = false;
  // The loop ends after a batch whose read failed.
  for (size_t start = 0; start < n && !failed; start += kBatch) {
    reader.begin_batch();
    examples.clear();
    clauses.clear();
    for (size_t i = start; i < std::min(n, start + kBatch); ++i) {
      std::string_view example;
      BottomClause clause;
      failed = !reader.read(i, full, example, clause);
      if (failed) break;
      if (!full) continue;
      examples.push_back(example);
      clauses.push_back(std::move(clause));
    }
    // Runs even for a failed batch, so the examples read before the failure are abduced before the
    // kept error is raised.
    released([&] { add_examples(examples, clauses, constants); });
  }
  if (failed) reader.raise_kept();
}

void AbductionRun::fill_buckets(const BottomClause& clause) {
  // The clause's reading error surfaces only when some rule's head matches the example.
  if (clause.error) throw Error(clause.error->first, clause.error->second);
  buckets_.resize(slots_.size());
  for (auto& b : buckets_) b.clear();
  clause_.clear();
  clause_can_raise_ = false;
  std::string scratch;
  for (std::string_view text : clause.literals) {
    std::string_view t = text;
    // Blanks are removed, into a reused scratch string, only when the text holds a space.
    if (t.find(' ') != std::string_view::npos) {
      scratch = logic::without_blanks(t);
      t = scratch;
    }
    auto it = slots_.find(hypothesis::literal_predicate(t));
    // Literals whose predicate no condition uses are not kept.
    if (it == slots_.end()) continue;
    // Buckets hold indexes into clause_, in clause order.
    buckets_[it->second].push_back(static_cast<uint32_t>(clause_.size()));
    clause_.push_back({it->second, read(t)});
    if (clause_.back().read.error) clause_can_raise_ = true;
  }
  filled_ = true;
}

void AbductionRun::apply(Rule& rule, const Read& example, const Read& head_template,
                         const BottomClause& clause) {
  // Both matches run first, so a reading error in either is raised even when the rule yields
  // nothing; only a failed or empty match against the example ends the rule here.
  std::optional<logic::Substitution> c = match(rule.head, head_template);
  std::optional<logic::Substitution> dic = match(rule.head, example);
  if (!dic || dic->empty()) return;
  if (!filled_) fill_buckets(clause);
  std::vector<std::vector<logic::Substitution>> accepted;
  if (!accept(rule, c, example, head_template, accepted)) return;
  std::vector<Restricted> joined = join(rule.pairs, accepted);
  // Without a pair of conditions sharing an argument, joined is empty, so a rule with fewer than
  // two conditions grounds nothing.
  if (joined.empty()) return;

  // Grounding: the head's bindings against the example, then the joined ones.
  if (!rule.abducible) rule.abducible = ground_template(rule.abducible_text);
  Bindings bindings;
  // Head bindings come first, then the joined entries; ground_counted uses every value of a key in
  // order, so a key bound in both places gets values from both.
  for (const auto& [key, value] : *dic)
    bindings.emplace_back(logic::text_of(key), logic::text_of(value));
  for (const Restricted& r : joined)
    bindings.insert(bindings.end(), r.entries.begin(), r.entries.end());
  ground_counted(*rule.abducible, bindings, facts_);
}

bool AbductionRun::accept(const Rule& rule, const std::optional<logic::Substitution>& c,
                          const Read& example, const Read& head_template,
                          std::vector<std::vector<logic::Substitution>>& accepted) const {
  // When any literal may raise or the template did not match, every condition is scanned, so a
  // later condition's error or the mismatch error is not skipped by an early return.
  const bool scan_all = rule.scan_all || clause_can_raise_ || !c;
  accepted.assign(rule.conditions.size(), {});
  bool complete = true;
  for (size_t j = 0; j < rule.conditions.size(); ++j) {
    const Condition& cond = rule.conditions[j];
    const std::vector<uint32_t>& bucket = buckets_[cond.slot];
    // A condition's own reading error is raised only when some clause literal shares its
    // predicate.
    if (!bucket.empty()) cond.read.check();
    for (uint32_t i : bucket) {
      const Read& literal = clause_[i].read;
      literal.check();
      std::optional<logic::Substitution> u =
          logic::match_args(cond.read.args, literal.args, cond.read.text, literal.text);
      if (!u || u->empty()) continue;
      // A non-empty body match when the head does not match its template is an error, not a skip.
      if (!c)
        throw Error(ErrorKind::kAttribute,
                    "the head " + rule.head.text + " does not match the head template " +
                        head_template.text + " of " + example.text +
                        ", so no body match can be compared with its bindings");
      if (agree(*c, *u)) accepted[j].push_back(std::move(*u));
    }
    if (accepted[j].empty()) {
      complete = false;
      // When nothing can raise, the first condition with no accepted match ends the rule at once.
      if (!scan_all) return false;
    }
  }
  return complete;
}

int64_t predictive_value(int64_t n, int64_t count) {
  if (count <= 0) throw Error(ErrorKind::kValue, "a fact counts at least one derivation");
  // The product is taken in 128 bits so n × (count − 1) cannot overflow; n = 10, count = 3 gives
  // 20 / 3, truncated to 6.
  const unsigned __int128 product = static_cast<unsigned __int128>(n) * (count - 1);
  constexpr unsigned __int128 kExact = static_cast<unsigned __int128>(1) << 53;
  // Operands below 2^53 are exact doubles, and one IEEE division rounds
  // correctly, as the host's true division does.
  if (product < kExact && static_cast<unsigned __int128>(count) < kExact)
    return static_cast<int64_t>(static_cast<double>(product) / static_cast<double>(count));
  // At 2^53 or more the division is done in long double instead.
  return static_cast<int64_t>(static_cast<long double>(product) / static_cast<long double>(count));
}

std::string facts_file_text(const std::vector<std::pair<std::string, int64_t>>& facts) {
  std::string out = "fact \t coverage \n";
  std::vector<size_t> order(facts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Facts are ordered by std::string comparison, byte by byte, through an index vector that leaves
  // `facts` unchanged.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return facts[a].first < facts[b].first; });
  for (size_t i : order) {
    out += facts[i].first;
    out += '\t';
    out += std::to_string(facts[i].second);
    out += '\n';
  }
  return out;
}

}  // namespace marvok::abduction
