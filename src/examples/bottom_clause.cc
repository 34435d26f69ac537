/*
 * Builds one example's bottom clause by a worklist scan over the Background's lines. build_views
 * seeds the term list from the example's arguments. term_index() gives each new term a position,
 * and arrive() offers that term's lines to consider(), which queues each line for the current pass
 * or the next one. take() writes a popped line's literal and may add terms. Per-example state is
 * invalidated by bumping gen_ rather than by clearing it.
 */
#include "examples/bottom_clause.h"

#include <algorithm>
#include <functional>

#include "base/error.h"
#include "base/interrupt.h"
#include "logic/literal.h"

namespace marvok::examples {

// build_views increments gen_ before each scan, so these zero stamps and marks never match a live
// generation.
BottomClauseEngine::BottomClauseEngine(const Background& bg) : bg_(bg) {
  tl_stamp_.assign(bg.terms.size(), 0);
  tl_index_.assign(bg.terms.size(), 0);
  line_mark_.assign(bg.lines(), 0);
}

const std::string& BottomClauseEngine::var(uint32_t index) {
  while (vars_.size() <= index)
    vars_.push_back(logic::variable_name(static_cast<int64_t>(vars_.size())));
  return vars_[index];
}

// A term's index is its position in term_list_, since tl_len_ grows with every push there. A new
// term arrives, possibly queuing lines, before its index is returned.
uint32_t BottomClauseEngine::term_index(uint32_t id) {
  if (known(id)) return tl_index_[id];
  uint32_t index = tl_len_++;
  tl_stamp_[id] = gen_;
  tl_index_[id] = index;
  term_list_.push_back(id);
  arrive(id);
  return index;
}

void BottomClauseEngine::arrive(uint32_t id) {
  for (uint32_t k = bg_.first_off[id]; k < bg_.first_off[id + 1]; ++k) consider(bg_.first_lines[k]);
  for (uint32_t k = bg_.key_off[id]; k < bg_.key_off[id + 1]; ++k) consider(bg_.key_lines[k]);
}

void BottomClauseEngine::consider(uint32_t line) {
  // Marks from an older generation are below 2*gen_, so they read as untouched.
  if (line_mark_[line] >= 2 * gen_) return;  // queued or taken already
  // A kBoth line also needs its first argument known and some plain flagged argument known. Other
  // lines are queued on arrival alone.
  if (bg_.reach[line] == Reach::kBoth) {
    if (!known(bg_.first_arg(line) & ArgCode::kId)) return;
    bool any = false;
    for (uint32_t k = bg_.arg_begin[line]; k < bg_.arg_begin[line + 1] && !any; ++k) {
      uint32_t c = bg_.args[k];
      any = !(c & ArgCode::kSub) && (c & ArgCode::kFlag) && known(c & ArgCode::kId);
    }
    if (!any) return;
  }
  line_mark_[line] = 2 * gen_;
  // Lines after the current one join this pass's min-heap, and the rest wait in next_. While the
  // example is seeded, cur_ is -1, so every line goes to the heap.
  if (static_cast<int64_t>(line) > cur_) {
    heap_.push_back(line);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<uint32_t>());
  } else {
    next_.push_back(line);
  }
}

void BottomClauseEngine::take(uint32_t line) {
  line_mark_[line] = 2 * gen_ + 1;
  uint32_t first = bg_.first_arg(line);
  // A sub-list first argument outside the constants yields no literal, yet the line stays marked
  // as taken.
  if ((first & ArgCode::kSub) && !bg_.sub_in_constants(first & ArgCode::kId)) return;
  std::string& out = literal_;
  out.assign(bg_.predicates.text(bg_.pred[line]));
  out += '(';
  for (uint32_t k = bg_.arg_begin[line]; k < bg_.arg_begin[line + 1]; ++k) {
    if (k > bg_.arg_begin[line]) out += ',';
    uint32_t c = bg_.args[k];
    uint32_t id = c & ArgCode::kId;
    // Variables are named by term index. term_index() may add the term and queue further lines
    // while this literal is being written.
    if (c & ArgCode::kSub) {
      if (bg_.sub_in_constants(id))
        out += bg_.terms.text(id);
      else
        out += var(term_index(id));
    } else if (bg_.text_in_constants(id)) {
      out += bg_.terms.text(id);
    } else if (bg_.kind(id) == logic::TermKind::kConstant) {
      out += var(term_index(id));
    } else {
      out += bg_.terms.text(id);
    }
  }
  out += ')';
  literals_.intern(out);  // kept unless an equal literal is there already
}

