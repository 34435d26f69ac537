// Binding the candidate theory to the bottom clauses of examples: every
// linked choice of bottom-clause literals, one per body position, put into
// canonical form and filtered.
//
// What lasts from one example to the next is a BindState: the literal
// texts (interned and parsed once), the canonical rules, the combinations
// already decided (literal ids -> verdict) and the per-rule tests. One
// state serves one binding call whose RuleCache is the caller's map
// (RuleCacheStore: every combination is looked up there at most once per
// call and written there when it is decided), or every binding call of a
// run whose RuleCache the caller never sees; then only the combinations
// that more than one order of literals can reach are kept, since for the
// others the canonical rule of the one order is the verdict.
//
// Examples are bound one at a time (Binder::bind) or in batches spread over
// a worker pool (Binder::bind_batch): each worker binds against the state
// as it stood before the batch, keeping what is new to itself; the batch is
// then merged so that each combination new to the state is decided by the
// first example, in order, that reached it, exactly as one after the other.
// An example whose new combinations were decided otherwise by an earlier
// example of the batch gets its entry again from the trace of its walk; one
// that failed is bound again one at a time, in its turn, and raises there.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/interner.h"
#include "base/interrupt.h"
#include "base/parallel.h"
#include "hypothesis/literal_table.h"
#include "hypothesis/pruning.h"

namespace marvok::hypothesis {

// What the RuleCache holds for a combination: a rule (an id of
// BindState::rule_text) or the rejection.
struct Verdict {
  bool rejected = true;
  uint32_t rule = kNoId;
};

// The caller's RuleCache.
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
// caller. It must be safe to call from several threads at once.
using ChainOrder = std::function<std::optional<std::string>(std::string_view rule)>;

struct BindOptions {
  bool optimize = false;          // prune the position lists first
  bool rule_noise_check = false;  // pass every kept rule through `chain_order`
  ChainOrder chain_order;         // required with rule_noise_check
};

// Combinations (literal ids, ascending) -> a verdict code. The table is
// cut into shards by hash, so that the shards can be filled by several
// threads at once (and grow one at a time).
class DecidedTable {
 public:
  static constexpr uint32_t kMissing = kNoId;
  static constexpr unsigned kShards = 16;
  // The code stored for `ids` (ascending), or kMissing.
  uint32_t find(const uint32_t* ids, size_t n) const;
  // Stores `code` for `ids`, which must be missing.
  void insert(const uint32_t* ids, size_t n, uint32_t code);
  // The code stored for `ids`, storing `code` first when it is missing.
  uint32_t emplace(const uint32_t* ids, size_t n, uint32_t code);
  // The shard that holds `ids`; one thread at a time may emplace in a shard.
  static unsigned shard_of(const uint32_t* ids, size_t n);
  size_t size() const;
  void clear();

 private:
  // Up to three ids below 2^21 - 1 packed into one word, else a sequence.
  static bool pack(const uint32_t* ids, size_t n, uint64_t* out);
  struct Shard {
    boost::unordered_flat_map<uint64_t, uint32_t, Hash, Equal,
                              BigBlockAllocator<std::pair<const uint64_t, uint32_t>>>
        packed;
    IdSeqInterner long_keys;
    std::vector<uint32_t> long_codes;
  };
  Shard shards_[kShards];
};

class BindState {
 public:
  // `track_all`: every combination is kept in the decided table (a caller's
  // RuleCache is filled); otherwise only those that orders can differ on.
  BindState(const logic::Constants& constants, bool track_all);
  BindState(const BindState&) = delete;
  BindState& operator=(const BindState&) = delete;

  uint32_t add_literal(std::string_view text) { return literals_.add(text); }
  std::string_view literal_text(uint32_t id) const { return literals_.text(id); }
  uint32_t literal_count() const { return literals_.size(); }
  // The ids of texts already interned (kNoId for the others).
  uint32_t find_literal(std::string_view text) const { return literals_.find(text); }

  uint32_t add_rule(std::string_view text);
  std::string_view rule_text(uint32_t id) const { return rules_.text(id); }
  uint32_t rule_count() const { return rules_.size(); }

  // Takes another ConstantList for the calls to come: literals are parsed
  // again (their link variables depend on it); verdicts stay.
  void set_constants(const logic::Constants& constants) { literals_.set_constants(constants); }
  bool tracks_all() const { return track_all_; }
  size_t decided_count() const { return decided_.size(); }

 private:
  friend class Binder;
  friend class Walker;

