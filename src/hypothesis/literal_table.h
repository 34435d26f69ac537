// Per-call tables of texts for hypothesis-space construction: every
// distinct literal text gets a dense id and is parsed at most once.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/interner.h"
#include "logic/literal.h"
#include "logic/terms.h"

namespace marvok::hypothesis {

inline constexpr uint32_t kNoId = Interner::kNone;

// The `predicate` the literal parser gives for `literal` (blanks removed,
// group markers rewritten), without parsing the arguments.
std::string literal_predicate(std::string_view literal);

// One literal as the binding and the shape steps need it.
struct LiteralInfo {
  uint32_t predicate = kNoId;  // id in LiteralTable::predicates()
  bool parsed = false;         // the fields below are set
  bool has_sublist = false;    // an argument is a double-bracket group
  bool link_error = false;     // a link variable is a group: the link test raises
  logic::ArgList args;
  std::vector<uint8_t> is_var;  // TermKind "variable", per argument
  std::vector<uint32_t> terms;  // per argument: its id in LiteralTable::terms()
  std::vector<uint32_t>
      link_vars;  // distinct ids in variables(): variables not in the ConstantList
};

class LiteralTable {
 public:
  explicit LiteralTable(const logic::Constants& constants) : constants_(&constants) {}
  LiteralTable(const LiteralTable&) = delete;
  LiteralTable& operator=(const LiteralTable&) = delete;

  // The id of a literal text; its predicate is known from then on. When
  // the predicate cannot be read, its error propagates and nothing is added.
  uint32_t add(std::string_view text);
  std::string_view text(uint32_t id) const { return texts_.text(id); }
  // The id of a text already added, else kNoId.
  uint32_t find(std::string_view text) const { return texts_.find(text); }
  uint32_t predicate(uint32_t id) const { return info_[id].predicate; }
  // Parses the arguments on first use; the parser's errors propagate and
  // the literal stays unparsed.
  const LiteralInfo& parse(uint32_t id);

  // parse() in two steps, so that the first can run on several threads at
  // once: read() changes nothing (it may throw the parser's errors);
  // settle() takes its result into the table, one literal at a time.
  struct Reading {
    logic::ArgList args;
    std::vector<uint8_t> is_var;
    std::vector<uint8_t> held;  // per argument: a ConstantList member
  };
  Reading read(uint32_t id) const;
  const LiteralInfo& settle(uint32_t id, Reading&& reading);
  const LiteralInfo& info(uint32_t id) const { return info_[id]; }
  uint32_t size() const { return texts_.size(); }

  Interner& predicates() { return predicates_; }
  const Interner& predicates() const { return predicates_; }
  Interner& variables() { return variables_; }
  const Interner& variables() const { return variables_; }
  // Argument texts; a sub-list is held as "\x01" and its text form.
  const Interner& terms() const { return terms_; }
  const logic::Constants& constants() const { return *constants_; }
  // Takes another ConstantList: every literal is parsed again when next used.
  void set_constants(const logic::Constants& constants);

 private:
  const logic::Constants* constants_;
  Interner texts_, predicates_, variables_, terms_;
  std::vector<LiteralInfo> info_;
};

// The error the link test raises for a literal whose link variable is a
// double-bracket group.
[[noreturn]] void throw_link_error(std::string_view literal);

}  // namespace marvok::hypothesis
