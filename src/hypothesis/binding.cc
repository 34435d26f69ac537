#include "hypothesis/binding.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/error.h"
#include "logic/rule.h"

namespace marvok::hypothesis {
namespace {

// Rule codes: a rule id of the state, the rejection, or a rule that one
// worker found during a batch (its own text id, with kLocal set).
constexpr uint32_t kLocal = 0x80000000u;
constexpr uint32_t kRejected = 0x7fffffffu;
// In a canonical form: an argument that is the variable of this number.
constexpr uint32_t kVar = 0x80000000u;
// Chain results: not yet known, or the rule is dropped.
constexpr uint32_t kUnknown = kNoId - 1;
constexpr uint32_t kDropped = kNoId;

[[noreturn]] void double_bracket(std::string_view literal) {
  logic::throw_double_bracket(ErrorKind::kValue, "binding", literal);
}

// Thrown in a batch's walk for an example that must be bound one at a
// time (a literal whose parse failed is met).
struct OneAtATime {};

// The distinct-argument test's count of a rule: the different texts among
// its body literals whose arguments are pairwise different.
int32_t distinct_count_of(std::string_view text) {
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
  return static_cast<int32_t>(kept.size());
}

}  // namespace

// ---------------------------------------------------------------- decided table

bool DecidedTable::pack(const uint32_t* ids, size_t n, uint64_t* out) {
  constexpr uint32_t kLimit = (1u << 21) - 1;
  if (n > 3) return false;
  uint64_t word = 0;
  for (size_t k = 0; k < n; ++k) {
    if (ids[k] >= kLimit) return false;
    word |= static_cast<uint64_t>(ids[k] + 1) << (21 * k);
  }
  *out = word;
  return true;
}

unsigned DecidedTable::shard_of(const uint32_t* ids, size_t n) {
  uint64_t word;
  const uint64_t h = pack(ids, n, &word) ? Hash()(word) : hash_bytes(ids, n * sizeof(uint32_t));
  return static_cast<unsigned>(h >> 8) &
         (kShards - 1);  // Boost's tables use the top and lowest bits
}

uint32_t DecidedTable::find(const uint32_t* ids, size_t n) const {
  uint64_t word;
  if (pack(ids, n, &word)) {
    const Shard& s = shards_[(Hash()(word) >> 8) & (kShards - 1)];
    auto it = s.packed.find(word);
    return it == s.packed.end() ? kMissing : it->second;
  }
  const Shard& s = shards_[(hash_bytes(ids, n * sizeof(uint32_t)) >> 8) & (kShards - 1)];
  uint32_t id = s.long_keys.find(std::span<const uint32_t>(ids, n));
  return id == IdSeqInterner::kNone ? kMissing : s.long_codes[id];
}

void DecidedTable::insert(const uint32_t* ids, size_t n, uint32_t code) { emplace(ids, n, code); }

uint32_t DecidedTable::emplace(const uint32_t* ids, size_t n, uint32_t code) {
  uint64_t word;
  if (pack(ids, n, &word)) {
    Shard& s = shards_[(Hash()(word) >> 8) & (kShards - 1)];
    return s.packed.try_emplace(word, code).first->second;
  }
  Shard& s = shards_[(hash_bytes(ids, n * sizeof(uint32_t)) >> 8) & (kShards - 1)];
  uint32_t id = s.long_keys.intern(std::span<const uint32_t>(ids, n));
  if (id == s.long_codes.size()) s.long_codes.push_back(code);
  return s.long_codes[id];
}

size_t DecidedTable::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) n += s.packed.size() + s.long_codes.size();
  return n;
}

void DecidedTable::clear() {
  for (Shard& s : shards_) {
    s.packed.clear();
    s.long_keys.clear();
    s.long_codes.clear();
  }
}

// ---------------------------------------------------------------- state

BindState::BindState(const logic::Constants& constants, bool track_all)
    : literals_(constants), track_all_(track_all) {}

uint32_t BindState::add_rule(std::string_view text) {
  uint32_t id = rules_.intern(text);
  if (id >= kRejected) throw Error(ErrorKind::kRuntime, "too many distinct rules to bind");
  if (id == distinct_.size()) {
    distinct_.push_back(-1);
    chain_.push_back(kUnknown);
  }
  return id;
}

// ---------------------------------------------------------------- walker

