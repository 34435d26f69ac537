#include "hypothesis/shapes.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/interrupt.h"
#include "hypothesis/arity.h"
#include "hypothesis/literal_table.h"
#include "logic/rule.h"

namespace marvok::hypothesis {

// ---------------------------------------------------------------- local track

bool LocalShapeTrack::ids_of(const std::vector<std::string_view>& key, bool add) {
  ids_.clear();
  for (std::string_view name : key) {
    const uint32_t id = add ? names_.intern(name) : names_.find(name);
    if (id == Interner::kNone) return false;
    ids_.push_back(id);
  }
  return true;
}

bool LocalShapeTrack::contains(const std::vector<std::string_view>& key) {
  return ids_of(key, false) && keys_.find(ids_) != IdSeqInterner::kNone;
}

void LocalShapeTrack::add(const std::vector<std::string_view>& key) {
  ids_of(key, true);
  keys_.intern(ids_);
}

namespace {

// The shape of a subset whose literals have `arities` arguments, in subset
// order: body literal k is named by the VariableName of k + 1, and its
// arguments are fresh VariableNames counted on from `head_arity`.
std::string shape_text(std::string_view shape_head, size_t head_arity,
                       std::span<const uint32_t> arities) {
  int64_t counter = static_cast<int64_t>(head_arity);
  std::vector<std::string> body;
  body.reserve(arities.size());
  for (size_t k = 0; k < arities.size(); ++k) {
    logic::ArgList vars;
    for (size_t a = 0; a < arities[k]; ++a) vars.emplace_back(logic::variable_name(counter++));
    body.push_back(logic::build_literal(logic::variable_name(static_cast<int64_t>(k) + 1), vars));
  }
  return logic::build_rule(shape_head, body);
}

// The next choice of pick.size() positions below `n` in lexicographic
// order; false after the last.
bool next_combination(std::vector<size_t>& pick, size_t n) {
  const size_t l = pick.size();
  size_t i = l;
  while (i > 0 && pick[i - 1] == n - l + i - 1) --i;
  if (i == 0) return false;
  ++pick[i - 1];
  for (size_t j = i; j < l; ++j) pick[j] = pick[j - 1] + 1;
  return true;
}

// The shapes of one clause, one subset after the other, the track asked
// before each link test.
class InTurn {
 public:
  InTurn(const std::vector<std::string_view>& clause, std::string_view head,
         const logic::Constants& constants, ShapeTrack& track)
      : table_(constants), track_(track) {
    head_ = table_.add(head);
    head_arity_ = table_.parse(head_).args.size();
    shape_head_ = logic::build_literal("A", table_.parse(head_).args);
    ids_.reserve(clause.size());
    for (std::string_view text : clause) ids_.push_back(table_.add(text));
  }

  // The shapes of every subset of each length, each text once.
  std::vector<std::string> shapes(const std::vector<int64_t>& lengths) {
    const size_t n = ids_.size();
    interrupt::Ticker ticker;
    for (int64_t length : lengths) {
      if (length < 0 || static_cast<uint64_t>(length) > n) continue;
      pick_.resize(static_cast<size_t>(length));
      for (size_t i = 0; i < pick_.size(); ++i) pick_[i] = i;
      do {
        ticker.tick();
        visit();
      } while (next_combination(pick_, n));
    }
    return std::move(out_);
  }

 private:
  // The link test on the literals of pick_, in order.
  bool linked() {
    const LiteralInfo& h = table_.parse(head_);
    if (h.link_error) throw_link_error(table_.text(head_));
    bound_.assign(table_.variables().size(), 0);
    for (uint32_t v : h.link_vars) bound_[v] = 1;
    for (size_t i : pick_) {
      const LiteralInfo& info = table_.parse(ids_[i]);
      if (info.link_error) throw_link_error(table_.text(ids_[i]));
      if (bound_.size() < table_.variables().size()) bound_.resize(table_.variables().size(), 0);
      bool shared = false;
      for (uint32_t v : info.link_vars)
        if (bound_[v]) {
          shared = true;
          break;
        }
      if (!shared) return false;
      for (uint32_t v : info.link_vars) bound_[v] = 1;
    }
    return true;
  }

