/*
 * Parses a literal text such as p(X,[[a,b]],Y) into a predicate and an argument list, with
 * double-bracket groups turned into sub-lists. parse_literal rewrites [[ to $[ and ]] to ], *,
 * removes blanks and keeps a parallel marks string that is non-zero where the rewrite wrote a
 * marker. literal_args cuts the first body piece into tokens at brackets and commas, flagging each
 * token that holds a mark. fold then turns the tokens between each opening $ and closing * into
 * one SubList through fold_pieces. The example gives "X", the sub-list ["a,b"] and "Y".
 */
#include "logic/literal.h"

#include "base/error.h"
#include "base/text.h"

namespace marvok::logic {
namespace {

// As with a counted str.replace, occurrences after the hundredth stay unrewritten and unmarked.
constexpr int kMaxGroupRewrites = 100;

// str.replace(old, repl, 100) on `s`, carrying the marks along; bytes of
// `repl` at positions where `repl_marks` is non-zero become marks.
void replace_marked(std::string& s, std::string& marks, std::string_view old, std::string_view repl,
                    std::string_view repl_marks) {
  // With no match, s and marks are left as they are and nothing is copied.
  size_t at = s.find(old);
  if (at == std::string::npos) return;
  std::string out, out_marks;
  out.reserve(s.size() + 16);
  out_marks.reserve(s.size() + 16);
  size_t from = 0;
  for (int count = 0; at != std::string::npos && count < kMaxGroupRewrites; ++count) {
    out.append(s, from, at - from);
    // marks is copied over exactly the ranges copied from s, so the two strings keep equal
    // lengths.
    out_marks.append(marks, from, at - from);
    out += repl;
    out_marks += repl_marks;
    from = at + old.size();
    at = s.find(old, from);
  }
  out.append(s, from, std::string::npos);
  out_marks.append(marks, from, std::string::npos);
  s.swap(out);
  marks.swap(out_marks);
}

// A token is marked when any byte of its slice is non-zero; empty marks mark nothing.
bool any_mark(std::string_view marks) {
  return !marks.empty() && marks.find_first_not_of('\0') != std::string_view::npos;
}

struct Token {
  std::string text;
  bool marked;  // the token holds a group marker written by the rewrite
};

// Empty pieces, as from ",," or a trailing comma, are skipped; each kept piece is flagged from its
// own slice of marks.
void add_comma_parts(std::string_view piece, std::string_view marks, std::vector<Token>& out) {
  size_t start = 0;
  for (size_t i = 0; i <= piece.size(); ++i) {
    if (i == piece.size() || piece[i] == ',') {
      if (i > start) {
        out.push_back({std::string(piece.substr(start, i - start)),
                       any_mark(marks.substr(std::min(start, marks.size()), i - start))});
      }
      start = i + 1;
    }
  }
}

// bracket_piece with marks: the pieces keep their marks.
void add_bracket_piece(std::string_view var, std::string_view marks, std::vector<Token>& out) {
  size_t close = var.find(']');
  // A piece starting with ] has close 0 and adds no bracket token; callers pass only pieces
  // holding ], so close is a real position.
  if (close > 0) {
    out.push_back({std::string(var.substr(0, close)), any_mark(marks.substr(0, close))});
  }
  // Marks (when there are any) stay aligned with the text: same offsets.
  std::string_view rest = var.substr(close + 1);
  std::string_view rest_marks = marks.empty() ? marks : marks.substr(close + 1);
  auto narrow = [&](std::string_view to) {
    // The pointer difference counts the bytes that strip removed from the front of rest.
    if (!rest_marks.empty()) rest_marks = rest_marks.substr(to.data() - rest.data(), to.size());
    rest = to;
  };
  narrow(text::strip(rest));
  // One comma right after the bracket is skipped before splitting the remainder.
  if (!rest.empty() && rest[0] == ',') narrow(text::strip(rest.substr(1)));
  add_comma_parts(rest, rest_marks, out);
}

// Builds the argument list from tokens, folding each group (fold_pieces).
ArgList fold(const std::vector<std::string>& tokens, const std::vector<bool>& open,
             const std::vector<bool>& close) {
  // Opening and closing markers are paired by order, not by nesting.
  std::vector<size_t> opens, closes;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (open[i]) opens.push_back(i);
    if (close[i]) closes.push_back(i);
  }
  ArgList out;
  for (const FoldPiece& piece : fold_pieces(opens, closes, tokens.size())) {
    if (!piece.group) {
      out.emplace_back(tokens[piece.from]);
      continue;
    }
    SubList group;
    // When a close does not come after its open, the loop does not run and the group is an empty
    // SubList.
    for (size_t i = piece.from; i < piece.to; ++i) group.push_back(tokens[i]);
    out.emplace_back(std::move(group));
  }
  return out;
}

}  // namespace

std::vector<FoldPiece> fold_pieces(const std::vector<size_t>& opens,
                                   const std::vector<size_t>& closes, size_t n) {
  std::vector<FoldPiece> out;
  if (opens.empty()) return out;
  // Fewer closes than opens raises IndexError before any piece is built; extra closes are ignored.
  if (closes.size() < opens.size()) throw Error(ErrorKind::kIndex, "list index out of range");
  auto tokens = [&](size_t from, size_t to) {
    // The bound i < n keeps runs inside the token list when a marker sits at the end.
    for (size_t i = from; i < to && i < n; ++i) out.push_back({false, i, i + 1});
  };
  tokens(0, opens[0]);
  for (size_t k = 0; k < opens.size(); ++k) {
    // With opens {1}, closes {3} and n 5, the pieces are token 0, the group [2,3) and token 4.
    out.push_back({true, opens[k] + 1, closes[k]});
    tokens(closes[k] + 1, k + 1 < opens.size() ? opens[k + 1] : n);
  }
  return out;
}