// What a worker found for one example of a batch.
struct ExampleResult {
  bool failed = false;
  unsigned worker = 0;
  std::vector<uint32_t> entry;  // rule codes
  // Per combination new to the state, in the order first reached: its
  // length n, its n literal ids ascending, the code this example gave it.
  std::vector<uint32_t> new_keys;
  // What the entry is made of, to make it again once the new combinations
  // are decided: the rules of the other combinations (each the first time
  // it comes) and, for each combination new to the state, kRejected, its
  // place in new_keys and its rule's body size, in the order met.
  std::vector<uint32_t> trace;
};

// The walk of one thread. On the calling thread it binds one example at a
// time, updating the state and the caller's store; in a batch it binds
// against the state as it stood before the batch and keeps what is new in
// tables of its own until the merge.
class Walker {
 public:
  explicit Walker(Binder& b) : b_(b), s_(b.state_) {
    for (int64_t i = 0; i < 64; ++i) names_.push_back(logic::variable_name(i));
  }

  // Binds one clause, updating the state (and `store`).
  std::vector<uint32_t> bind_one(const std::vector<uint32_t>& clause, RuleCacheStore* store) {
    local_ = false;
    store_ = store;
    out_ = nullptr;
    run(clause);
    return entry_;
  }

  // Starts a batch: forgets what was new in the previous one.
  void begin_batch() {
    local_forms_.clear();
    local_form_code_.clear();
    local_rules_.clear();
    local_distinct_.clear();
    local_chain_.clear();
    global_distinct_.clear();
    global_chain_.clear();
    if (bound_.size() < s_.literals_.variables().size())
      bound_.resize(s_.literals_.variables().size(), 0);
  }

  // Binds one clause of a batch, without changing the state.
  void bind_local(const std::vector<uint32_t>& clause, ExampleResult& out) {
    local_ = true;
    store_ = nullptr;
    out_ = &out;
    memo_.clear();
    run(clause);
    out.entry = entry_;
  }

  // Whether the walk was stopped by the host's check (not an error of the example).
  bool stopped() const { return stopped_; }

  // The state's code for a code of this walker's batch (its own rule added
  // to the state, with what is known of its tests).
  uint32_t globalize(uint32_t code) {
    if (code == kRejected || !(code & kLocal)) return code;
    const uint32_t idx = code & ~kLocal;
    const uint32_t id = s_.add_rule(local_rules_.text(idx));
    if (s_.distinct_[id] < 0) s_.distinct_[id] = local_distinct_[idx];
    const uint32_t chain = local_chain_[idx];
    if (s_.chain_[id] == kUnknown && chain != kUnknown) {
      local_chain_[idx] = kUnknown;  // a rule may be its own chain ordering
      const uint32_t target = chain == kDropped ? kDropped : globalize(chain);
      s_.chain_[id] = target;
      local_chain_[idx] = chain;
    }
    return id;
  }

  // The state's ids of every rule this walker found in the batch.
  std::vector<uint32_t> globalize_all() {
    std::vector<uint32_t> ids(local_rules_.size());
    for (uint32_t idx = 0; idx < ids.size(); ++idx) ids[idx] = globalize(kLocal | idx);
    return ids;
  }

  // Hands what this walker learnt in the batch to the state.
  void publish() {
    for (uint32_t f = 0; f < local_forms_.size(); ++f) {
      std::span<const uint32_t> form = local_forms_.text(f);
      uint32_t id = s_.forms_.intern(form);
      if (id == s_.form_rule_.size()) s_.form_rule_.push_back(globalize(local_form_code_[f]));
    }
    for (const auto& [id, count] : global_distinct_)
      if (s_.distinct_[id] < 0) s_.distinct_[id] = count;
    for (const auto& [id, code] : global_chain_)
      if (s_.chain_[id] == kUnknown) s_.chain_[id] = code == kDropped ? kDropped : globalize(code);
  }

 private:
  // Binds one working clause with every candidate rule, into entry_.
  void run(const std::vector<uint32_t>& clause) {
    ++stamp_;
    entry_.clear();
    stopped_ = false;
    for (uint32_t p : touched_) buckets_[p].clear();
    touched_.clear();
    if (buckets_.size() < b_.used_.size()) buckets_.resize(b_.used_.size());
    for (uint32_t lit : clause) {
      uint32_t p = s_.literals_.predicate(lit);
      if (p >= b_.used_.size() || !b_.used_[p]) continue;
      if (buckets_[p].empty()) touched_.push_back(p);
      buckets_[p].push_back(lit);
    }
    for (const Binder::Candidate& rule : b_.candidates_) bind_rule(rule);
  }

