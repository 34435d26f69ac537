#include "examples/background.h"

#include <algorithm>

#include "base/interrupt.h"
#include "base/parallel.h"
#include "base/text.h"
#include "logic/rule.h"

namespace marvok::examples {

// ---------------------------------------------------------------- lines

size_t LineSplitter::boundary(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case 0x1c:
    case 0x1d:
    case 0x1e:
      return 1;
    case 0xc2:  // U+0085
      return i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85 ? 2 : 0;
    case 0xe2:  // U+2028, U+2029
      if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[i + 2]);
        if (d == 0xa8 || d == 0xa9) return 3;
      }
      return 0;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- background

// Both answers are kept per term once known. Once the background is
// finished the tables have a cell per term and several engines may ask at
// once (each writes the same value), so the cells are read and written as
// atomics.
bool Background::text_in_constants(uint32_t id) const {
  if (id >= in_constants_.size()) in_constants_.resize(terms.size(), -1);
  int8_t v = parallel::relaxed_load(in_constants_[id]);
  if (v < 0) {
    v = constants_->contains(logic::Arg(std::string(terms.text(id)))) ? 1 : 0;
    parallel::relaxed_store(in_constants_[id], v);
  }
  return v == 1;
}

// Several engines may ask at once: the answers are kept under a lock, and
// the test itself (which may raise) runs outside it.
bool Background::sub_in_constants(uint32_t id) const {
  {
    std::lock_guard<std::mutex> lock(*sub_lock_);
    if (auto it = sub_in_constants_.find(id); it != sub_in_constants_.end()) return it->second;
  }
  bool in = constants_->contains(logic::Arg(sublists_.at(id)));
  std::lock_guard<std::mutex> lock(*sub_lock_);
  return sub_in_constants_.try_emplace(id, in).first->second;
}

bool Background::sub_known(uint32_t id) const {
  std::lock_guard<std::mutex> lock(*sub_lock_);
  return sub_in_constants_.contains(id);
}

logic::TermKind Background::kind(uint32_t id) const {
  if (id >= kind_.size()) kind_.resize(terms.size(), -1);
  int8_t v = parallel::relaxed_load(kind_[id]);
  if (v < 0) {
    v = static_cast<int8_t>(logic::text_kind(terms.text(id)));
    parallel::relaxed_store(kind_[id], v);
  }
  return static_cast<logic::TermKind>(v);
}

// The id of an argument text; ids must leave room for the flags of ArgCode.
uint32_t BackgroundBuilder::term(std::string_view text) {
  uint32_t id = bg_.terms.intern(text);
  if (id >= ArgCode::kId)
    throw Error(ErrorKind::kRuntime, "background knowledge too large to index");
  return id;
}

BackgroundBuilder::BackgroundBuilder(const logic::Constants& constants) {
  bg_.constants_ = &constants;
  bg_.arg_begin.push_back(0);
}

// A stripped line without brackets and blanks: the predicate is the text
// before "(", the arguments the non-empty comma pieces up to the first ")"
// of the stripped rest, each of them a substring of the line.
bool BackgroundBuilder::fast_parse(std::string_view s) {
  for (char c : s)
    if (c == '[' || c == ']' || c == ' ') return false;
  fast_args_.clear();
  size_t open = s.find('(');
  if (open == std::string_view::npos) return true;  // no arguments: never taken
  std::string_view rest = text::strip(s.substr(open + 1));
  rest = rest.substr(0, rest.find(')'));
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == ',') {
      if (i > start) fast_args_.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fast_args_.empty()) return true;
  codes_.clear();
  for (std::string_view a : fast_args_) codes_.push_back(term(a) | ArgCode::kFlag);
  uint32_t first = codes_[0] & ArgCode::kId;
  Reach reach = bg_.text_in_constants(first) ? Reach::kAnyKey : Reach::kFirst;
  bg_.pred.push_back(bg_.predicates.intern(s.substr(0, open)));
  bg_.args.insert(bg_.args.end(), codes_.begin(), codes_.end());
  bg_.arg_begin.push_back(static_cast<uint32_t>(bg_.args.size()));
  bg_.reach.push_back(reach);
  return true;
}

void BackgroundBuilder::add_line(std::string_view line) {
  std::string_view s = text::strip(line);
  if (s.empty()) return;  // no argument of any literal occurs in it
  bool stripped = s.size() == line.size();
  if (stripped && fast_parse(s)) return;
  logic::Literal lit;
  try {
    lit = logic::read_literal(s);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kHost) throw;
    bg_.bad.push_back({bg_.lines(), std::string(line), e.kind(), e.what()});
    return;
  }
  if (lit.args.empty()) return;
  if (stripped)
    add_parsed(line, lit.predicate, lit.args);
  else
    add_parsed(line, logic::parse_literal(line).predicate, lit.args);
}