ParsedLiteral parse_literal(std::string_view mode) {
  std::string t;
  std::string t_marks;  // stays empty when no group was rewritten
  // Only text holding [[ or ]] builds marks; otherwise t_marks stays empty and literal_args sees
  // no markers.
  bool groups =
      mode.find("[[") != std::string_view::npos || mode.find("]]") != std::string_view::npos;
  if (groups) {
    std::string s(mode);
    std::string marks(s.size(), '\0');
    // The $ written for [[ is marked but the [ after it is not, so only the $ token can open a
    // group.
    replace_marked(s, marks, "[[", "$[", std::string_view("\1\0", 2));
    // Only the * of "], *" is marked; the blank and its mark byte are removed below.
    replace_marked(s, marks, "]]", "], *", std::string_view("\0\0\0\1", 4));
    t.reserve(s.size());
    t_marks.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      // Blanks are removed from the text and the marks together, so positions still correspond.
      if (s[i] != ' ') {
        t += s[i];
        t_marks += marks[i];
      }
    }
  } else if (mode.find(' ') != std::string_view::npos) {
    t.reserve(mode.size());
    for (char c : mode)
      if (c != ' ') t += c;
  } else {
    t.assign(mode);
  }
  ParsedLiteral out;
  size_t open = t.find('(');
  // Without a parenthesis the whole text is the predicate, and the single empty body piece still
  // gives read_literal a body[0].
  if (open == std::string::npos) {
    out.predicate = t;
    out.body.emplace_back();
    return out;
  }
  out.predicate = t.substr(0, open);
  std::string_view rest = std::string_view(t).substr(open + 1);
  std::string_view stripped = text::strip(rest);
  // Text after the first ) goes into later pieces; only body[0] is read for arguments, such as
  // "X,$[a,b],*,Y" for the example above.
  for (std::string_view piece : text::split(stripped, ')')) out.body.emplace_back(piece);
  if (!t_marks.empty()) {
    // off is where the stripped text starts within t, so the copied marks match body[0] byte for
    // byte.
    size_t off = stripped.data() - t.data();
    out.body_marks = t_marks.substr(off, out.body[0].size());
  }
  return out;
}

std::vector<std::string> bracket_piece(std::string_view var) {
  std::vector<std::string> out;
  size_t close = var.find(']');
  out.emplace_back(var.substr(0, close));
  std::string_view rest = text::strip(var.substr(close + 1));
  if (!rest.empty() && rest[0] == ',') rest = text::strip(rest.substr(1));
  // Unlike add_bracket_piece, the bracket contents are kept even when empty, and no marks are
  // tracked.
  for (std::string_view p : text::split(rest, ','))
    if (!p.empty()) out.emplace_back(p);
  return out;
}

ArgList literal_args(std::string_view first, std::string_view marks, Markers mode) {
  bool out_of_band = mode == Markers::kOutOfBand;
  // Marks whose length differs from the text cannot be aligned, so they are dropped and no token
  // counts as marked.
  if (out_of_band && marks.size() != first.size()) marks = std::string_view();
  std::vector<Token> tokens;
  if (first.find('[') == std::string_view::npos) {
    add_comma_parts(first, marks, tokens);
  } else {
    size_t start = 0;
    for (size_t i = 0; i <= first.size(); ++i) {
      if (i == first.size() || first[i] == '[') {
        std::string_view piece = first.substr(start, i - start);
        // Each piece gets the marks at the same offsets, or none when marks is empty.
        std::string_view pm = marks.empty() ? marks : marks.substr(start, i - start);
        if (piece.find(']') != std::string_view::npos)
          add_bracket_piece(piece, pm, tokens);
        else
          add_comma_parts(piece, pm, tokens);
        start = i + 1;
      }
    }
  }
  // Groups are folded when the text holds an opening marker.
  bool any_marks = false;
  for (size_t i = 0; i < first.size() && !any_marks; ++i)
    any_marks = first[i] == '$' && (!out_of_band || (!marks.empty() && marks[i] != '\0'));
  if (!any_marks) {
    ArgList out;
    for (auto& t : tokens) out.emplace_back(std::move(t.text));
    return out;
  }
  std::vector<std::string> texts;
  std::vector<bool> open(tokens.size()), close(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    // In band, every token that is exactly $ or * is a marker; out of band, it must also carry a
    // mark.
    bool marker = out_of_band ? tokens[i].marked : true;
    open[i] = marker && tokens[i].text == "$";
    close[i] = marker && tokens[i].text == "*";
    texts.push_back(std::move(tokens[i].text));
  }
  return fold(texts, open, close);
}

void throw_double_bracket(ErrorKind kind, std::string_view step, std::string_view literal) {
  throw Error(kind, std::string(step) + " takes plain-text arguments, but " + std::string(literal) +
                        " has a double-bracket argument");
}

Literal read_literal(std::string_view mode) {
  ParsedLiteral p = parse_literal(mode);
  // Only the first body piece and its marks supply the arguments.
  return {std::move(p.predicate), literal_args(p.body[0], p.body_marks, Markers::kOutOfBand)};
}

}  // namespace marvok::logic