  // The parse of a literal: made now one at a time, required in a batch.
  const LiteralInfo& parsed(uint32_t lit) {
    if (!local_) return s_.literals_.parse(lit);
    const LiteralInfo& info = s_.literals_.info(lit);
    if (!info.parsed) throw OneAtATime{};
    return info;
  }

  // The combinations of one candidate rule over the clause's literals.
  void bind_rule(const Binder::Candidate& rule) {
    body_size_ = rule.predicates.size();
    tracked_ = rule.tracked;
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
        if (parsed(lit).has_sublist) double_bracket(s_.literals_.text(lit));
    if (b_.options_.optimize) {
      pruned_ = prune_positions(s_.literals_, spans_);
      spans_.clear();
      for (const auto& list : pruned_) {
        for (uint32_t lit : list) s_.literals_.parse(lit);
        spans_.push_back({list.data(), list.size()});
      }
    }

    const LiteralInfo& head = parsed(b_.head_);
    if (head.link_error) throw_link_error(s_.literals_.text(b_.head_));
    if (bound_.size() < s_.literals_.variables().size())
      bound_.resize(s_.literals_.variables().size(), 0);
    for (uint32_t v : head.link_vars) bound_[v] = 1;
    choice_.resize(spans_.size());
    try {
      if (spans_.empty())
        leaf();
      else
        walk(0);
    } catch (...) {
      std::fill(bound_.begin(), bound_.end(), 0);
      throw;
    }
    for (uint32_t v : head.link_vars) bound_[v] = 0;
  }

  // Depth first over the product of the position lists, last position
  // fastest. A literal that shares no variable with the head or the literals
  // before it fails the link test for every tuple it starts, so its subtree
  // is skipped; the kept tuples and their order are those of the product.
  void walk(size_t depth) {
    const IdSpan s = spans_[depth];
    const bool last = depth + 1 == spans_.size();
    for (size_t i = 0; i < s.size; ++i) {
      tick();
      const uint32_t lit = s.data[i];
      const std::vector<uint32_t>& vars = s_.literals_.info(lit).link_vars;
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
      for (uint32_t v : vars) --bound_[v];
    }
  }

  // One step of the walk: polls the host's check, noting a stop.
  void tick() {
    try {
      ticker_.tick();
    } catch (...) {
      stopped_ = true;
      throw;
    }
  }

  // One linked combination (choice_): its rule into the entry, once.
  void leaf() {
    const size_t n = spans_.size();
    ref_ = kNoId;
    uint32_t code = tracked_ ? resolve(n) : order_code(choice_.data(), n);
    if (local_ && ref_ != kNoId) {
      // A combination new to the state: its verdict may yet be another.
      out_->trace.push_back(kRejected);
      out_->trace.push_back(ref_);
      out_->trace.push_back(static_cast<uint32_t>(body_size_));
    }
    code = filtered(code, body_size_);
    if (code == kDropped) return;
    if (local_ && ref_ == kNoId && first_time(seen_fixed_, seen_fixed_local_, code))
      out_->trace.push_back(code);
    if (first_time(seen_, seen_local_, code)) entry_.push_back(code);
  }

  // The rule that a verdict gives after the distinct-argument test and the
  // chain ordering: kDropped when it gives none.
  uint32_t filtered(uint32_t code, size_t body_size) {
    if (code == kRejected) return kDropped;
    if (distinct_of(code) != static_cast<int32_t>(body_size)) return kDropped;
    if (b_.options_.rule_noise_check) code = chain_of(code);
    return code;
  }

  // Whether `code` is met for the first time in this example (by these stamps).
  bool first_time(std::vector<uint32_t>& global, std::vector<uint32_t>& local, uint32_t code) {
    std::vector<uint32_t>& seen = (code & kLocal) ? local : global;
    const uint32_t at = code & ~kLocal;
    if (seen.size() <= at) seen.resize(at + 1, 0);
    if (seen[at] == stamp_) return false;
    seen[at] = stamp_;
    return true;
  }