  // One subset: its shape when its key is new and it is linked.
  void visit() {
    key_.clear();
    for (size_t i : pick_) key_.push_back(table_.predicates().text(table_.predicate(ids_[i])));
    std::sort(key_.begin(), key_.end());
    if (track_.contains(key_)) return;
    if (!linked()) return;
    arities_.clear();
    for (size_t i : pick_)
      arities_.push_back(static_cast<uint32_t>(table_.parse(ids_[i]).args.size()));
    std::string shape = shape_text(shape_head_, head_arity_, arities_);
    track_.add(key_);
    if (made_.insert(shape).second) out_.push_back(std::move(shape));
  }

  LiteralTable table_;
  ShapeTrack& track_;
  uint32_t head_ = kNoId;
  size_t head_arity_ = 0;
  std::string shape_head_;
  std::vector<uint32_t> ids_;
  std::vector<size_t> pick_;
  std::vector<uint32_t> arities_;
  std::vector<std::string_view> key_;
  std::vector<uint8_t> bound_;
  std::vector<std::string> out_;
  FlatSet<std::string> made_;
};

// Cuts each clause of more than 50 literals to the first literal of each
// predicate; the length of the longest clause then.
size_t cut_long_clauses(std::vector<std::vector<std::string_view>>& clauses) {
  size_t longest = 0;
  for (auto& clause : clauses) {
    if (clause.size() > 50) {
      std::vector<std::string_view> reduced;
      for (size_t k : first_of_each_predicate(clause)) reduced.push_back(clause[k]);
      clause = std::move(reduced);
    }
    longest = std::max(longest, clause.size());
  }
  return longest;
}

// ---------------------------------------------------------------- over a pool

// The sample read up front, shared read-only by the walks.
struct Sample {
  explicit Sample(const logic::Constants& constants) : table(constants) {}

  LiteralTable table;
  uint32_t head = kNoId;
  size_t head_arity = 0;
  std::string shape_head;
  std::vector<int64_t> lengths;
  std::vector<std::vector<uint32_t>> clauses;  // literal ids
  std::vector<std::exception_ptr> failed;      // per clause: the error of taking its texts
  std::vector<uint8_t> unread;                 // per literal id: its reading failed
};

// A set of keys (sequences of predicate ids, ascending): each packed into
// one word when its ids fit (`bits` bits an id, plus one, so that keys of
// different lengths differ), else interned as a sequence.
class KeySet {
 public:
  // Keys over predicate ids below `predicates`.
  explicit KeySet(uint32_t predicates) {
    while (bits_ < 32 && (uint64_t{1} << bits_) <= predicates) ++bits_;
  }
  // Whether `key` is in the set.
  bool contains(std::span<const uint32_t> key) const {
    uint64_t word;
    if (pack(key, &word)) return packed_.contains(word);
    return long_.find(key) != IdSeqInterner::kNone;
  }
  // Adds `key`; false when it was there.
  bool insert(std::span<const uint32_t> key) {
    uint64_t word;
    if (pack(key, &word)) return packed_.insert(word).second;
    const uint32_t before = long_.size();
    return long_.intern(key) == before;
  }
  // Empties the set.
  void clear() {
    packed_.clear();
    long_.clear();
  }

 private:
  // `key` as one word, when it fits.
  bool pack(std::span<const uint32_t> key, uint64_t* out) const {
    if (key.size() * bits_ > 64) return false;
    uint64_t word = 0;
    for (uint32_t id : key) word = (word << bits_) | (id + 1);
    *out = word;
    return true;
  }

  unsigned bits_ = 1;
  FlatSet<uint64_t> packed_;
  IdSeqInterner long_;
};

// What a walk records for one clause, in the order met, for each key new
// to the clause and to the track before its wave: the kind, the key's
// length and the key, then for kMade (the subset is linked) the argument
// counts of its literals, for kRaises (the link test raises at the head or
// a literal) that one's id.
enum : uint32_t { kMade = 0, kRaises = 1 };

// The walk of one worker: the subsets of one clause at a time, depth first
// over positions in lexicographic order, a subtree skipped as soon as its
// first literals fail the link test (every subset under it would fail it
// too, at the same literal).
class ShapeWalk {
 public:
  explicit ShapeWalk(const Sample& s) : s_(s), mine_(s.table.predicates().size()) {}

