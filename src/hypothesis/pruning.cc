/*
 * Prunes candidate literals position by position. Within a position, a literal is dropped when it
 * matches an earlier kept one with a non-empty Substitution, and the pairs of that match are
 * gathered. From the second position on, kept literals are rebuilt by rewriting their variable
 * arguments through the pairs gathered at earlier positions, and the new texts are added to the
 * table.
 */
#include "hypothesis/pruning.h"

#include <string>

#include "base/interrupt.h"
#include "logic/rule.h"

namespace marvok::hypothesis {

using logic::Arg;

// Flattened: pruning calls this for every pair of literals it compares,
// and the inlined matching and Substitution handling keep that loop fast.
[[gnu::flatten]] std::optional<logic::Substitution> match_parsed(LiteralTable& table, uint32_t a,
                                                                 uint32_t b) {
  // parse() never moves other entries, so both references stay valid.
  const logic::ArgList& la = table.parse(a).args;
  const logic::ArgList& lb = table.parse(b).args;
  // Both literals are parsed before the predicates are compared, so a parse error raises even when
  // the predicates differ.
  if (table.predicate(a) != table.predicate(b)) return std::nullopt;
  return logic::match_args(la, lb, table.text(a), table.text(b));
}

std::vector<std::vector<uint32_t>> prune_positions(LiteralTable& table,
                                                   const std::vector<IdSpan>& positions) {
  std::vector<std::vector<uint32_t>> result;
  logic::Substitution watch_all;  // the BindingWatchList
  interrupt::Ticker ticker;
  for (size_t k = 0; k < positions.size(); ++k) {
    std::vector<uint32_t> kept;
    logic::Substitution watch;
    for (uint32_t i : positions[k]) {
      ticker.tick();
      bool dropped = false;
      for (uint32_t j : kept) {
        std::optional<logic::Substitution> s = match_parsed(table, j, i);
        // A match with an empty Substitution does not drop the literal.
        if (s && !s->empty()) {
          watch.insert(watch.end(), s->begin(), s->end());
          dropped = true;
          break;
        }
      }
      if (!dropped) kept.push_back(i);
    }
    if (k == 0) {
      result.push_back(std::move(kept));
    } else {
      std::vector<uint32_t> rebuilt;
      for (uint32_t lit : kept) {
        const LiteralInfo& info = table.parse(lit);
        logic::ArgList args;
        args.reserve(info.args.size());
        for (size_t a = 0; a < info.args.size(); ++a) {
          const Arg& arg = info.args[a];
          if (!info.is_var[a]) {
            args.push_back(arg);
            continue;
          }
          // A variable that is itself a key stays; otherwise the first pair whose value it equals
          // gives its key. With the pair (X, Y), an argument Y becomes X and X stays.
          bool is_key = false;
          for (const auto& entry : watch_all)
            if (entry.first == arg) {
              is_key = true;
              break;
            }
          const Arg* replacement = &arg;
          if (!is_key)
            for (const auto& entry : watch_all)
              if (entry.second == arg) {
                replacement = &entry.first;
                break;
              }
          args.push_back(*replacement);
        }
        if (args.empty()) continue;
        std::string text = logic::build_literal(table.predicates().text(info.predicate), args);
        // add may grow the table's entries, so info is not used after this call.
        rebuilt.push_back(table.add(text));
      }
      if (!rebuilt.empty()) result.push_back(std::move(rebuilt));
    }
    // Merged after the rebuild, so a position's own pairs rewrite only later positions; equal
    // pairs are stored once.
    for (auto& entry : watch) {
      bool present = false;
      for (const auto& e : watch_all)
        if (e == entry) {
          present = true;
          break;
        }
      if (!present) watch_all.push_back(std::move(entry));
    }
  }
  return result;
}

}  // namespace marvok::hypothesis