 public:
  // The entry of an example of a batch from its trace, now that every
  // combination it met is decided in the state (`to_global` gives the
  // state's code of a code of the walker that traced it).
  std::vector<uint32_t> replay(const ExampleResult& r,
                               const std::function<uint32_t(uint32_t)>& to_global) {
    local_ = false;
    ++stamp_;
    std::vector<uint32_t> entry;
    for (size_t at = 0; at < r.trace.size();) {
      uint32_t code = r.trace[at++];
      if (code == kRejected) {
        const uint32_t offset = r.trace[at++];
        const size_t body_size = r.trace[at++];
        const size_t n = r.new_keys[offset];
        code = s_.decided_.find(r.new_keys.data() + offset + 1, n);
        assert(code != DecidedTable::kMissing);
        code = filtered(code, body_size);
        if (code == kDropped) continue;
      } else {
        code = to_global(code);
      }
      if (first_time(seen_, seen_local_, code)) entry.push_back(code);
    }
    return entry;
  }

 private:
  // The verdict of the chosen combination through the decided table.
  uint32_t resolve(size_t n) {
    key_.assign(choice_.begin(), choice_.begin() + n);
    std::sort(key_.begin(), key_.end());
    uint32_t code = s_.decided_.find(key_.data(), n);
    if (code != DecidedTable::kMissing) return code;
    if (local_) {
      std::vector<uint32_t>& keys = out_->new_keys;
      uint32_t offset = memo_.find(key_.data(), n);
      if (offset == DecidedTable::kMissing) {
        offset = static_cast<uint32_t>(keys.size());
        code = order_code(choice_.data(), n);
        memo_.insert(key_.data(), n, offset);
        keys.push_back(static_cast<uint32_t>(n));
        keys.insert(keys.end(), key_.begin(), key_.end());
        keys.push_back(code);
      }
      ref_ = offset;
      return keys[offset + 1 + n];
    }
    code = decide(key_, choice_.data(), n);
    s_.decided_.insert(key_.data(), n, code);
    return code;
  }

 public:
  // The verdict of a combination new to the state (`key` its ids
  // ascending, `lits` in position order): the caller's stored one, else
  // the canonical rule of `lits`, stored. Only on the calling thread.
  uint32_t decide(const std::vector<uint32_t>& key, const uint32_t* lits, size_t n) {
    if (store_ == nullptr) return order_code(lits, n);
    text_order_ = key;
    std::sort(text_order_.begin(), text_order_.end(),
              [&](uint32_t a, uint32_t b) { return s_.literals_.text(a) < s_.literals_.text(b); });
    if (std::optional<Verdict> stored = store_->find(text_order_))
      return stored->rejected ? kRejected : stored->rule;
    uint32_t code = order_code(lits, n);
    store_->store(text_order_, code == kRejected ? Verdict{} : Verdict{false, code});
    return code;
  }

  // decide() for a combination met in a batch whose code there was `code`.
  uint32_t decide_merged(const std::vector<uint32_t>& key, uint32_t code, RuleCacheStore* store) {
    store_ = store;
    if (store_ == nullptr) return code;
    text_order_ = key;
    std::sort(text_order_.begin(), text_order_.end(),
              [&](uint32_t a, uint32_t b) { return s_.literals_.text(a) < s_.literals_.text(b); });
    if (std::optional<Verdict> stored = store_->find(text_order_))
      return stored->rejected ? kRejected : stored->rule;
    store_->store(text_order_, code == kRejected ? Verdict{} : Verdict{false, code});
    return code;
  }

 private:
  // The canonical rule of the head and `lits` in this order: variables
  // become A, B, C... in order of first appearance; kRejected when two
  // rebuilt literals coincide.
  uint32_t order_code(const uint32_t* lits, size_t n) {
    form_.clear();
    var_terms_.clear();
    starts_.clear();
    auto add = [&](uint32_t id) -> bool {
      const LiteralInfo& info = s_.literals_.info(id);
      const size_t start = form_.size();
      form_.push_back(info.predicate);
      form_.push_back(static_cast<uint32_t>(info.terms.size()));
      for (size_t i = 0; i < info.terms.size(); ++i) {
        const uint32_t t = info.terms[i];
        if (!info.is_var[i]) {
          form_.push_back(t);
          continue;
        }
        size_t v = 0;
        while (v < var_terms_.size() && var_terms_[v] != t) ++v;
        if (v == var_terms_.size()) var_terms_.push_back(t);
        form_.push_back(kVar | static_cast<uint32_t>(v));
      }
      const size_t len = form_.size() - start;
      for (size_t j = 0; j < starts_.size(); ++j) {
        const size_t from = starts_[j];
        const size_t other = (j + 1 < starts_.size() ? starts_[j + 1] : start) - from;
        if (other == len &&
            std::equal(form_.begin() + from, form_.begin() + from + len, form_.begin() + start))
          return false;
      }
      starts_.push_back(start);
      return true;
    };
    if (!add(b_.head_)) return kRejected;
    for (size_t k = 0; k < n; ++k)
      if (!add(lits[k])) return kRejected;

    const std::span<const uint32_t> form(form_);
    if (!local_) {
      const uint32_t before = s_.forms_.size();
      const uint32_t f = s_.forms_.intern(form);
      if (f == before) s_.form_rule_.push_back(s_.add_rule(render()));
      return s_.form_rule_[f];
    }
    const uint32_t g = s_.forms_.find(form);
    if (g != IdSeqInterner::kNone) return s_.form_rule_[g];
    const uint32_t before = local_forms_.size();
    const uint32_t f = local_forms_.intern(form);
    if (f == before) local_form_code_.push_back(local_code(render()));
    return local_form_code_[f];
  }

