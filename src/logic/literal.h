// Literal parsing: a literal text into its predicate and argument list.
#pragma once
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace marvok::logic {

// One argument: a text, or the sub-list of a double-bracket group.
using SubList = std::vector<std::string>;
using Arg = std::variant<std::string, SubList>;
using ArgList = std::vector<Arg>;

inline bool is_text(const Arg& a) { return std::holds_alternative<std::string>(a); }
inline const std::string& text_of(const Arg& a) { return std::get<std::string>(a); }

// The one error for a double-bracket argument where a step takes plain-text
// arguments only: `kind` (each step keeps its own), with the message
// "<step> takes plain-text arguments, but <literal> has a double-bracket
// argument".
[[noreturn]] void throw_double_bracket(ErrorKind kind, std::string_view step,
                                       std::string_view literal);

// Raises the error above unless every argument in `args` (of `literal`) is a text.
inline void require_plain_args(const ArgList& args, ErrorKind kind, std::string_view step,
                               std::string_view literal) {
  for (const Arg& a : args)
    if (!is_text(a)) throw_double_bracket(kind, step, literal);
}

// The text of argument `a` of `literal`; a sub-list raises the error above.
inline const std::string& plain_text(const Arg& a, ErrorKind kind, std::string_view step,
                                     std::string_view literal) {
  if (!is_text(a)) throw_double_bracket(kind, step, literal);
  return text_of(a);
}

// The prepared literal. `prepared` is the text after the "[[" -> "$[" and
// "]]" -> "], *" rewrites and blank removal; `marks` has one byte per byte
// of `prepared`, non-zero where a group marker was written by the rewrite.
// Group markers are thus told apart from "$" and "*" of the literal's own
// text (a constant such as $5 stays a constant).
struct ParsedLiteral {
  std::string predicate;
  std::vector<std::string> body;  // rest, stripped, split at ")"
  std::string body_marks;         // marks of body[0]: same length, or empty for none
};

ParsedLiteral parse_literal(std::string_view mode);

// Where group markers come from: the marks of the rewrite (out of band;
// empty marks mean no group), or, for a text not made by parse_literal,
// exactly the tokens "$" and "*" (in band).
enum class Markers { kOutOfBand, kInBand };

// The argument list of body[0].
ArgList literal_args(std::string_view first, std::string_view marks, Markers mode);

// One piece of an argument list folded at its groups: a token (the tokens
// [from, from + 1)) or a group of the tokens [from, to) (empty when to <=
// from).
struct FoldPiece {
  bool group = false;
  size_t from = 0, to = 0;
};

// The group fold of `n` tokens, given the positions of the opening and of
// the closing markers in order: the k-th opening and the k-th closing
// marker enclose the k-th group; the tokens before the first group,
// between groups and after the last stay as they are; no piece at all when
// nothing opens a group. IndexError when fewer markers close than open.
// literal_args folds with it, and so does the binding's AV4FZ3L for a list
// of any objects compared by their own ==.
std::vector<FoldPiece> fold_pieces(const std::vector<size_t>& opens,
                                   const std::vector<size_t>& closes, size_t n);

// Convenience: parse_literal then literal_args.
struct Literal {
  std::string predicate;
  ArgList args;
};
Literal read_literal(std::string_view mode);

// One piece of an argument text holding "]": the bracket's contents, then
// the non-empty comma-separated pieces after it.
std::vector<std::string> bracket_piece(std::string_view var);

}  // namespace marvok::logic
