#include "hypothesis/relation.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/interrupt.h"
#include "logic/literal.h"

namespace marvok::hypothesis {
namespace {

using logic::Arg;
using logic::ArgList;

struct ClauseLiteral {
  std::string predicate;
  ArgList args;
  std::optional<std::vector<std::string>> link;  // linking variables, computed on demand
};

bool shares_argument(const ArgList& a, const ArgList& b) {
  for (const Arg& x : a)
    for (const Arg& y : b)
      if (x == y) return true;
  return false;
}

}  // namespace

std::vector<PredicatePair> predicate_relation(
    std::string_view head, const std::vector<std::vector<std::string_view>>& clauses,
    const logic::Constants& constants, bool set_chain) {
  logic::Literal head_lit = logic::read_literal(head);
  const std::string& h = head_lit.predicate;
  std::vector<PredicatePair> relation;
  std::set<PredicatePair> present;
  auto add = [&](PredicatePair pair) {
    present.insert(pair);
    relation.push_back(std::move(pair));
  };
  auto linking = [&](ClauseLiteral& lit) -> const std::vector<std::string>& {
    if (lit.link) return *lit.link;
    std::vector<std::string> vars;
    for (const Arg& a : lit.args) {
      if (constants.contains(a)) continue;
      if (logic::term_kind(a) != logic::TermKind::kVariable) continue;
      if (set_chain &&
          std::find(head_lit.args.begin(), head_lit.args.end(), a) != head_lit.args.end())
        continue;
      vars.push_back(logic::text_of(a));
    }
    std::sort(vars.begin(), vars.end());
    vars.erase(std::unique(vars.begin(), vars.end()), vars.end());
    lit.link = std::move(vars);
    return *lit.link;
  };

  interrupt::Ticker ticker;
  for (const auto& clause : clauses) {
    std::vector<ClauseLiteral> lits;
    lits.reserve(clause.size());
    for (std::string_view text : clause) {
      logic::Literal lit = logic::read_literal(text);
      for (const Arg& a : lit.args)
        if (!logic::is_text(a))
          throw Error(ErrorKind::kValue, "bottom-clause literal " + std::string(text) +
                                             " has a double-bracket argument; the predicate "
                                             "relation takes flat arguments only");
      lits.push_back({std::move(lit.predicate), std::move(lit.args), std::nullopt});
    }
    for (const ClauseLiteral& lit : lits) {
      PredicatePair pair{h, lit.predicate};
      if (!present.count(pair) && shares_argument(head_lit.args, lit.args)) add(std::move(pair));
    }
    for (size_t a = 0; a < lits.size(); ++a) {
      for (size_t b = a + 1; b < lits.size(); ++b) {
        ticker.tick();
        PredicatePair pair{lits[a].predicate, lits[b].predicate};
        if (present.count(pair)) continue;
        const auto& va = linking(lits[a]);
        const auto& vb = linking(lits[b]);
        bool meet = false;
        for (const std::string& v : va)
          if (std::binary_search(vb.begin(), vb.end(), v)) {
            meet = true;
            break;
          }
        if (meet) add(std::move(pair));
      }
    }
  }
  return relation;
}

}  // namespace marvok::hypothesis
