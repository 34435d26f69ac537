#include "hypothesis/relation.h"

#include <algorithm>

#include "base/interrupt.h"
#include "hypothesis/literal_table.h"
#include "logic/literal.h"

namespace marvok::hypothesis {
namespace {

// Which ordered predicate pairs the relation holds: one bit per pair.
class PairMatrix {
 public:
  // Makes room for predicate ids below `n`.
  void resize(uint32_t n) {
    if (n <= n_) return;
    uint32_t words = (n + 63) / 64;
    std::vector<uint64_t> bits(static_cast<size_t>(n) * words, 0);
    for (uint32_t p = 0; p < n_; ++p)
      std::copy_n(bits_.begin() + static_cast<size_t>(p) * words_, words_,
                  bits.begin() + static_cast<size_t>(p) * words);
    bits_.swap(bits);
    n_ = n;
    words_ = words;
  }
  // The pair [p, q] is in the relation (both ids below the size).
  bool has(uint32_t p, uint32_t q) const {
    return bits_[static_cast<size_t>(p) * words_ + q / 64] >> (q % 64) & 1;
  }
  // Records the pair [p, q] (both ids below the size).
  void set(uint32_t p, uint32_t q) {
    bits_[static_cast<size_t>(p) * words_ + q / 64] |= uint64_t{1} << (q % 64);
  }

 private:
  std::vector<uint64_t> bits_;
  uint32_t n_ = 0, words_ = 0;
};

// The relation of one call: the literal table, the pairs found in order,
// and the per-clause index of linking variables.
class RelationBuilder {
 public:
  RelationBuilder(std::string_view head, const logic::Constants& constants, bool set_chain)
      : table_(constants), set_chain_(set_chain) {
    logic::Literal lit = logic::read_literal(head);
    head_predicate_ = table_.predicates().intern(lit.predicate);
    head_args_ = std::move(lit.args);
    // Under set_chain the head's texts leave the linking variables.
    for (const logic::Arg& a : head_args_)
      if (logic::is_text(a)) head_vars_.push_back(table_.variables().intern(logic::text_of(a)));
    std::sort(head_vars_.begin(), head_vars_.end());
  }

  // Adds the pairs of one bottom clause, in the order of the plain scan:
  // head pairs in literal order, then body pairs by first literal, then by
  // second literal.
  void add_clause(const std::vector<std::string_view>& clause);

  std::vector<PredicatePair> result() const {
    std::vector<PredicatePair> out;
    out.reserve(found_.size());
    for (const auto& [p, q] : found_)
      out.emplace_back(std::string(table_.predicates().text(p)),
                       std::string(table_.predicates().text(q)));
    return out;
  }

 private:
  // One run of equal (variable, predicate) in the clause's index: the
  // positions of the literals of that predicate that hold that variable.
  struct Group {
    uint32_t predicate;
    uint32_t begin, end;  // into positions_
    uint32_t cursor;      // first position not yet passed by the scan
  };
  struct Entry {
    uint32_t var_local, pred_local;  // numbers within the clause
    uint32_t position, var, predicate;
  };

  void add(uint32_t p, uint32_t q) {
    pairs_.set(p, q);
    found_.emplace_back(p, q);
  }
  bool shares_with_head(uint32_t id);
  const std::vector<uint32_t>& linking(uint32_t id);
  void index_clause();
  void body_pairs();

  LiteralTable table_;
  bool set_chain_;
  uint32_t head_predicate_ = kNoId;
  logic::ArgList head_args_;
  std::vector<uint32_t> head_vars_;  // variable ids of the head's texts, sorted
  PairMatrix pairs_;
  std::vector<std::pair<uint32_t, uint32_t>> found_;
  std::vector<int8_t> head_share_;            // per literal id: -1 unknown
  std::vector<int8_t> chain_known_;           // per literal id, with set_chain
  std::vector<std::vector<uint32_t>> chain_;  // per literal id, with set_chain
  interrupt::Ticker ticker_{1u << 14};