  // The text of the canonical form in form_: the head, ":-", the body
  // literals joined by "&".
  const std::string& render() {
    text_.clear();
    size_t at = 0, index = 0;
    for (; at < form_.size(); ++index) {
      if (index == 1)
        text_ += ":-";
      else if (index > 1)
        text_ += '&';
      text_ += s_.literals_.predicates().text(form_[at]);
      const uint32_t arity = form_[at + 1];
      text_ += '(';
      for (uint32_t i = 0; i < arity; ++i) {
        if (i) text_ += ',';
        const uint32_t a = form_[at + 2 + i];
        if (a & kVar) {
          const uint32_t v = a & ~kVar;
          while (names_.size() <= v) names_.push_back(logic::variable_name(names_.size()));
          text_ += names_[v];
        } else {
          text_ += s_.literals_.terms().text(a);
        }
      }
      text_ += ')';
      at += 2 + arity;
    }
    if (index == 1) text_ += ":-";
    return text_;
  }

  // The code of a rule text found in a batch: the state's id when the
  // state knows the text, else this walker's own.
  uint32_t local_code(std::string_view text) {
    const uint32_t g = s_.rules_.find(text);
    if (g != Interner::kNone) return g;
    const uint32_t before = local_rules_.size();
    const uint32_t idx = local_rules_.intern(text);
    if (idx == before) {
      local_distinct_.push_back(-1);
      local_chain_.push_back(kUnknown);
    }
    return kLocal | idx;
  }

  // The text of a rule code.
  std::string_view code_text(uint32_t code) const {
    return (code & kLocal) ? local_rules_.text(code & ~kLocal) : s_.rules_.text(code);
  }

  // The distinct-argument count of a rule, computed once.
  int32_t distinct_of(uint32_t code) {
    if (code & kLocal) {
      int32_t& d = local_distinct_[code & ~kLocal];
      if (d < 0) d = distinct_count_of(code_text(code));
      return d;
    }
    if (s_.distinct_[code] >= 0) return s_.distinct_[code];
    if (!local_) return s_.distinct_[code] = distinct_count_of(code_text(code));
    auto [it, fresh] = global_distinct_.try_emplace(code, -1);
    if (fresh) it->second = distinct_count_of(code_text(code));
    return it->second;
  }

  // The chain-ordered rule of a rule (kDropped: none), computed once.
  uint32_t chain_of(uint32_t code) {
    auto ordered = [&]() -> uint32_t {
      std::optional<std::string> text = b_.options_.chain_order(code_text(code));
      if (!text) return kDropped;
      return local_ ? local_code(*text) : s_.add_rule(*text);
    };
    if (code & kLocal) {
      const uint32_t idx = code & ~kLocal;
      if (local_chain_[idx] == kUnknown) {
        const uint32_t c = ordered();
        local_chain_[idx] = c;
      }
      return local_chain_[idx];
    }
    if (s_.chain_[code] != kUnknown) return s_.chain_[code];
    if (!local_) {
      const uint32_t c = ordered();
      s_.chain_[code] = c;
      return c;
    }
    auto it = global_chain_.find(code);
    if (it != global_chain_.end()) return it->second;
    const uint32_t c = ordered();
    global_chain_.emplace(code, c);
    return c;
  }

  Binder& b_;
  BindState& s_;
  bool local_ = false;
  bool stopped_ = false;
  RuleCacheStore* store_ = nullptr;
  ExampleResult* out_ = nullptr;

