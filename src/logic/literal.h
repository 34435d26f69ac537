// Literal parsing: a literal text into its predicate and argument list.
#pragma once
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marvok::logic {

// One argument: a text, or the sub-list of a double-bracket group.
using SubList = std::vector<std::string>;
using Arg = std::variant<std::string, SubList>;
using ArgList = std::vector<Arg>;

inline bool is_text(const Arg& a) { return std::holds_alternative<std::string>(a); }
inline const std::string& text_of(const Arg& a) { return std::get<std::string>(a); }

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