  // The records of clause `k` (see kMade), its keys looked up in `known`.
  void walk(size_t k, const KeySet& known, std::vector<uint32_t>& out) {
    out.clear();
    if (s_.failed[k]) return;
    known_ = &known;
    out_ = &out;
    mine_.clear();
    set_up(s_.clauses[k]);
    const LiteralInfo& head = s_.table.info(s_.head);
    const uint32_t head_poison = head.link_error ? s_.head : kNoId;
    for (uint32_t v : head.link_vars) ++bound_[v];
    for (int64_t length : s_.lengths) {
      if (length < 0 || static_cast<uint64_t>(length) > lits_.size()) continue;
      length_ = static_cast<size_t>(length);
      pick_.assign(length_, kNoId);
      sorted_.assign((length_ + 1) * (length_ + 1), 0);
      poison_ = head_poison;
      descend(0, 0);
    }
    for (uint32_t v : head.link_vars) --bound_[v];
  }

 private:
  // The clause's literals with what the walk reads of them.
  void set_up(const std::vector<uint32_t>& clause) {
    lits_ = clause;
    predicates_.clear();
    arities_.clear();
    poisons_.clear();
    for (uint32_t lit : clause) {
      predicates_.push_back(s_.table.predicate(lit));
      arities_.push_back(static_cast<uint32_t>(s_.table.info(lit).args.size()));
      poisons_.push_back(s_.unread[lit] || s_.table.info(lit).link_error);
    }
    if (bound_.size() < s_.table.variables().size()) bound_.resize(s_.table.variables().size(), 0);
  }

  // The subsets that extend pick_[0 .. depth) with positions from `from` on.
  void descend(size_t depth, size_t from) {
    if (depth == length_) return leaf();
    const size_t last = lits_.size() - (length_ - depth);  // the last position that fits
    for (size_t i = from; i <= last; ++i) {
      ticker_.tick();
      const bool raises_here = poison_ == kNoId && poisons_[i];
      const std::vector<uint32_t>* vars = nullptr;
      if (raises_here) {
        poison_ = lits_[i];
      } else if (poison_ == kNoId) {
        vars = &s_.table.info(lits_[i]).link_vars;
        if (!shares(*vars)) continue;
        for (uint32_t v : *vars) ++bound_[v];
      }
      pick_[depth] = arities_[i];
      insert_sorted(depth, predicates_[i]);
      descend(depth + 1, i + 1);
      if (raises_here) poison_ = kNoId;
      if (vars)
        for (uint32_t v : *vars) --bound_[v];
    }
  }

  // Whether a literal with the link variables `vars` shares one with the
  // head or the literals picked so far.
  bool shares(const std::vector<uint32_t>& vars) const {
    for (uint32_t v : vars)
      if (bound_[v]) return true;
    return false;
  }

  // Row depth + 1 of sorted_: row `depth` with `p` put in its place.
  void insert_sorted(size_t depth, uint32_t p) {
    const size_t w = length_ + 1;
    const uint32_t* row = sorted_.data() + depth * w;
    uint32_t* next = sorted_.data() + (depth + 1) * w;
    size_t j = 0;
    for (; j < depth && row[j] <= p; ++j) next[j] = row[j];
    next[j] = p;
    for (; j < depth; ++j) next[j + 1] = row[j];
  }

  // A full subset: recorded when its key is new to the track and the clause.
  void leaf() {
    const std::span<const uint32_t> key(sorted_.data() + length_ * (length_ + 1), length_);
    if (known_->contains(key) || !mine_.insert(key)) return;
    out_->push_back(poison_ == kNoId ? kMade : kRaises);
    out_->push_back(static_cast<uint32_t>(length_));
    out_->insert(out_->end(), key.begin(), key.end());
    if (poison_ == kNoId)
      out_->insert(out_->end(), pick_.begin(), pick_.end());
    else
      out_->push_back(poison_);
  }