  // Per example.
  std::vector<std::vector<uint32_t>> buckets_;  // per predicate id, literals in clause order
  std::vector<uint32_t> touched_;
  std::vector<uint32_t> entry_;
  std::vector<uint32_t> seen_, seen_local_;  // per rule: stamp of the example that listed it
  std::vector<uint32_t> seen_fixed_, seen_fixed_local_;  // the same, for the trace
  uint32_t ref_ = kNoId;  // in a batch: where the leaf's combination new to the state is
  uint32_t stamp_ = 0;
  DecidedTable memo_;  // in a batch: the combinations new to the state

  // Per candidate rule.
  std::vector<IdSpan> spans_;
  std::vector<std::vector<uint32_t>> pruned_;
  std::vector<uint32_t> choice_;
  std::vector<uint32_t> bound_;  // per variable id: how often bound
  size_t body_size_ = 0;
  bool tracked_ = false;
  interrupt::Ticker ticker_;  // polls for a stop while walking

  // Per combination.
  std::vector<uint32_t> key_, text_order_;
  std::vector<uint32_t> form_, var_terms_;
  std::vector<size_t> starts_;
  std::vector<std::string> names_;
  std::string text_;

  // What is new in a batch.
  IdSeqInterner local_forms_;
  std::vector<uint32_t> local_form_code_;
  Interner local_rules_;
  std::vector<int32_t> local_distinct_;
  std::vector<uint32_t> local_chain_;
  FlatMap<uint32_t, int32_t> global_distinct_;
  FlatMap<uint32_t, uint32_t> global_chain_;
};

// ---------------------------------------------------------------- binder

