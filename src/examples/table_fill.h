// Filling a BottomClauseTable: the depth's passes, the bottom-clause
// engines of one call, and the clauses built ahead of their turn by
// worker threads while the host walks its progress bar.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "base/parallel.h"
#include "examples/bottom_clause.h"

namespace marvok::examples {

// depth == 0 and 0 < depth, as the interpreter compares them.
inline bool depth_is_zero(const Number& depth) { return compare(0, Order::kEqual, depth); }
inline bool any_pass(const Number& depth) { return compare(0, Order::kLess, depth); }

// The number of passes that `depth` asks for, at most `cap` (the useful
// ones): the least k with not k < depth, counted up from 0.
int64_t passes_for(const Number& depth, int64_t cap);

// The background of one call and its bottom-clause engines: the calling
// thread's, and one per worker thread, each made when first needed.
class Builders {
 public:
  explicit Builders(Background bg);
  Builders(const Builders&) = delete;
  Builders& operator=(const Builders&) = delete;

  // The engine of the calling thread.
  BottomClauseEngine& engine() { return *own_; }
  // The engine of worker thread `worker` (1, 2, ...).
  BottomClauseEngine& worker(size_t worker);
  // The passes that `depth` asks for, read once per call.
  int64_t passes(const Number& depth);

 private:
  Background bg_;
  std::unique_ptr<BottomClauseEngine> own_;
  std::vector<std::unique_ptr<BottomClauseEngine>> workers_;
  int64_t passes_ = -1;
};

// The host's side of filling a table: a snapshot of the caller's examples
// (numbered 0 .. n-1) and its progress bar over them.
class TableFill {
 public:
  virtual ~TableFill() = default;
  // The text of example k of the snapshot, or none when it is to be built
  // in its turn (it is no text, or its text cannot be read).
  virtual std::optional<std::string_view> text(size_t k) = 0;
  // What the bar gives next, expected to be example k of the snapshot.
  enum class Next { kEnd, kAsRead, kOther };
  virtual Next next(size_t k) = 0;
  // The example the bar gave last, built in its turn as the host builds it.
  virtual void build_in_turn() = 0;
  // The example the bar gave last gets the bottom clause `literals`.
  virtual void put(const std::vector<std::string_view>& literals) = 0;
};

// Fills the host's table from the bar's example `from` on (the ones before
// were built in their turn, which loaded the background): stretches of 256
// examples are built ahead by the pool's worker threads (not the calling
// one) while the calling thread hands out the stretch before; the table
// gets the same clauses in the same order as one after the other. An
// example that the bar does not give as it was read, or whose build
// failed, is built in its turn (it raises there). `released(work)` waits
// for the workers with the host's lock released. Needs pool.size() > 1.
void fill_ahead(TableFill& host, size_t n, size_t from, Builders& builders, int64_t passes,
                parallel::Pool& pool, const parallel::Released& released);

}  // namespace marvok::examples