  LiteralTable literals_;
  bool track_all_;
  IdSeqInterner forms_;              // canonical forms
  std::vector<uint32_t> form_rule_;  // per form: rule id
  Interner rules_;                   // rule texts
  std::vector<int32_t> distinct_;    // per rule: the distinct-argument count, -1 unknown
  std::vector<uint32_t> chain_;      // per rule: the chain-ordered rule, kNoId dropped
  DecidedTable decided_;
};

class Walker;
struct ExampleResult;

class Binder {
 public:
  // One call's binding of `theory` (its body predicates) with the head
  // `head` over `state`, which must outlive the binder.
  Binder(BindState& state, std::string_view head, const std::vector<std::string_view>& theory,
         BindOptions options);
  ~Binder();
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  BindState& state() { return state_; }
  uint32_t add_literal(std::string_view text) { return state_.add_literal(text); }
  std::string_view literal_text(uint32_t id) const { return state_.literal_text(id); }
  uint32_t add_rule(std::string_view text) { return state_.add_rule(text); }
  std::string_view rule_text(uint32_t id) const { return state_.rule_text(id); }

  // The rules bound to one working bottom clause (literal ids in clause
  // order), as rule ids in the order found, each once. `store` is the
  // caller's RuleCache, or null when the state is the run's own.
  std::vector<uint32_t> bind(const std::vector<uint32_t>& clause, RuleCacheStore* store);

  // Whether bind_batch can spread work over threads: not with pruning,
  // which adds literals while it binds.
  bool batches() const { return !options_.optimize; }

  // The literal ids of the texts of each clause, the texts looked up in
  // parallel over `pool` (`released` as for bind_batch) and the new ones
  // added one after the other.
  std::vector<std::vector<uint32_t>> intern_batch(
      const std::vector<std::vector<std::string_view>>& clauses, parallel::Pool& pool,
      const parallel::Released& released);

  // bind() of each clause in order, the walks spread over `pool`;
  // `released(work)` runs the walks with the host's lock released, and
  // `done(i, rules)` takes the result of clause i, in order, on the
  // calling thread. An error ends the batch after the clauses before it
  // are done, leaving the state as bind() one after the other would.
  void bind_batch(const std::vector<std::vector<uint32_t>>& clauses, RuleCacheStore* store,
                  parallel::Pool& pool, const parallel::Released& released,
                  const std::function<void(size_t, const std::vector<uint32_t>&)>& done);

 private:
  friend class Walker;
  struct Candidate {
    std::vector<uint32_t> predicates;  // per body literal
    // Predicates that occur more than once: the predicate and its positions.
    std::vector<std::pair<uint32_t, std::vector<size_t>>> repeated;
    bool tracked = false;  // its combinations go through the decided table
  };

  // Parses every literal of the clauses that a candidate can use, the
  // reading spread over `pool`; a literal whose parse fails stays unparsed
  // (its example is then bound one at a time, which raises the parse error
  // where it belongs).
  void prepare(const std::vector<std::vector<uint32_t>>& clauses, parallel::Pool& pool,
               const parallel::Released& released);

  // The parallel walk of a batch: each clause bound against the state as it
  // stood before the batch, what is new kept by the worker that walked it.
  std::vector<ExampleResult> walk_batch(const std::vector<std::vector<uint32_t>>& clauses,
                                        parallel::Pool& pool, const parallel::Released& released);
  // hand_out(upto): the entries of the examples before `upto` handed to the
  // caller, in order, those whose walk failed bound first one at a time.
  using HandOut = std::function<void(size_t)>;
  // The merge of a walked batch into the run's own table, then into
  // `entries` and out.
  void merge_by_shard(std::vector<ExampleResult>& results,
                      std::vector<std::vector<uint32_t>>& entries, parallel::Pool& pool,
                      const parallel::Released& released, const HandOut& hand_out);
  // The combinations new to the state of examples [from, end), each decided
  // by the first example that reached it, shard by shard over `pool`; per
  // example whether one of its own was decided otherwise.
  std::vector<uint8_t> decide_by_shard(const std::vector<ExampleResult>& results, size_t from,
                                       size_t end,
                                       const std::vector<std::vector<uint32_t>>& global_of,
                                       parallel::Pool& pool, const parallel::Released& released);
  // The merge of a walked batch with the caller's RuleCache `store`, one
  // example after the other.
  void merge_with_store(std::vector<ExampleResult>& results,
                        std::vector<std::vector<uint32_t>>& entries, RuleCacheStore* store,
                        const HandOut& hand_out);
  // Whether every combination new to the state that `r` met is decided as
  // `r` decided it (its codes made the state's by `to_global`); for the
  // merges' checks in debug builds.
  bool decided_as(const ExampleResult& r, const std::function<uint32_t(uint32_t)>& to_global) const;

  BindState& state_;
  BindOptions options_;
  uint32_t head_ = kNoId;
  std::vector<Candidate> candidates_;
  std::vector<uint8_t> used_;    // per predicate id: a body predicate of some candidate
  std::unique_ptr<Walker> own_;  // the walker of the calling thread
  std::vector<std::unique_ptr<Walker>> workers_;
};

}  // namespace marvok::hypothesis
