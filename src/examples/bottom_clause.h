// The bottom clause of one example over an indexed Background.
//
// The result is the one of the scan that goes through every background line
// in order, `passes` times, taking a line when its first argument is a known
// term or a ConstantList member and one of its arguments that occurs in the
// line is a known term; each taken line adds its literal (constants not in
// the ConstantList and sub-lists written as the variable of their index in
// the term list) and appends its new terms to the term list.
//
// Here only reachable lines are touched: a term's arrival looks up the lines
// it can make takeable; such a line is taken later in the same pass when it
// stands after the line being taken, else in the next pass.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/interner.h"
#include "examples/background.h"

namespace marvok::examples {

class BottomClauseEngine {
 public:
  // `bg` must outlive the engine.
  explicit BottomClauseEngine(const Background& bg);

  // The bottom clause of `example` after `passes` passes (passes > 0).
  // Throws ErrorKind::kValue for an example with a sub-list argument, and
  // the parse error of a malformed line that the scan reaches.
  std::vector<std::string> build(std::string_view example, int64_t passes);
  // The same for an example already parsed into `lit`; the literals are
  // views into the engine, valid until its next build.
  const std::vector<std::string_view>& build_views(std::string_view example,
                                                   const logic::Literal& lit, int64_t passes);

  // The most passes that can change a result or raise: later passes repeat
  // the last one.
  int64_t useful_passes() const { return static_cast<int64_t>(bg_.lines()) + 2; }

 private:
  static constexpr uint32_t kUnknown = 0x80000000u;  // an example term absent from the background

  bool known(uint32_t id) const { return tl_stamp_[id] == gen_; }
  uint32_t term_index(uint32_t id);
  void arrive(uint32_t id);
  void consider(uint32_t line);
  void take(uint32_t line);
  void check_bad(const BadLine& b) const;
  const std::string& var(uint32_t index);

  const Background& bg_;

  // Per example, reset by a new generation number.
  uint32_t gen_ = 0;
  std::vector<uint32_t> tl_stamp_, tl_index_;  // per term
  std::vector<uint32_t> line_mark_;            // per line: 2*gen queued, 2*gen+1 taken
  std::vector<uint32_t> term_list_;            // term ids, or kUnknown | example position
  std::vector<std::string> example_terms_;
  uint32_t tl_len_ = 0;
  int64_t cur_ = -1;
  std::vector<uint32_t> heap_, next_;
  // The literals of the example, each once, in order of first sight; the
  // literal being written.
  Interner literals_;
  std::string literal_;
  std::vector<std::string_view> views_;
  std::vector<std::string> vars_;
};

}  // namespace marvok::examples
