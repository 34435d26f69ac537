// Binding the candidate theory to the bottom clauses of examples: every
// linked choice of bottom-clause literals, one per body position, put into
// canonical form and filtered.
//
// One Binder serves one binding call. Literal texts are interned and parsed
// once per call; combinations are keyed by literal ids. The run's RuleCache
// itself lives with the caller (RuleCacheStore): each key is looked up
// there at most once per call and written there when it is decided.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/interner.h"
#include "base/interrupt.h"
#include "hypothesis/literal_table.h"
#include "hypothesis/pruning.h"

namespace marvok::hypothesis {

// What the RuleCache holds for a combination: a rule (an id of
// Binder::rule_text) or the rejection.
struct Verdict {
  bool rejected = true;
  uint32_t rule = kNoId;
};

class RuleCacheStore {
 public:
  virtual ~RuleCacheStore() = default;
  // The stored verdict for `key`, the combination's literal ids sorted by
  // text; nullopt when the key is not stored.
  virtual std::optional<Verdict> find(const std::vector<uint32_t>& key) = 0;
  virtual void store(const std::vector<uint32_t>& key, const Verdict& verdict) = 0;
};

// The bounded chain ordering of the noise check: the rule in chain order,
// or nullopt to drop it. Selection provides it (selection::chain_order with
// ChainPasses::kTwo); binding stands below selection and takes it from its
// caller.
using ChainOrder = std::function<std::optional<std::string>(std::string_view rule)>;

struct BindOptions {
  bool optimize = false;          // prune the position lists first
  bool rule_noise_check = false;  // pass every kept rule through `chain_order`
  ChainOrder chain_order;         // required with rule_noise_check
};

class Binder {
 public:
  Binder(std::string_view head, const std::vector<std::string_view>& theory,
         const logic::Constants& constants, BindOptions options);
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  uint32_t add_literal(std::string_view text) { return table_.add(text); }
  std::string_view literal_text(uint32_t id) const { return table_.text(id); }
  uint32_t literal_count() const { return table_.size(); }

  uint32_t add_rule(std::string_view text) { return rules_text_.intern(text); }
  std::string_view rule_text(uint32_t id) const { return rules_text_.text(id); }
  uint32_t rule_count() const { return rules_text_.size(); }

  // The rules bound to one working bottom clause (literal ids in clause
  // order), as rule ids in the order found, each once.
  std::vector<uint32_t> bind(const std::vector<uint32_t>& clause, RuleCacheStore& store);

 private:
  struct Candidate {
    std::vector<uint32_t> predicates;  // per body literal
    // Predicates that occur more than once: the predicate and its positions.
    std::vector<std::pair<uint32_t, std::vector<size_t>>> repeated;
  };

  void bind_rule(const Candidate& rule);
  void walk(size_t depth);
  void leaf();
  Verdict decide();
  bool canonical(const uint32_t* lits, size_t n);  // into canonical_
  int64_t distinct_count(uint32_t rule);
  uint32_t chain_of(uint32_t rule);

  LiteralTable table_;
  Interner rules_text_;
  BindOptions options_;
  uint32_t head_ = kNoId;
  std::vector<Candidate> candidates_;
  std::vector<uint8_t> used_;  // per predicate id: a body predicate of some candidate

  // Per example.
  std::vector<std::vector<uint32_t>> buckets_;  // per predicate id, literals in clause order
  std::vector<uint32_t> touched_;
  std::vector<uint32_t> entry_;
  std::vector<uint32_t> seen_;  // per rule id: stamp of the example that listed it
  uint32_t stamp_ = 0;

  // Per candidate rule.
  std::vector<IdSpan> spans_;
  std::vector<std::vector<uint32_t>> pruned_;
  std::vector<uint32_t> choice_;
  std::vector<uint32_t> bound_;  // per variable id: how often bound
  size_t body_size_ = 0;
  RuleCacheStore* store_ = nullptr;
  interrupt::Ticker ticker_;  // polls for a stop while walking

  // Per call.
  IdSeqInterner decided_keys_;     // literal ids sorted numerically
  std::vector<uint32_t> decided_;  // per key: rule id or kRejected
  std::vector<uint32_t> key_ids_;
  std::vector<uint32_t> text_order_;
  std::vector<int64_t> distinct_;   // per rule id, -1 until known
  std::vector<uint32_t> chain_;     // per rule id
  std::vector<std::string> names_;  // generated variable names
  std::vector<std::string> pool_;
  std::vector<std::pair<const logic::Arg*, uint32_t>> named_;
  std::string canonical_;
};

}  // namespace marvok::hypothesis
