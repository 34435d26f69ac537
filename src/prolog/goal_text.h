// Checks of goal and program text that need no Prolog: which goals can be
// built as terms without Prolog's reader, and which backgrounds are flat
// facts only. Pure functions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace marvok::prolog {

// One argument of a flat goal, as Prolog's reader reads it.
struct GoalArg {
  enum Kind : unsigned char { kAtom, kInteger, kVariable, kAnonymous };
  Kind kind = kAtom;
  std::string_view text;  // kAtom: its name, quotes removed; kVariable: its name
  int64_t value = 0;      // kInteger
};

// A goal name(arg, ...) or name with at most kMaxGoalArgs arguments.
constexpr size_t kMaxGoalArgs = 32;
struct FlatGoal {
  std::string_view name;
  size_t arity = 0;
  GoalArg args[kMaxGoalArgs];
};

// Reads `text` into `goal` when the reader would read it as one flat term:
// an atom or name(arg, ...) whose arguments are plain atoms, atoms in
// quotes without escapes or control characters, variables and integers of
// at most 18 digits (no leading zero), with an optional final full stop
// and no layout. False for any other text (end_of_file included), which
// the reader then parses. Arguments of one name are one variable.
bool read_flat_goal(std::string_view text, FlatGoal* goal);

// True when `text` is only flat facts, one per line: name(arg, ...). with
// plain atoms, numbers and variables as arguments, blank lines and lines of
// comment. Such a text holds no directive, no clause for another module
// and no expansion hook.
bool facts_only(std::string_view text);

// What a background text is, for loading it without the consult machinery.
enum class Facts : unsigned char {
  kOther,  // not facts_only()
  kFacts,  // facts_only(), with some fact read_flat_goal leaves to the reader
  kFlat,   // facts_only(), and read_flat_goal reads every fact (none is end_of_file)
};
Facts facts_kind(std::string_view text);

// Calls `each` with each fact of a facts_only() text, in order (its line
// trimmed of blanks; blank lines and comments skipped), until `each`
// returns false; true when it never did.
bool each_fact(std::string_view text, const std::function<bool(std::string_view)>& each);

}  // namespace marvok::prolog