  const Sample& s_;
  const KeySet* known_ = nullptr;
  std::vector<uint32_t>* out_ = nullptr;
  KeySet mine_;  // the keys recorded for this clause
  std::vector<uint32_t> lits_, predicates_, arities_;
  std::vector<uint8_t> poisons_;  // per position: the link test raises at the literal
  std::vector<uint32_t> bound_;   // per variable id: how often bound
  std::vector<uint32_t> pick_;    // the argument counts of the literals picked, by depth
  std::vector<uint32_t> sorted_;  // row d: the predicates of pick_[0 .. d) ascending
  size_t length_ = 0;
  uint32_t poison_ = kNoId;  // the literal (or head) at which the picked ones raise
  interrupt::Ticker ticker_;
};

// Takes the head and the clauses' texts into `s`. The head's errors are
// raised; a clause whose texts cannot be taken keeps its error for its turn.
void take_texts(Sample& s, std::string_view head,
                const std::vector<std::vector<std::string_view>>& clauses) {
  LiteralTable& table = s.table;
  s.head = table.add(head);
  const LiteralInfo& h = table.parse(s.head);
  s.head_arity = h.args.size();
  s.shape_head = logic::build_literal("A", h.args);
  s.clauses.resize(clauses.size());
  s.failed.resize(clauses.size());
  for (size_t k = 0; k < clauses.size(); ++k) {
    try {
      for (std::string_view text : clauses[k]) s.clauses[k].push_back(table.add(text));
    } catch (const Error&) {
      s.failed[k] = std::current_exception();
    }
  }
}

// Reads every literal of `s` once, over `pool` when `spread`; a literal
// that cannot be read is marked (the link test raises when it reaches it).
void read_literals(Sample& s, parallel::Pool& pool, bool spread) {
  LiteralTable& table = s.table;
  std::vector<uint32_t> unparsed;
  for (uint32_t id = 0; id < table.size(); ++id)
    if (!table.info(id).parsed) unparsed.push_back(id);
  std::vector<std::optional<LiteralTable::Reading>> readings(unparsed.size());
  auto read = [&](size_t k, unsigned) {
    try {
      readings[k] = table.read(unparsed[k]);
    } catch (const Error&) {
      // marked below
    }
  };
  if (spread)
    pool.for_each(unparsed.size(), read);
  else
    for (size_t k = 0; k < unparsed.size(); ++k) read(k, 0);
  s.unread.assign(table.size(), 0);
  for (size_t k = 0; k < unparsed.size(); ++k) {
    if (readings[k])
      table.settle(unparsed[k], std::move(*readings[k]));
    else
      s.unread[unparsed[k]] = 1;
  }
}

// Raises the error of the link test at `culprit` (the head or a literal).
[[noreturn]] void raise_at(const Sample& s, uint32_t culprit) {
  if (s.unread[culprit]) {
    s.table.read(culprit);  // raises the reading's error again
    throw Error(ErrorKind::kRuntime, "a literal that could not be read was read");
  }
  throw_link_error(s.table.text(culprit));
}

// The shapes of a sample in order of making, each once.
class Made {
 public:
  // Keeps `shape` unless it was made before.
  void add(std::string shape) {
    if (made_.insert(shape).second) shapes_.push_back(std::move(shape));
  }
  // Keeps the shape of a subset whose literals have `arities` arguments,
  // unless one was made before: the shape depends on nothing else.
  void add(const Sample& s, std::span<const uint32_t> arities) {
    const uint32_t before = arities_.size();
    if (arities_.intern(arities) == before)
      shapes_.push_back(shape_text(s.shape_head, s.head_arity, arities));
  }
  // The shapes kept, in order.
  std::vector<std::string> take() { return std::move(shapes_); }

