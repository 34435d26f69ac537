// Splitting long rules into chains of short rules through invented
// predicates named "pi_" and a number.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.h"

namespace marvok::invention {

// The body of a rule that defines an invented predicate: literal texts in order.
using Body = std::vector<std::string>;

// The table of invented predicates of one restructuring call: an
// insertion-ordered map from an invented head literal to the body of a rule
// that defines it. Writing an existing key replaces its value in place.
class InventedTable {
 public:
  struct Entry {
    std::string key;
    Body value;
    bool text_key = true;    // false: a caller's key that is not text
    bool text_value = true;  // false: a caller's value that is not a tuple of texts
    bool written = false;    // recorded during this call
  };

  // Appends a caller's entry as it stands (not marked written).
  void load(std::string key, Body value);
  // Appends a caller's entry whose key or value is not text: it counts in
  // size(), never matches a reuse lookup, and a text key can be recorded
  // over.
  void add_foreign(std::string key, bool text_key);

  // table[key] = value.
  void record(std::string_view key, Body value);

  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // The key of the entry to reuse for a definition body: among the
  // orderings of `body` in permutation order, the first that equals some
  // recorded value; the first entry, in table order, holding that ordering.
  // nullptr when no ordering equals a value.
  const std::string* reuse(const Body& body) const;

 private:
  // Adds entry `pos` to, or removes it from, the index by content.
  void index(size_t pos);
  void unindex(size_t pos);

  std::vector<Entry> entries_;
  TextMap<size_t> positions_;                // text key -> entry
  TextMap<std::vector<size_t>> by_content_;  // sorted value -> entries, ascending
};

// The list of rules that one restructuring call builds: appends are
// guarded, so each text stands once, in order of first emission.
class SplitTheory {
 public:
  // Appends `rule` unless it is already there; true when appended.
  bool add(std::string rule);
  bool contains(std::string_view rule) const { return present_.contains(rule); }
  const std::vector<std::string>& rules() const { return rules_; }

 private:
  std::vector<std::string> rules_;
  TextMap<bool> present_;
};

// A body nested for splitting: the first literal of every level, then the
// last level's tail.
struct NestedBody {
  std::vector<std::string_view> firsts;
  std::vector<std::string_view> tail;
};

// The rules of the deepest level of a split: its link rule and the
// definition rule of its invented predicate.
struct SplitPair {
  std::string link;
  std::string definition;
};

// Splits one nested body. `meta` gives the chain's head (the text before
// its first ":-"); `top` selects the top-level numbering. Appends the
// chain's rules to `theory` and records the invented predicates in
// `table`. An empty tail raises IndexError; a rule that canonical renaming
// rejects raises AttributeError, before it is appended anywhere.
SplitPair split_nested(const NestedBody& body, std::string_view meta, bool top,
                       InventedTable& table, SplitTheory& theory);

// Raises the AttributeError of a rule that canonical renaming rejects.
[[noreturn]] void throw_rejected(std::string_view head, const std::vector<std::string_view>& body);

}  // namespace marvok::invention
