#include "tabular/render.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>

#include "base/error.h"
#include "base/text.h"
#include "logic/literal.h"
#include "logic/rule.h"
#include "logic/terms.h"

namespace marvok::tabular {

TableRanges::TableRanges(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& table) {
  for (const auto& [key, ranges] : table) index_.insert_or_assign(key, &ranges);
}

const std::vector<std::string>& TableRanges::ranges(std::string_view predicate) const {
  auto it = index_.find(std::string(predicate));
  if (it == index_.end()) throw Error(ErrorKind::kKey, std::string(predicate));
  return *it->second;
}

namespace {

// The names the rule's text uses that a generated variable could take:
// every run of ASCII letters, digits, "_" and bytes beyond ASCII that is
// made of capitals alone, so a generated variable never takes the name of
// a variable anywhere in the rule, head included.
boost::unordered_flat_set<std::string> used_names(std::string_view rule) {
  boost::unordered_flat_set<std::string> out;
  auto in_name = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
  };
  for (size_t i = 0; i < rule.size();) {
    if (!in_name(rule[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    bool capitals = true;  // only a name of capitals can be a generated one
    for (; i < rule.size() && in_name(rule[i]); ++i) capitals &= rule[i] >= 'A' && rule[i] <= 'Z';
    if (capitals) out.emplace(rule.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool group_label(std::string_view arg, size_t* index) {
  if (arg.size() < 2 || arg[0] != 'g') return false;
  size_t v = 0;
  for (size_t i = 1; i < arg.size(); ++i) {
    char c = arg[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  *index = arg.size() > 19 ? SIZE_MAX : v;  // past any list, never wrapped back into one
  return true;
}

std::string render_rule(std::string_view rule, const RangeLookup& table) {
  std::string text(rule);
  for (size_t at = text.find("),"); at != std::string::npos; at = text.find("),", at + 2))
    text[at + 1] = '&';
  logic::RuleParts parts = logic::split_rule(text);
  std::vector<std::string> body;
  std::vector<logic::Arg> var_args;
  boost::unordered_flat_set<std::string> used = used_names(rule);
  std::vector<std::string_view> literals = logic::body_literals(parts.body);
  for (size_t i = 0; i < literals.size(); ++i) {
    std::string_view literal = literals[i];
    logic::Literal lit = logic::read_literal(literal);
    logic::ArgList kept;
    bool labelled = false;  // a GroupLabel of the literal was rendered
    for (logic::Arg& arg : lit.args) {
      if (logic::term_kind(arg) == logic::TermKind::kVariable) {
        kept.push_back(arg);
        if (std::find(var_args.begin(), var_args.end(), arg) == var_args.end())
          var_args.push_back(std::move(arg));
        continue;
      }
      size_t k = 0;
      if (!group_label(logic::text_of(arg), &k)) continue;
      const std::vector<std::string>& ranges = table.ranges(lit.predicate);
      if (ranges.empty()) continue;  // a value of an unencoded column
      if (k >= ranges.size()) throw Error(ErrorKind::kIndex, "list index out of range");
      labelled = true;
      // The count of variables so far names it, unless the rule uses that name.
      auto n = static_cast<int64_t>(var_args.size());
      std::string var = logic::variable_name(n);
      while (used.contains(var)) var = logic::variable_name(++n);
      used.insert(var);
      kept.emplace_back(var);
      var_args.emplace_back(var);
      body.push_back(logic::build_literal(lit.predicate, kept));
      body.push_back(logic::build_literal("inRange", {var, ranges[k]}));
    }
    if (!labelled) {
      std::string_view as_written = text::strip(literal);
      if (i + 1 == literals.size() && !as_written.empty() && as_written.back() == '.')
        as_written = text::strip(as_written.substr(0, as_written.size() - 1));  // the clause's end
      if (!as_written.empty()) body.emplace_back(as_written);
    }
  }
  return logic::build_rule(parts.head, body, ",");
}

}  // namespace marvok::tabular
