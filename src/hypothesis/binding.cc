#include "hypothesis/binding.h"

#include <algorithm>

#include "base/error.h"
#include "logic/rule.h"

namespace marvok::hypothesis {
namespace {

constexpr uint32_t kUnknown = kNoId - 1;

[[noreturn]] void double_bracket(std::string_view literal) {
  logic::throw_double_bracket(ErrorKind::kValue, "binding", literal);
}

}  // namespace

Binder::Binder(std::string_view head, const std::vector<std::string_view>& theory,
               const logic::Constants& constants, BindOptions options)
    : table_(constants), options_(std::move(options)) {
  if (options_.rule_noise_check && !options_.chain_order)
    throw Error(ErrorKind::kRuntime, "binding with the noise check needs the chain ordering");
  head_ = table_.add(head);
  candidates_.reserve(theory.size());
  for (std::string_view rule : theory) {
    Candidate c;
    for (std::string_view lit : logic::body_literals(logic::split_rule(rule).body))
      c.predicates.push_back(table_.predicates().intern(literal_predicate(lit)));
    std::vector<std::pair<uint32_t, std::vector<size_t>>> groups;
    for (size_t k = 0; k < c.predicates.size(); ++k) {
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == c.predicates[k]; });
      if (it == groups.end())
        groups.push_back({c.predicates[k], {k}});
      else
        it->second.push_back(k);
    }
    for (auto& g : groups)
      if (g.second.size() > 1) c.repeated.push_back(std::move(g));
    candidates_.push_back(std::move(c));
  }
  used_.assign(table_.predicates().size(), 0);
  for (const Candidate& c : candidates_)
    for (uint32_t p : c.predicates) used_[p] = 1;
  buckets_.resize(used_.size());
  for (int64_t i = 0; i < 64; ++i) names_.push_back(logic::variable_name(i));
}

std::vector<uint32_t> Binder::bind(const std::vector<uint32_t>& clause, RuleCacheStore& store) {
  ++stamp_;
  entry_.clear();
  for (uint32_t p : touched_) buckets_[p].clear();
  touched_.clear();
  for (uint32_t lit : clause) {
    uint32_t p = table_.predicate(lit);
    if (p >= used_.size() || !used_[p]) continue;
    if (buckets_[p].empty()) touched_.push_back(p);
    buckets_[p].push_back(lit);
  }
  store_ = &store;
  for (const Candidate& rule : candidates_) bind_rule(rule);
  return entry_;
}

void Binder::bind_rule(const Candidate& rule) {
  body_size_ = rule.predicates.size();
  spans_.clear();
  for (uint32_t p : rule.predicates) {
    const std::vector<uint32_t>& b = buckets_[p];
    if (b.empty()) return;
    spans_.push_back({b.data(), b.size()});
  }
  // A predicate at m positions: its literals cut into m consecutive parts,
  // the first L mod m one longer.
  for (const auto& [p, positions] : rule.repeated) {
    const std::vector<uint32_t>& b = buckets_[p];
    size_t m = positions.size(), q = b.size() / m, r = b.size() % m, offset = 0;
    for (size_t j = 0; j < m; ++j) {
      size_t len = q + (j < r ? 1 : 0);
      spans_[positions[j]] = {b.data() + offset, len};
      offset += len;
    }
  }
  for (const IdSpan& s : spans_)
    if (s.size == 0) return;
  for (const IdSpan& s : spans_)
    for (uint32_t lit : s)
      if (table_.parse(lit).has_sublist) double_bracket(table_.text(lit));
  if (options_.optimize) {
    pruned_ = prune_positions(table_, spans_);
    spans_.clear();
    for (const auto& list : pruned_) {
      for (uint32_t lit : list) table_.parse(lit);
      spans_.push_back({list.data(), list.size()});
    }
  }

  const LiteralInfo& head = table_.parse(head_);
  if (head.link_error) throw_link_error(table_.text(head_));
  if (bound_.size() < table_.variables().size()) bound_.resize(table_.variables().size(), 0);
  for (uint32_t v : head.link_vars) bound_[v] = 1;
  choice_.resize(spans_.size());
  walk(0);
  for (uint32_t v : table_.info(head_).link_vars) bound_[v] = 0;
}

// Depth first over the product of the position lists, last position
// fastest. A literal that shares no variable with the head or the literals
// before it fails the link test for every tuple it starts, so its subtree
// is skipped; the kept tuples and their order are those of the product.
void Binder::walk(size_t depth) {
  const IdSpan s = spans_[depth];
  const bool last = depth + 1 == spans_.size();
  for (size_t i = 0; i < s.size; ++i) {
    ticker_.tick();
    const uint32_t lit = s.data[i];
    const std::vector<uint32_t>& vars = table_.info(lit).link_vars;
    bool shared = false;
    for (uint32_t v : vars)
      if (bound_[v]) {
        shared = true;
        break;
      }
    if (!shared) continue;
    for (uint32_t v : vars) ++bound_[v];
    choice_[depth] = lit;
    if (last)
      leaf();
    else
      walk(depth + 1);
    for (uint32_t v : table_.info(lit).link_vars) --bound_[v];
  }
}

