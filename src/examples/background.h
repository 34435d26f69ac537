// Background knowledge, read once and indexed by argument terms.
//
// The bottom clause of an example takes a background line when the line's
// first argument is known (a term met so far, or a ConstantList member) and
// one of its arguments that occurs in the line's text is a term met so far.
// `Background` keeps every line that can ever be taken, in line order,
// with its parsed arguments as interned term ids, and posting lists from a
// term to the lines that its arrival can make takeable.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/interner.h"
#include "logic/literal.h"
#include "logic/terms.h"

namespace marvok::examples {

// Splits text into lines at every boundary that the interpreter's
// str.splitlines knows (LF, CR, CR LF, VT, FF, 0x1C-0x1E, NEL, U+2028,
// U+2029). Text arrives in chunks of UTF-8 that end on code point
// boundaries; a line may span chunks. The boundaries are not kept.
class LineSplitter {
 public:
  template <class Emit>
  void feed(std::string_view chunk, Emit&& emit) {
    size_t start = 0;
    size_t i = 0;
    if (pending_cr_ && !chunk.empty()) {
      pending_cr_ = false;
      if (chunk[0] == '\n') start = i = 1;
    }
    while (i < chunk.size()) {
      size_t len = boundary(chunk, i);
      if (len == 0) {
        ++i;
        continue;
      }
      if (chunk[i] == '\r') {
        if (i + 1 < chunk.size()) {
          if (chunk[i + 1] == '\n') len = 2;
        } else {
          pending_cr_ = true;
        }
      }
      line(chunk.substr(start, i - start), emit);
      i += len;
      start = i;
    }
    carry_.append(chunk.substr(start));
  }

  // The last line, when the text does not end with a boundary.
  template <class Emit>
  void finish(Emit&& emit) {
    if (!carry_.empty()) emit(std::string_view(carry_));
    carry_.clear();
    pending_cr_ = false;
  }

  // The length of the line boundary starting at s[i], 0 when none does.
  static size_t boundary(std::string_view s, size_t i);

 private:
  template <class Emit>
  void line(std::string_view piece, Emit& emit) {
    if (carry_.empty()) {
      emit(piece);
    } else {
      carry_.append(piece);
      emit(std::string_view(carry_));
      carry_.clear();
    }
  }

  std::string carry_;
  bool pending_cr_ = false;
};

// One argument of a stored line: a term id with flags.
struct ArgCode {
  static constexpr uint32_t kSub = 1u << 31;   // a double-bracket sub-list (id: its text form)
  static constexpr uint32_t kFlag = 1u << 30;  // text: occurs in the line
  static constexpr uint32_t kId = kFlag - 1;
};

// How a stored line becomes takeable.
enum class Reach : uint8_t {
  kFirst = 1,  // its first argument occurs in the line: taken once that term is met
  kAnyKey =
      2,  // its first argument is a ConstantList member: taken once an occurring argument is met
  kBoth = 3,  // its first argument does not occur in the line: both conditions are tested
};

// A line that the scan looks at without taking it. When the scan reaches
// it while a term met so far occurs in its text, it raises the line's error
// (a line whose parse fails), or, for a line whose first argument is a
// sub-list, asks the ConstantList about that sub-list, whose test may raise.
// A caller's line that is no text raises as soon as any term is met.
struct BadLine {
  static constexpr uint32_t kNoProbe = 0xffffffffu;
  uint32_t before;  // the number of stored lines that precede it
  std::string text;
  ErrorKind kind;
  std::string message;
  uint32_t probe = kNoProbe;  // the term id of the sub-list to test
  bool any_term = false;
};

class Background {
 public:
  Interner terms;  // argument texts; ids below ArgCode::kId
  Interner predicates;
  std::vector<uint32_t> pred;       // per stored line
  std::vector<uint32_t> arg_begin;  // per stored line, plus the end
  std::vector<uint32_t> args;       // ArgCode
  std::vector<Reach> reach;
  std::vector<BadLine> bad;
  // Posting lists (CSR) by term id: lines reached through their first
  // argument, and lines reached through any occurring argument.
  std::vector<uint32_t> first_off, first_lines;
  std::vector<uint32_t> key_off, key_lines;

  uint32_t lines() const { return static_cast<uint32_t>(pred.size()); }
  uint32_t first_arg(uint32_t line) const { return args[arg_begin[line]]; }

  // ConstantList membership of a text term, asked once per term.
  bool text_in_constants(uint32_t id) const;
  // ConstantList membership of a sub-list term (its text form's id), asked
  // when the scan first needs it: the test may raise (a set cannot hold a
  // list, a text holds only texts), and the scan must not raise for a line
  // that it never looks at.
  bool sub_in_constants(uint32_t id) const;
  // Whether sub_in_constants(id) has been answered.
  bool sub_known(uint32_t id) const;
  logic::TermKind kind(uint32_t id) const;

 private:
  friend class BackgroundBuilder;
  const logic::Constants* constants_ = nullptr;
  mutable std::vector<int8_t> in_constants_;    // -1 unknown, 0, 1
  FlatMap<uint32_t, logic::SubList> sublists_;  // the items of each sub-list term
  mutable FlatMap<uint32_t, bool> sub_in_constants_;
  std::unique_ptr<std::mutex> sub_lock_ = std::make_unique<std::mutex>();  // guards that map
  mutable std::vector<int8_t> kind_;  // -1 unknown, else TermKind
};

// Builds a Background from lines in order. `constants` must outlive the
// Background. Lines from a file come stripped; a caller's lines come as
// they are (the predicate is read from the unstripped line, the arguments
// from the stripped one, and only arguments that occur in the unstripped
// line can take it).
class BackgroundBuilder {
 public:
  explicit BackgroundBuilder(const logic::Constants& constants);
  void add_line(std::string_view line);
  // A caller's line that is no text: the scan raises (kind, message) as
  // soon as it reaches the line with any term met.
  void add_refused(ErrorKind kind, std::string message);
  Background finish();

 private:
  void add_parsed(std::string_view line, std::string_view predicate, const logic::ArgList& args);
  uint32_t term(std::string_view text);
  bool fast_parse(std::string_view s);

  Background bg_;
  std::vector<std::string_view> fast_args_;
  std::vector<uint32_t> codes_;
};

}  // namespace marvok::examples
