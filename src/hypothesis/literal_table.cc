/*
 * Interns literal texts to dense ids, learning each predicate on add and parsing arguments only
 * when asked. Parsing is split so that read, which only reads, can run in parallel, while settle
 * writes its result into info_ together with interned term and variable ids. The ConstantList
 * decides which variables link; replacing it resets each parsed entry to its predicate alone.
 */
#include "hypothesis/literal_table.h"

#include <algorithm>

#include "base/error.h"
#include "logic/link.h"
#include "logic/rule.h"

namespace marvok::hypothesis {

std::string literal_predicate(std::string_view literal) {
  size_t open = literal.find('(');
  std::string_view prefix = open == std::string_view::npos ? literal : literal.substr(0, open);
  // Blanks and brackets before the first "(" are the only things the
  // parser's rewrites change there.
  if (prefix.find_first_of(" []") == std::string_view::npos) return std::string(prefix);
  return logic::parse_literal(literal).predicate;
}

uint32_t LiteralTable::add(std::string_view text) {
  uint32_t id = texts_.find(text);
  if (id != kNoId) return id;
  // The predicate first: when the text cannot be read, nothing is added.
  LiteralInfo info;
  // Interning the predicate before the text keeps info_ aligned with text ids: the entry at index
  // id belongs to id.
  info.predicate = predicates_.intern(literal_predicate(text));
  id = texts_.intern(text);
  info_.push_back(std::move(info));
  return id;
}

LiteralTable::Reading LiteralTable::read(uint32_t id) const {
  Reading r;
  r.args = logic::read_literal(texts_.text(id)).args;
  r.is_var.resize(r.args.size());
  r.held.resize(r.args.size());
  for (size_t i = 0; i < r.args.size(); ++i) {
    r.is_var[i] = logic::term_kind(r.args[i]) == logic::TermKind::kVariable;
    // The ConstantList is asked for every argument, as the link test does.
    r.held[i] = logic::holds_or_refused(*constants_, r.args[i]);
  }
  return r;
}

const LiteralInfo& LiteralTable::settle(uint32_t id, Reading&& r) {
  LiteralInfo info;
  info.predicate = info_[id].predicate;
  info.args = std::move(r.args);
  info.is_var = std::move(r.is_var);
  info.terms.resize(info.args.size());
  for (size_t i = 0; i < info.args.size(); ++i) {
    const logic::Arg& a = info.args[i];
    if (!logic::is_text(a)) info.has_sublist = true;
    // The "\x01" prefix keeps a group and a text argument with the same spelling on different term
    // ids.
    info.terms[i] = logic::is_text(a) ? terms_.intern(logic::text_of(a))
                                      : terms_.intern("\x01" + logic::arg_text(a));
    // Only variables outside the ConstantList link; a group in that place cannot become a variable
    // id and marks the link error instead.
    if (r.held[i] || !info.is_var[i]) continue;
    if (!logic::is_text(a)) {
      info.link_error = true;
      continue;
    }
    uint32_t v = variables_.intern(logic::text_of(a));
    if (std::find(info.link_vars.begin(), info.link_vars.end(), v) == info.link_vars.end())
      info.link_vars.push_back(v);
  }
  info.parsed = true;
  // The returned reference lasts until the next add, which may grow info_.
  info_[id] = std::move(info);
  return info_[id];
}

const LiteralInfo& LiteralTable::parse(uint32_t id) {
  if (info_[id].parsed) return info_[id];
  return settle(id, read(id));
}

void LiteralTable::set_constants(const logic::Constants& constants) {
  constants_ = &constants;
  for (LiteralInfo& info : info_) {
    if (!info.parsed) continue;
    LiteralInfo fresh;
    fresh.predicate = info.predicate;
    info = std::move(fresh);
  }
}

void throw_link_error(std::string_view literal) {
  logic::throw_double_bracket(ErrorKind::kType, logic::kLinkTest, literal);
}

}  // namespace marvok::hypothesis