void Binder::leaf() {
  Verdict v = decide();
  if (v.rejected) return;
  if (distinct_count(v.rule) != static_cast<int64_t>(body_size_)) return;
  uint32_t r = v.rule;
  if (options_.rule_noise_check) {
    r = chain_of(r);
    if (r == kNoId) return;
  }
  if (seen_.size() <= r) seen_.resize(r + 1, 0);
  if (seen_[r] == stamp_) return;
  seen_[r] = stamp_;
  entry_.push_back(r);
}

Verdict Binder::decide() {
  constexpr uint32_t kRejected = kNoId - 1;
  const size_t n = spans_.size();
  key_ids_.assign(choice_.begin(), choice_.begin() + n);
  std::sort(key_ids_.begin(), key_ids_.end());
  const uint32_t before = decided_keys_.size();
  const uint32_t slot = decided_keys_.intern(key_ids_);
  if (slot < before) {
    uint32_t known = decided_[slot];
    return known == kRejected ? Verdict{} : Verdict{false, known};
  }

  text_order_ = key_ids_;
  std::sort(text_order_.begin(), text_order_.end(),
            [&](uint32_t a, uint32_t b) { return table_.text(a) < table_.text(b); });
  Verdict v;
  if (std::optional<Verdict> stored = store_->find(text_order_)) {
    v = *stored;
  } else {
    if (canonical(choice_.data(), n)) v = {false, add_rule(canonical_)};
    store_->store(text_order_, v);
  }
  // A throw above leaves the key without its verdict: the binder ends with
  // the call that threw.
  decided_.resize(decided_keys_.size(), kRejected);
  decided_[slot] = v.rejected ? kRejected : v.rule;
  return v;
}

// Canonical renaming of the head and the chosen literals in position order:
// variables become A, B, C... in order of first appearance; false when
// two rebuilt literals coincide.
bool Binder::canonical(const uint32_t* lits, size_t n) {
  named_.clear();
  uint32_t count = 0;
  auto name_of = [&](const logic::Arg& a) -> const std::string& {
    for (const auto& [arg, id] : named_)
      if (*arg == a) return names_[id];
    while (names_.size() <= count) names_.push_back(logic::variable_name(names_.size()));
    named_.emplace_back(&a, count);
    return names_[count++];
  };
  auto render = [&](uint32_t id, std::string& out) {
    const LiteralInfo& info = table_.info(id);
    out.assign(table_.predicates().text(info.predicate));
    out += '(';
    for (size_t i = 0; i < info.args.size(); ++i) {
      if (i) out += ',';
      const logic::Arg& a = info.args[i];
      if (info.is_var[i])
        out += name_of(a);
      else if (logic::is_text(a))
        out += logic::text_of(a);
      else
        out += logic::arg_text(a);
    }
    out += ')';
  };
  if (pool_.size() < n + 1) pool_.resize(n + 1);
  render(head_, pool_[0]);
  for (size_t k = 0; k < n; ++k) {
    render(lits[k], pool_[k + 1]);
    for (size_t j = 0; j <= k; ++j)
      if (pool_[j] == pool_[k + 1]) return false;
  }
  canonical_ = pool_[0];
  canonical_ += ":-";
  for (size_t k = 1; k <= n; ++k) {
    if (k > 1) canonical_ += '&';
    canonical_ += pool_[k];
  }
  return true;
}

// The distinct-argument test's count: the different texts among the body
// literals whose arguments are pairwise different.
int64_t Binder::distinct_count(uint32_t rule) {
  if (distinct_.size() <= rule) distinct_.resize(rule + 1, -1);
  if (distinct_[rule] >= 0) return distinct_[rule];
  std::string_view text = rule_text(rule);
  std::vector<std::string_view> kept;
  for (std::string_view lit : logic::body_literals(logic::split_rule(text).body)) {
    logic::ArgList args = logic::read_literal(lit).args;
    logic::require_plain_args(args, ErrorKind::kValue, "binding", lit);
    bool distinct = true;
    for (size_t i = 1; i < args.size() && distinct; ++i)
      for (size_t j = 0; j < i; ++j)
        if (args[j] == args[i]) distinct = false;
    if (distinct && std::find(kept.begin(), kept.end(), lit) == kept.end()) kept.push_back(lit);
  }
  distinct_[rule] = static_cast<int64_t>(kept.size());
  return distinct_[rule];
}

uint32_t Binder::chain_of(uint32_t rule) {
  if (chain_.size() <= rule) chain_.resize(rule + 1, kUnknown);
  if (chain_[rule] != kUnknown) return chain_[rule];
  std::optional<std::string> ordered = options_.chain_order(rule_text(rule));
  uint32_t id = ordered ? add_rule(*ordered) : kNoId;
  chain_[rule] = id;
  return id;
}

}  // namespace marvok::hypothesis
