// Checks of goal and program text that need no Prolog: which goals can be
// built as terms without Prolog's reader, and which backgrounds are flat
// facts only. Pure functions.
#pragma once
#include <cstddef>
#include <cstdint>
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

}  // namespace marvok::prolog
