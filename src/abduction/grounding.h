// Taking the abducible literals out of abduction rules, and grounding a
// literal with bindings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.h"

namespace marvok::abduction {

// Which predicates are abducible.
class Abducible {
 public:
  virtual ~Abducible() = default;
  virtual bool contains(std::string_view predicate) const = 0;
};

// Abducible predicates given as a list of names: equal to one of them.
class AbducibleNames : public Abducible {
 public:
  void add(std::string_view name) { try_emplace_text(names_, name, true); }
  bool contains(std::string_view predicate) const override { return names_.contains(predicate); }

 private:
  TextMap<bool> names_;
};

// Abducible predicates given as one text: every part of it.
class AbducibleText : public Abducible {
 public:
  explicit AbducibleText(std::string text) : text_(std::move(text)) {}
  bool contains(std::string_view predicate) const override {
    return text_.find(predicate) != std::string::npos;
  }

 private:
  std::string text_;
};

inline constexpr size_t kNoLiteral = SIZE_MAX;

struct AbducibleSplit {
  std::vector<std::string> rules;    // each rule without its abducible body literals
  std::vector<std::string> removed;  // the removed literals of all rules, in order
  std::vector<size_t> own;           // per rule: its first removed literal, or kNoLiteral
};

// Removes from each rule the body literals whose predicate is abducible.
AbducibleSplit split_abducibles(const std::vector<std::string_view>& rules,
                                const Abducible& abducible);

// Bindings of arguments: (key, value) pairs in order.
using Bindings = std::vector<std::pair<std::string_view, std::string_view>>;

// A literal to ground, read once (blanks removed first).
struct GroundTemplate {
  std::string predicate;
  std::vector<std::string> args;  // the text of each argument (a sub-list as the host prints it)
  std::vector<char> bindable;     // per argument: a text, which a key can equal
};
GroundTemplate ground_template(std::string_view literal);

// Facts with how often each was derived, in order of first derivation.
class FactCounts {
 public:
  void add(std::string_view fact, int64_t times);
  const std::vector<std::pair<std::string, int64_t>>& items() const { return items_; }
  std::vector<std::pair<std::string, int64_t>>& items() { return items_; }

 private:
  TextMap<size_t> where_;
  std::vector<std::pair<std::string, int64_t>> items_;
};

// Every grounded literal of `literal`: one per combination of one value
// per argument (the values bound to it, in order and repeats included, or
// the argument itself when nothing binds it), first argument slowest.
void ground(std::string_view literal, const Bindings& bindings, std::vector<std::string>& out);

// The same combinations counted: each distinct grounded literal added to
// `facts` at its first combination, with the number of combinations that
// give it.
void ground_counted(const GroundTemplate& literal, const Bindings& bindings, FactCounts& facts);

}  // namespace marvok::abduction