 private:
  FlatSet<std::string> made_;
  IdSeqInterner arities_;
  std::vector<std::string> shapes_;
};

// Takes the records of clause `k` into `track` and `made`, as if the
// clause were walked against the track as it stands now: a key the track
// holds is skipped, a new one raises or makes its shape.
void merge_clause(const Sample& s, size_t k, const std::vector<uint32_t>& records, KeySet& track,
                  Made& made) {
  if (s.failed[k]) std::rethrow_exception(s.failed[k]);
  for (size_t at = 0; at < records.size();) {
    const uint32_t kind = records[at];
    const size_t n = records[at + 1];
    const std::span<const uint32_t> key(records.data() + at + 2, n);
    const uint32_t* rest = records.data() + at + 2 + n;
    at += 2 + n + (kind == kMade ? n : 1);
    assert(std::is_sorted(key.begin(), key.end()));
    if (!track.insert(key)) continue;  // a key of an earlier clause
    if (kind == kRaises) raise_at(s, rest[0]);
    made.add(s, std::span<const uint32_t>(rest, n));
  }
}

// Clauses walked at most per wave and worker: the waves double from one
// clause, so that the first clauses fill the track before many are walked
// against it.
constexpr size_t kWavePerWorker = 32;

// The number of subsets of the clauses over the body lengths, counted up
// to `limit` (as a double: it can be large).
double subsets_of(const std::vector<std::vector<uint32_t>>& clauses,
                  const std::vector<int64_t>& lengths, double limit) {
  double total = 0;
  for (const auto& clause : clauses) {
    const double n = static_cast<double>(clause.size());
    for (int64_t length : lengths) {
      if (length < 0 || static_cast<double>(length) > n) continue;
      double c = 1;  // C(n, length)
      for (int64_t j = 0; j < length; ++j) c = c * (n - static_cast<double>(j)) / (j + 1.0);
      total += c;
    }
    if (total >= limit) break;
  }
  return total;
}

// The shapes of the sample read into `s`: waves of clauses walked over
// `pool` when `spread` (else one clause at a time on the calling thread),
// each wave merged in clause order.
std::vector<std::string> walk_sample(const Sample& s, parallel::Pool& pool, bool spread) {
  std::vector<std::unique_ptr<ShapeWalk>> walks;
  for (unsigned w = 0; w < (spread ? pool.size() : 1); ++w)
    walks.push_back(std::make_unique<ShapeWalk>(s));
  KeySet track(s.table.predicates().size());
  Made made;
  std::vector<std::vector<uint32_t>> records;
  size_t first = 0, wave = 1;
  while (first < s.clauses.size()) {
    const size_t count = std::min(wave, s.clauses.size() - first);
    records.resize(count);
    auto walk = [&](size_t i, unsigned worker) {
      walks[worker]->walk(first + i, track, records[i]);
    };
    if (spread)
      pool.for_each(count, walk);
    else
      walk(0, 0);
    for (size_t i = 0; i < count; ++i) merge_clause(s, first + i, records[i], track, made);
    first += count;
    if (spread) wave = std::min<size_t>(wave * 2, kWavePerWorker * pool.size());
  }
  return made.take();
}

}  // namespace

std::vector<std::string> clause_shapes(const std::vector<std::string_view>& clause,
                                       std::string_view head, const logic::Constants& constants,
                                       const std::vector<int64_t>& lengths, ShapeTrack& track) {
  return InTurn(clause, head, constants, track).shapes(lengths);
}

std::vector<int64_t> body_lengths(int64_t max_literals, bool exact, size_t longest) {
  if (exact) return {max_literals};
  std::vector<int64_t> out;
  for (int64_t l = 1; l <= max_literals && static_cast<size_t>(l) <= longest; ++l) out.push_back(l);
  return out;
}

std::vector<std::string> sample_shapes(std::vector<std::vector<std::string_view>> clauses,
                                       std::string_view head, const logic::Constants& constants,
                                       int64_t max_literals, bool exact) {
  const std::vector<int64_t> lengths = body_lengths(max_literals, exact, cut_long_clauses(clauses));
  LocalShapeTrack track;
  Made made;
  for (const auto& clause : clauses)
    for (std::string& s : clause_shapes(clause, head, constants, lengths, track))
      made.add(std::move(s));
  return made.take();
}

std::vector<std::string> sample_shapes(std::vector<std::vector<std::string_view>> clauses,
                                       std::string_view head, const logic::Constants& constants,
                                       int64_t max_literals, bool exact, parallel::Pool& pool,
                                       double spread_from) {
  Sample s(constants);
  s.lengths = body_lengths(max_literals, exact, cut_long_clauses(clauses));
  if (clauses.empty()) return {};
  take_texts(s, head, clauses);
  const bool spread =
      pool.size() > 1 && subsets_of(s.clauses, s.lengths, spread_from) >= spread_from;
  read_literals(s, pool, spread);
  return walk_sample(s, pool, spread);
}

}  // namespace marvok::hypothesis