Binder::Binder(BindState& state, std::string_view head, const std::vector<std::string_view>& theory,
               BindOptions options)
    : state_(state), options_(std::move(options)) {
  if (options_.rule_noise_check && !options_.chain_order)
    throw Error(ErrorKind::kRuntime, "binding with the noise check needs the chain ordering");
  LiteralTable& table = state_.literals_;
  head_ = table.add(head);
  candidates_.reserve(theory.size());
  for (std::string_view rule : theory) {
    Candidate c;
    for (std::string_view lit : logic::body_literals(logic::split_rule(rule).body))
      c.predicates.push_back(table.predicates().intern(literal_predicate(lit)));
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
  // A combination can be reached in more than one order when its rule
  // repeats a predicate (the order of those literals follows the bottom
  // clause) or another rule has the same predicates in another order; the
  // others always meet their literals in one order, whose canonical rule
  // is their verdict. Pruning rewrites literals: then every one is kept.
  std::map<std::vector<uint32_t>, std::vector<uint32_t>> order_of;
  std::map<std::vector<uint32_t>, bool> mixed;
  for (const Candidate& c : candidates_) {
    std::vector<uint32_t> sorted = c.predicates;
    std::sort(sorted.begin(), sorted.end());
    auto [it, fresh] = order_of.try_emplace(sorted, c.predicates);
    if (!fresh && it->second != c.predicates) mixed[sorted] = true;
  }
  for (Candidate& c : candidates_) {
    std::vector<uint32_t> sorted = c.predicates;
    std::sort(sorted.begin(), sorted.end());
    c.tracked =
        state_.track_all_ || options_.optimize || !c.repeated.empty() || mixed.count(sorted);
  }
  used_.assign(table.predicates().size(), 0);
  for (const Candidate& c : candidates_)
    for (uint32_t p : c.predicates) used_[p] = 1;
  own_ = std::make_unique<Walker>(*this);
}

Binder::~Binder() = default;

std::vector<uint32_t> Binder::bind(const std::vector<uint32_t>& clause, RuleCacheStore* store) {
  return own_->bind_one(clause, store);
}

void Binder::prepare(const std::vector<std::vector<uint32_t>>& clauses, parallel::Pool& pool,
                     const parallel::Released& released) {
  LiteralTable& table = state_.literals_;
  std::vector<uint32_t> unparsed;
  std::vector<uint8_t> listed(table.size(), 0);
  auto note = [&](uint32_t lit) {
    if (table.info(lit).parsed || listed[lit]) return;
    listed[lit] = 1;
    unparsed.push_back(lit);
  };
  note(head_);
  for (const auto& clause : clauses)
    for (uint32_t lit : clause) {
      uint32_t p = table.predicate(lit);
      if (p < used_.size() && used_[p]) note(lit);
    }
  if (unparsed.empty()) return;
  // Read in parallel; a literal whose reading fails stays unparsed (its
  // example is then bound one at a time, which raises the error where it
  // belongs).
  std::vector<std::optional<LiteralTable::Reading>> readings(unparsed.size());
  released([&] {
    pool.for_each(unparsed.size(), [&](size_t k, unsigned) {
      try {
        readings[k] = table.read(unparsed[k]);
      } catch (const Error&) {
        if (pool.stopping()) throw;
      }
    });
  });
  for (size_t k = 0; k < unparsed.size(); ++k)
    if (readings[k]) table.settle(unparsed[k], std::move(*readings[k]));
}

std::vector<std::vector<uint32_t>> Binder::intern_batch(
    const std::vector<std::vector<std::string_view>>& clauses, parallel::Pool& pool,
    const parallel::Released& released) {
  std::vector<std::vector<uint32_t>> ids(clauses.size());
  released([&] {
    pool.for_each(clauses.size(), [&](size_t i, unsigned) {
      ids[i].reserve(clauses[i].size());
      for (std::string_view text : clauses[i]) ids[i].push_back(state_.find_literal(text));
    });
  });
  for (size_t i = 0; i < clauses.size(); ++i)
    for (size_t k = 0; k < ids[i].size(); ++k)
      if (ids[i][k] == kNoId) ids[i][k] = state_.add_literal(clauses[i][k]);
  return ids;
}

void Binder::bind_batch(const std::vector<std::vector<uint32_t>>& clauses, RuleCacheStore* store,
                        parallel::Pool& pool, const parallel::Released& released,
                        const std::function<void(size_t, const std::vector<uint32_t>&)>& done) {
  if (!batches()) {
    for (size_t i = 0; i < clauses.size(); ++i) done(i, bind(clauses[i], store));
    return;
  }
  if (clauses.empty()) return;
  prepare(clauses, pool, released);
  std::vector<ExampleResult> results = walk_batch(clauses, pool, released);
  // Entries are handed out in example order; an example whose walk failed
  // is bound again one at a time in its turn (where it may raise).
  std::vector<std::vector<uint32_t>> entries(clauses.size());
  size_t handed = 0;
  const HandOut hand_out = [&](size_t upto) {
    assert(handed <= upto && upto <= clauses.size());
    for (; handed < upto; ++handed) {
      if (results[handed].failed) entries[handed] = own_->bind_one(clauses[handed], store);
      done(handed, entries[handed]);
      std::vector<uint32_t>().swap(entries[handed]);
    }
  };
  if (store == nullptr)
    merge_by_shard(results, entries, pool, released, hand_out);
  else
    merge_with_store(results, entries, store, hand_out);
  assert(handed == clauses.size());
  for (auto& w : workers_) w->publish();
}

std::vector<ExampleResult> Binder::walk_batch(const std::vector<std::vector<uint32_t>>& clauses,
                                              parallel::Pool& pool,
                                              const parallel::Released& released) {
  while (workers_.size() < pool.size()) workers_.push_back(std::make_unique<Walker>(*this));
  for (auto& w : workers_) w->begin_batch();
  std::vector<ExampleResult> results(clauses.size());
  // Longest clauses first, so that the last ones to finish are short.
  std::vector<size_t> order(clauses.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return clauses[a].size() > clauses[b].size(); });
  released([&] {
    pool.for_each(order.size(), [&](size_t k, unsigned worker) {
      Walker& walker = *workers_[worker];
      const size_t i = order[k];
      ExampleResult& r = results[i];
      r.worker = worker;
      try {
        walker.bind_local(clauses[i], r);
      } catch (const OneAtATime&) {
        r.failed = true;
      } catch (const Error&) {
        if (walker.stopped()) throw;
        r.failed = true;
      }
    });
  });
  return results;
}

