// The candidate theory: meta rules instantiated with real predicates.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/interrupt.h"
#include "hypothesis/literal_table.h"
#include "logic/literal.h"

namespace marvok::hypothesis {

// Membership of the ordered pair [a, b] in the PredicateRelation.
class PairTest {
 public:
  virtual ~PairTest() = default;
  virtual bool holds(std::string_view a, std::string_view b) const = 0;
};

// The relation read natively; a relation whose elements the binding cannot
// read as text pairs is asked by the interpreter's `in` instead
// (CallerPairs in src/module/hypothesis_host.h).
class PairSet : public PairTest {
 public:
  void add(std::string_view a, std::string_view b);
  bool holds(std::string_view a, std::string_view b) const override;

 private:
  static std::string encode(std::string_view a, std::string_view b);
  FlatSet<std::string> pairs_;
};

// How `distinct` acts: `equals_true` is distinct == True, `truthy` its truth.
struct DistinctMode {
  bool equals_true = false;
  bool truthy = false;
};

// Reads a meta rule, its text with every blank removed, calling
// each(args) with the ArgumentList of each body literal in turn.
void read_meta_rule(std::string_view rule, const std::function<void(logic::ArgList)>& each);

class TheoryBuilder {
 public:
  TheoryBuilder(std::string_view hd, const PairTest& relation, DistinctMode distinct);

  // One meta rule: the ArgumentList of each body literal and, per body
  // position, the table's predicates of that arity in table order.
  void add(const std::vector<logic::ArgList>& body_args,
           const std::vector<std::vector<std::string_view>>& positions);

  const std::vector<std::string>& theory() const { return theory_; }

 private:
  void walk(size_t depth);
  void combine(size_t depth, size_t from);
  void accept();
  // [x, y] or [y, x] is in the PredicateRelation.
  bool related(std::string_view x, std::string_view y) const;
  bool may_follow(size_t depth, uint32_t id) const;

  std::string hd_;
  std::string head_predicate_;
  const PairTest& relation_;
  DistinctMode distinct_;
  Interner names_;                   // table keys
  std::vector<std::string> clause_;  // per name id: its `predicate` from the parser
  FlatSet<std::string> track_;
  FlatSet<std::string> made_;
  std::vector<std::string> theory_;

  // The meta rule being walked.
  const std::vector<logic::ArgList>* args_ = nullptr;
  std::vector<std::vector<uint32_t>> positions_;
  std::vector<uint32_t> pick_;
  interrupt::Ticker ticker_;  // polls for a stop while walking
};

}  // namespace marvok::hypothesis
