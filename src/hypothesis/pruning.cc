#include "hypothesis/pruning.h"

#include <string>

#include "logic/error.h"
#include "logic/rule.h"
#include "logic/text.h"

namespace marvok::hypothesis {
namespace {

using logic::Arg;

std::string without_blanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

const std::string& need_text(const Arg& a, std::string_view literal) {
  if (!logic::is_text(a))
    throw Error(ErrorKind::kType, "literal matching takes text arguments, but " +
                                      without_blanks(literal) +
                                      " has a double-bracket list argument");
  return logic::text_of(a);
}

}  // namespace

std::optional<logic::Substitution> match_parsed(LiteralTable& table, uint32_t a, uint32_t b) {
  // parse() never moves other entries, so both references stay valid.
  const logic::ArgList& la = table.parse(a).args;
  const LiteralInfo& ib = table.parse(b);
  const std::string_view ta = table.text(a), tb = table.text(b);
  if (table.predicate(a) != table.predicate(b) || la.size() != ib.args.size()) return std::nullopt;
  logic::Substitution out;
  for (size_t i = 0; i < la.size(); ++i) {
    const Arg& x = la[i];
    const Arg& y = ib.args[i];
    if (x == y) {
      need_text(x, ta);
      out.emplace_back(x, y);
      continue;
    }
    const std::string& xs = need_text(x, ta);
    if (text::isdigit(xs) && text::isdigit(need_text(y, tb))) return std::nullopt;
    if (text::isupper(xs)) {
      out.emplace_back(x, y);
    } else if (text::isupper(need_text(y, tb))) {
      out.emplace_back(y, x);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::vector<uint32_t>> prune_positions(LiteralTable& table,
                                                   const std::vector<IdSpan>& positions) {
  std::vector<std::vector<uint32_t>> result;
  logic::Substitution watch_all;  // the BindingWatchList
  for (size_t k = 0; k < positions.size(); ++k) {
    std::vector<uint32_t> kept;
    logic::Substitution watch;
    for (uint32_t i : positions[k]) {
      bool dropped = false;
      for (uint32_t j : kept) {
        std::optional<logic::Substitution> s = match_parsed(table, j, i);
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
        rebuilt.push_back(table.add(text));
      }
      if (!rebuilt.empty()) result.push_back(std::move(rebuilt));
    }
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