// The merge with the run's own table. Each combination new to the state is
// decided by the first example, in order, that reached it: shard by shard
// in parallel, each shard going through the examples in order, up to the
// next example whose walk failed, which is then bound one at a time.
void Binder::merge_by_shard(std::vector<ExampleResult>& results,
                            std::vector<std::vector<uint32_t>>& entries, parallel::Pool& pool,
                            const parallel::Released& released, const HandOut& hand_out) {
  std::vector<std::vector<uint32_t>> global_of(workers_.size());
  for (size_t w = 0; w < workers_.size(); ++w) global_of[w] = workers_[w]->globalize_all();
  for (size_t i = 0; i < results.size();) {
    size_t end = i;  // up to the first failed example
    while (end < results.size() && !results[end].failed) ++end;
    const std::vector<uint8_t> tainted =
        decide_by_shard(results, i, end, global_of, pool, released);
    for (size_t e = i; e < end; ++e) {
      ExampleResult& r = results[e];
      const std::vector<uint32_t>& to_global = global_of[r.worker];
      auto global = [&](uint32_t code) {
        return code == kRejected || !(code & kLocal) ? code : to_global[code & ~kLocal];
      };
      assert(decided_as(r, global) == !tainted[e - i]);
      if (tainted[e - i]) {
        entries[e] = own_->replay(r, global);
      } else {
        for (uint32_t code : r.entry) entries[e].push_back(global(code));
      }
      r = ExampleResult{};
    }
    hand_out(std::min(end + 1, results.size()));  // a failed one bound in its turn: it may raise
    i = end + 1;
  }
}

std::vector<uint8_t> Binder::decide_by_shard(const std::vector<ExampleResult>& results, size_t from,
                                             size_t end,
                                             const std::vector<std::vector<uint32_t>>& global_of,
                                             parallel::Pool& pool,
                                             const parallel::Released& released) {
  std::vector<uint8_t> tainted(end - from, 0);
  released([&] {
    pool.for_each(DecidedTable::kShards, [&](size_t shard, unsigned) {
      for (size_t e = from; e < end; ++e) {
        const ExampleResult& r = results[e];
        const std::vector<uint32_t>& to_global = global_of[r.worker];
        for (size_t at = 0; at < r.new_keys.size();) {
          const size_t n = r.new_keys[at];
          const uint32_t* key = r.new_keys.data() + at + 1;
          uint32_t mine = r.new_keys[at + 1 + n];
          at += n + 2;
          if (DecidedTable::shard_of(key, n) != shard) continue;
          if (mine != kRejected && (mine & kLocal)) mine = to_global[mine & ~kLocal];
          if (state_.decided_.emplace(key, n, mine) != mine)
            parallel::relaxed_store(tainted[e - from], uint8_t{1});
        }
      }
    });
  });
  return tainted;
}

// The merge with the caller's RuleCache, one example after the other (the
// store is asked in that order); an example whose new combinations were
// decided otherwise gets its entry again from its trace.
void Binder::merge_with_store(std::vector<ExampleResult>& results,
                              std::vector<std::vector<uint32_t>>& entries, RuleCacheStore* store,
                              const HandOut& hand_out) {
  std::vector<uint32_t> key;
  for (size_t i = 0; i < results.size(); ++i) {
    ExampleResult& r = results[i];
    Walker& w = *workers_[r.worker];
    auto global = [&](uint32_t code) { return w.globalize(code); };
    bool agree = true;
    for (size_t at = 0; !r.failed && at < r.new_keys.size();) {
      const size_t n = r.new_keys[at];
      key.assign(r.new_keys.begin() + at + 1, r.new_keys.begin() + at + 1 + n);
      const uint32_t mine = w.globalize(r.new_keys[at + 1 + n]);
      at += n + 2;
      uint32_t code = state_.decided_.find(key.data(), n);
      if (code == DecidedTable::kMissing) {
        code = w.decide_merged(key, mine, store);
        state_.decided_.insert(key.data(), n, code);
      }
      if (code != mine) agree = false;
    }
    assert(r.failed || decided_as(r, global) == agree);
    if (r.failed) {
      // bound again, one at a time, as it is handed out
    } else if (agree) {
      for (uint32_t code : r.entry) entries[i].push_back(global(code));
    } else {
      entries[i] = own_->replay(r, global);
    }
    hand_out(i + 1);
    if (!r.failed) r = ExampleResult{};
  }
}

bool Binder::decided_as(const ExampleResult& r,
                        const std::function<uint32_t(uint32_t)>& to_global) const {
  for (size_t at = 0; at < r.new_keys.size();) {
    const size_t n = r.new_keys[at];
    const uint32_t code = state_.decided_.find(r.new_keys.data() + at + 1, n);
    assert(code != DecidedTable::kMissing);
    if (code != to_global(r.new_keys[at + 1 + n])) return false;
    at += n + 2;
  }
  return true;
}

}  // namespace marvok::hypothesis