// An any_term line raises once any term is known. Otherwise the first term whose text occurs
// inside the line's text decides: with no probe the check raises, and with a probe it passes the
// probe to sub_in_constants.
void BottomClauseEngine::check_bad(const BadLine& b) const {
  if (b.any_term) {
    if (!term_list_.empty()) throw Error(b.kind, b.message);
    return;
  }
  bool probe = b.probe != BadLine::kNoProbe;
  if (probe && bg_.sub_known(b.probe)) return;  // answered without error before
  for (uint32_t e : term_list_) {
    std::string_view t =
        (e & kUnknown) ? std::string_view(example_terms_[e & ~kUnknown]) : bg_.terms.text(e);
    if (b.text.find(t) == std::string::npos) continue;
    if (!probe) throw Error(b.kind, b.message);
    bg_.sub_in_constants(b.probe);
    return;
  }
}

std::vector<std::string> BottomClauseEngine::build(std::string_view example, int64_t passes) {
  const auto& views = build_views(example, logic::read_literal(example), passes);
  return std::vector<std::string>(views.begin(), views.end());
}

const std::vector<std::string_view>& BottomClauseEngine::build_views(std::string_view example,
                                                                     const logic::Literal& lit,
                                                                     int64_t passes) {
  logic::require_plain_args(lit.args, ErrorKind::kValue, "building a bottom clause", example);

  // The largest gen_ used is 0x7ffffff0, whose taken mark 0xffffffe1 still fits in 32 bits. Past
  // that, stamps and marks are zeroed and counting restarts at 1.
  if (gen_ >= 0x7ffffff0u) {
    std::fill(tl_stamp_.begin(), tl_stamp_.end(), 0);
    std::fill(line_mark_.begin(), line_mark_.end(), 0);
    gen_ = 0;
  }
  ++gen_;
  term_list_.clear();
  example_terms_.clear();
  tl_len_ = 0;
  heap_.clear();
  next_.clear();
  literals_.clear();
  cur_ = -1;

  for (const logic::Arg& a : lit.args) {
    const std::string& t = logic::text_of(a);
    uint32_t id = bg_.terms.find(t);
    // An absent term takes a position but has no lines to arrive.
    if (id == Interner::kNone) {
      term_list_.push_back(kUnknown | static_cast<uint32_t>(example_terms_.size()));
      example_terms_.push_back(t);
      ++tl_len_;
    } else if (known(id)) {
      term_list_.push_back(id);  // a repeated argument: its first index names it
      ++tl_len_;
    } else {
      term_index(id);
    }
  }

  const std::vector<BadLine>& bad = bg_.bad;
  interrupt::Ticker ticker;
  for (int64_t pass = 0; pass < passes; ++pass) {
    size_t b = 0;
    while (!heap_.empty()) {
      ticker.tick();
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<uint32_t>());
      uint32_t line = heap_.back();
      heap_.pop_back();
      while (b < bad.size() && bad[b].before <= line) check_bad(bad[b++]);
      cur_ = line;
      take(line);
    }
    while (b < bad.size()) check_bad(bad[b++]);
    heap_.swap(next_);
    next_.clear();
    std::make_heap(heap_.begin(), heap_.end(), std::greater<uint32_t>());
    cur_ = -1;
    if (heap_.empty()) {
      // Later passes take nothing; the next one meets every malformed
      // line with the final term list.
      if (pass + 1 < passes)
        for (const BadLine& line : bad) check_bad(line);
      break;
    }
  }
  views_.clear();
  // The views point into literals_ and last until the next build clears it.
  for (uint32_t n = 0; n < literals_.size(); ++n) views_.push_back(literals_.text(n));
  return views_;
}

}  // namespace marvok::examples