void BackgroundBuilder::add_refused(ErrorKind kind, std::string message) {
  BadLine b{bg_.lines(), std::string(), kind, std::move(message)};
  b.any_term = true;
  bg_.bad.push_back(std::move(b));
}

void BackgroundBuilder::add_parsed(std::string_view line, std::string_view predicate,
                                   const logic::ArgList& args) {
  codes_.clear();
  bool any_key = false;
  for (const logic::Arg& a : args) {
    if (logic::is_text(a)) {
      const std::string& t = logic::text_of(a);
      uint32_t code = term(t);
      if (line.find(t) != std::string_view::npos) {
        code |= ArgCode::kFlag;
        any_key = true;
      }
      codes_.push_back(code);
    } else {
      const logic::SubList& sub = std::get<logic::SubList>(a);
      uint32_t id = term(text::list_repr(sub));
      bg_.sublists_.try_emplace(id, sub);
      codes_.push_back(id | ArgCode::kSub);
    }
  }
  uint32_t first = codes_[0];
  Reach reach;
  if (first & ArgCode::kSub) {
    // Looked at, its sub-list tested, whenever a term met occurs in it;
    // taken only when the sub-list is in the ConstantList.
    BadLine probe{bg_.lines(), std::string(line), ErrorKind::kRuntime, std::string()};
    probe.probe = first & ArgCode::kId;
    bg_.bad.push_back(std::move(probe));
    if (!any_key) return;  // never taken
    reach = Reach::kAnyKey;
  } else if (bg_.text_in_constants(first & ArgCode::kId)) {
    if (!any_key) return;
    reach = Reach::kAnyKey;
  } else if (first & ArgCode::kFlag) {
    reach = Reach::kFirst;
  } else {
    if (!any_key) return;
    reach = Reach::kBoth;
  }
  bg_.pred.push_back(bg_.predicates.intern(predicate));
  bg_.args.insert(bg_.args.end(), codes_.begin(), codes_.end());
  bg_.arg_begin.push_back(static_cast<uint32_t>(bg_.args.size()));
  bg_.reach.push_back(reach);
}

Background BackgroundBuilder::finish() {
  Background& bg = bg_;
  uint32_t n_terms = bg.terms.size();
  uint32_t n_lines = bg.lines();
  bg.first_off.assign(n_terms + 1, 0);
  bg.key_off.assign(n_terms + 1, 0);

  // Each line is posted once under every distinct occurring argument.
  auto for_keys = [&](uint32_t line, auto&& f) {
    uint32_t b = bg.arg_begin[line], e = bg.arg_begin[line + 1];
    for (uint32_t k = b; k < e; ++k) {
      uint32_t c = bg.args[k];
      if ((c & ArgCode::kSub) || !(c & ArgCode::kFlag)) continue;
      bool repeated = false;
      for (uint32_t j = b; j < k && !repeated; ++j) repeated = bg.args[j] == c;
      if (!repeated) f(c & ArgCode::kId);
    }
  };
  interrupt::Ticker ticker;
  for (uint32_t line = 0; line < n_lines; ++line) {
    ticker.tick();
    Reach r = bg.reach[line];
    if (r != Reach::kAnyKey) ++bg.first_off[(bg.first_arg(line) & ArgCode::kId) + 1];
    if (r != Reach::kFirst) for_keys(line, [&](uint32_t id) { ++bg.key_off[id + 1]; });
  }
  for (uint32_t i = 0; i < n_terms; ++i) {
    bg.first_off[i + 1] += bg.first_off[i];
    bg.key_off[i + 1] += bg.key_off[i];
  }
  bg.first_lines.resize(bg.first_off[n_terms]);
  bg.key_lines.resize(bg.key_off[n_terms]);
  {
    std::vector<uint32_t> fill_first(bg.first_off.begin(), bg.first_off.end() - 1);
    std::vector<uint32_t> fill_key(bg.key_off.begin(), bg.key_off.end() - 1);
    for (uint32_t line = 0; line < n_lines; ++line) {
      Reach r = bg.reach[line];
      if (r != Reach::kAnyKey)
        bg.first_lines[fill_first[bg.first_arg(line) & ArgCode::kId]++] = line;
      if (r != Reach::kFirst)
        for_keys(line, [&](uint32_t id) { bg.key_lines[fill_key[id]++] = line; });
    }
  }
  bg.terms.shrink();
  bg.predicates.shrink();
  bg.pred.shrink_to_fit();
  bg.arg_begin.shrink_to_fit();
  bg.args.shrink_to_fit();
  bg.reach.shrink_to_fit();
  bg.in_constants_.resize(n_terms, -1);
  bg.kind_.resize(n_terms, -1);
  return std::move(bg_);
}

}  // namespace marvok::examples