  // The clause being scanned.
  std::vector<uint32_t> ids_, preds_;
  std::vector<Entry> entries_, sorted_;
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> pred_stamp_, pred_local_;  // per predicate id
  std::vector<uint32_t> positions_;
  std::vector<Group> groups_;
  std::vector<uint32_t> var_stamp_, var_from_, var_to_;  // per variable id: its groups
  uint32_t stamp_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> met_;  // (position, predicate)
};

// Some argument of the literal equals, as text or list, a head argument.
bool RelationBuilder::shares_with_head(uint32_t id) {
  if (head_share_.size() <= id) head_share_.resize(table_.size(), -1);
  int8_t& known = head_share_[id];
  if (known < 0) {
    bool shares = false;
    for (const logic::Arg& x : head_args_)
      for (const logic::Arg& y : table_.info(id).args)
        if (x == y) shares = true;
    known = shares ? 1 : 0;
  }
  return known == 1;
}

// The linking variables of a parsed literal: its variables not in the
// ConstantList, without the head arguments under set_chain; distinct ids.
const std::vector<uint32_t>& RelationBuilder::linking(uint32_t id) {
  const std::vector<uint32_t>& vars = table_.info(id).link_vars;
  if (!set_chain_) return vars;
  if (chain_known_.size() <= id) {
    chain_known_.resize(table_.size(), 0);
    chain_.resize(table_.size());
  }
  if (!chain_known_[id]) {
    for (uint32_t v : vars)
      if (!std::binary_search(head_vars_.begin(), head_vars_.end(), v)) chain_[id].push_back(v);
    chain_known_[id] = 1;
  }
  return chain_[id];
}

void RelationBuilder::add_clause(const std::vector<std::string_view>& clause) {
  ids_.clear();
  preds_.clear();
  for (std::string_view text : clause) {
    ticker_.tick();
    uint32_t id = table_.add(text);
    if (table_.parse(id).has_sublist)
      logic::throw_double_bracket(ErrorKind::kValue, "the predicate relation", text);
    ids_.push_back(id);
    preds_.push_back(table_.predicate(id));
  }
  pairs_.resize(table_.predicates().size());
  const uint32_t h = head_predicate_;
  for (uint32_t id : ids_) {
    uint32_t q = table_.predicate(id);
    if (!pairs_.has(h, q) && shares_with_head(id)) add(h, q);
  }
  index_clause();
  body_pairs();
}

// Groups the clause's positions by linking variable, then by predicate,
// each group in ascending position order: two stable counting sorts, by
// the predicate's then by the variable's number in order of first sight.
void RelationBuilder::index_clause() {
  if (var_stamp_.size() < table_.variables().size()) {
    var_stamp_.resize(table_.variables().size(), 0);
    var_from_.resize(table_.variables().size());
    var_to_.resize(table_.variables().size());
  }
  if (pred_stamp_.size() < table_.predicates().size()) {
    pred_stamp_.resize(table_.predicates().size(), 0);
    pred_local_.resize(table_.predicates().size());
  }
  ++stamp_;
  entries_.clear();
  uint32_t n_vars = 0, n_preds = 0;
  for (uint32_t k = 0; k < ids_.size(); ++k) {
    uint32_t q = preds_[k];
    for (uint32_t v : linking(ids_[k])) {
      if (var_stamp_[v] != stamp_) {
        var_stamp_[v] = stamp_;
        var_from_[v] = n_vars++;  // its number for now; its groups below
      }
      if (pred_stamp_[q] != stamp_) {
        pred_stamp_[q] = stamp_;
        pred_local_[q] = n_preds++;
      }
      entries_.push_back({var_from_[v], pred_local_[q], k, v, q});
    }
  }
  auto counting_sort = [&](std::vector<Entry>& from, std::vector<Entry>& to, uint32_t buckets,
                           uint32_t Entry::*key) {
    counts_.assign(buckets + 1, 0);
    for (const Entry& e : from) ++counts_[e.*key + 1];
    for (uint32_t b = 0; b < buckets; ++b) counts_[b + 1] += counts_[b];
    to.resize(from.size());
    for (const Entry& e : from) to[counts_[e.*key]++] = e;
  };
  counting_sort(entries_, sorted_, n_preds, &Entry::pred_local);
  counting_sort(sorted_, entries_, n_vars, &Entry::var_local);

  positions_.clear();
  groups_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    bool new_var = i == 0 || entries_[i - 1].var_local != e.var_local;
    if (new_var || entries_[i - 1].pred_local != e.pred_local) {
      uint32_t at = static_cast<uint32_t>(positions_.size());
      groups_.push_back({e.predicate, at, at, at});
    }
    if (new_var) var_from_[e.var] = static_cast<uint32_t>(groups_.size() - 1);
    var_to_[e.var] = static_cast<uint32_t>(groups_.size());
    positions_.push_back(e.position);
    groups_.back().end = static_cast<uint32_t>(positions_.size());
  }
}

// For each literal a in order: every predicate q for which [p, q] (p the
// predicate of a) is not yet in the relation and some later literal of q
// shares a linking variable with a gives the pair [p, q], these pairs in
// the order of the first such literal of each q. This is what the plain
// scan over all later literals b finds, without touching the pairs of
// b that the relation holds already.
void RelationBuilder::body_pairs() {
  for (uint32_t a = 0; a < ids_.size(); ++a) {
    ticker_.tick();
    const uint32_t p = preds_[a];
    met_.clear();
    for (uint32_t v : linking(ids_[a])) {
      if (var_stamp_[v] != stamp_) continue;
      for (uint32_t g = var_from_[v]; g < var_to_[v]; ++g) {
        Group& group = groups_[g];
        if (pairs_.has(p, group.predicate)) continue;
        while (group.cursor < group.end && positions_[group.cursor] <= a) ++group.cursor;
        if (group.cursor < group.end) met_.emplace_back(positions_[group.cursor], group.predicate);
      }
    }
    if (met_.empty()) continue;
    std::sort(met_.begin(), met_.end());
    for (const auto& [position, q] : met_)
      if (!pairs_.has(p, q)) add(p, q);
  }
}

}  // namespace

std::vector<PredicatePair> predicate_relation(
    std::string_view head, const std::vector<std::vector<std::string_view>>& clauses,
    const logic::Constants& constants, bool set_chain) {
  RelationBuilder builder(head, constants, set_chain);
  for (const auto& clause : clauses) builder.add_clause(clause);
  return builder.result();
}

}  // namespace marvok::hypothesis
