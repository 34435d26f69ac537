// The abduction run: rules with one abducible body literal matched against
// examples and their bottom clauses, the abducible literal grounded from
// the joined bindings, and the facts counted.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abduction/grounding.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/parallel.h"
#include "logic/literal.h"
#include "logic/match.h"
#include "logic/terms.h"

namespace marvok::abduction {

// A bottom clause as the run reads it. When `error` is set, the clause
// cannot be read (a value that is not iterable, or an element that is not
// text): the error is raised when a condition first scans it.
struct BottomClause {
  std::vector<std::string_view> literals;
  std::optional<std::pair<ErrorKind, std::string>> error;
};

// Where a run reads its examples, under the host's lock.
class ExampleReader {
 public:
  virtual ~ExampleReader() = default;
  // A batch of examples is about to be read: what was read for the
  // previous one is no longer used.
  virtual void begin_batch() = 0;
  // Reads example i: looks it up and, when `full`, gives its ExampleAtom
  // and bottom clause (valid until the next batch). False when the reading
  // failed in a way that is raised after the examples before it (the host
  // keeps the error); other errors are thrown at once.
  virtual bool read(size_t i, bool full, std::string_view& example, BottomClause& clause) = 0;
  // Raises the error kept by read().
  [[noreturn]] virtual void raise_kept() = 0;
};

class AbductionRun {
 public:
  // Takes the abducible literals out of `rules`; each rule is paired with
  // its own first abducible literal, and a rule without one yields nothing.
  AbductionRun(const std::vector<std::string_view>& rules, const Abducible& abducible);
  AbductionRun(const AbductionRun&) = delete;
  AbductionRun& operator=(const AbductionRun&) = delete;

  // The number of rules (with or without an abducible literal).
  size_t rules() const { return rule_count_; }

  // Abduces from one example: its ExampleAtom, its HeadTemplate and its
  // bottom clause.
  void add_example(std::string_view example, std::string_view head_template,
                   const BottomClause& clause);

  // Abduces from a batch of examples (ExampleAtoms with their bottom
  // clauses), each HeadTemplate made over `constants`; polls for a stop.
  void add_examples(const std::vector<std::string_view>& examples,
                    const std::vector<BottomClause>& clauses, const logic::Constants& constants);

  // Abduces from examples 0 .. n-1 of `reader` in batches of 512: each
  // batch read, then abduced by released(work) (the host's lock released
  // where `constants` allows); a reading error is raised after the
  // examples before it.
  void add_all(ExampleReader& reader, size_t n, const logic::Constants& constants,
               const parallel::Released& released);

  FactCounts& facts() { return facts_; }
  const FactCounts& facts() const { return facts_; }

 private:
  // A literal read once; a reading error is raised when it is first used.
  struct Read {
    std::string text;  // blanks removed
    std::string predicate;
    logic::ArgList args;
    std::optional<std::pair<ErrorKind, std::string>> error;
    void check() const {
      if (error) throw Error(error->first, error->second);
    }
  };
  struct Pair {
    size_t p, q;
    std::vector<std::string> common;  // shared arguments, in code-point order
  };
  struct Condition {
    Read read;
    uint32_t slot = 0;  // its predicate's bucket
  };
  struct Rule {
    Read head;
    std::vector<Condition> conditions;
    std::vector<Pair> pairs;
    std::string abducible_text;               // its own first abducible literal
    std::optional<GroundTemplate> abducible;  // read at its first grounding
    bool scan_all = false;                    // a condition can raise: scan every one, as given
  };
  struct ClauseLiteral {
    uint32_t slot;
    Read read;
  };

  // The literal read with blanks removed first, as matching reads it.
  static Read read(std::string_view text);
  // Literal matching on literals read once, raising their reading errors.
  static std::optional<logic::Substitution> match(const Read& a, const Read& b);
  // The example's literals whose predicate some condition has, by bucket.
  void fill_buckets(const BottomClause& clause);
  // One rule on one example: its facts counted into facts_.
  void apply(Rule& rule, const Read& example, const Read& head_template,
             const BottomClause& clause);
  // The matches of each condition of `rule` in the filled buckets that
  // agree with the head's bindings `c` (against the head template), into
  // `accepted`; false when a condition has none.
  bool accept(const Rule& rule, const std::optional<logic::Substitution>& c, const Read& example,
              const Read& head_template,
              std::vector<std::vector<logic::Substitution>>& accepted) const;

  size_t rule_count_ = 0;
  std::vector<Rule> rules_;  // the rules with an abducible literal
  TextMap<uint32_t> slots_;  // condition predicate -> bucket
  FactCounts facts_;

  // Per example.
  std::vector<ClauseLiteral> clause_;
  std::vector<std::vector<uint32_t>> buckets_;
  bool filled_ = false;
  bool clause_can_raise_ = false;
};

// The integer part of n × (count − 1) / count under the host's true
// division: the predictive value of a fact derived `count` times over `n`
// examples.
int64_t predictive_value(int64_t n, int64_t count);

// The AbducedFactsFile text: the header line, then a line per fact (the
// fact, a tab, its value) in code-point order of the facts.
std::string facts_file_text(const std::vector<std::pair<std::string, int64_t>>& facts);

}  // namespace marvok::abduction
