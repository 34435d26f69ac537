// Binding the candidate theory to every example of a table, in table
// order, with the results one after the other would give.
//
// An example's entry comes from the HypothesisSetCache when it is there,
// else from binding its working bottom clause. The examples are read ahead
// in batches: the cached ones are taken as they are, the clauses of the
// others are bound together over a worker pool (Binder::bind_batch), and
// then every example of the batch is handed out in its turn. What only the
// host can answer (the caches, the bottom clauses, the random draws of a
// reduced clause, the progress bar) is asked through TableHost.
//
// What a run keeps from one binding call to the next is a RunState.
#pragma once
#include <cstddef>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "base/parallel.h"
#include "hypothesis/binding.h"
#include "logic/terms.h"

namespace marvok::hypothesis {

// The host's side of binding a table: the examples are numbered 0 .. n-1
// in table order.
class TableHost {
 public:
  virtual ~TableHost() = default;

  // What an example needs, read ahead of its turn.
  enum class Ahead {
    kCached,  // its entry is in the HypothesisSetCache; the host keeps it
    kClause,  // its working bottom clause is read into `texts`
    kAlone,   // it is bound alone in its turn (the batch ends before it)
    kSerial,  // it and every later example are bound alone in their turn
    kFailed,  // reading it raised: the host keeps the error for its turn
  };

  // A batch starts at example `first`: the host can take back the random
  // draws of the working clauses read from here on.
  virtual void begin_batch(size_t first) = 0;
  // Example `i` read ahead; for kClause, `texts` gets the literal texts of
  // its working bottom clause, which stay valid until the next batch.
  // Errors that must not wait for the example's turn are thrown.
  virtual Ahead read_ahead(size_t i, std::vector<std::string_view>& texts) = 0;
  // The binder of the call, set up once read_ahead has answered kClause,
  // and the store of its RuleCache (null for a run's own).
  virtual Binder& binder() = 0;
  virtual RuleCacheStore* store() = 0;
  // The literal ids of the batch's clauses, in their order, before they
  // are bound (keys of the caller's RuleCache name the literals).
  virtual void interned(const std::vector<std::vector<uint32_t>>& clauses) = 0;
  // The rules bound to example `i`'s working clause (rule ids): its entry.
  virtual void bound(size_t i, const std::vector<uint32_t>& rules) = 0;
  // Example `i` in its turn, its entry cached or bound: the bar advances,
  // a bound entry goes into the cache, the entry into the result list.
  virtual void hand_out(size_t i) = 0;
  // Example `i` in its turn, bound alone as the interpreter binds it.
  virtual void bind_alone(size_t i) = 0;
  // Keeps aside what the host holds of an error just caught (it works on
  // before raising it in fail()).
  virtual void set_aside() = 0;
  // After a batch failed: the random draws go back to the batch's start
  // and the working clauses of `examples` (those bound before the failure
  // and the failing one) are drawn again.
  virtual void draw_again(const std::vector<size_t>& examples) = 0;
  // The turn of the example that raises: the bar advances, then `error`
  // is raised, or, when null, the error read_ahead kept (kFailed).
  [[noreturn]] virtual void fail(std::exception_ptr error) = 0;
};

// Binds examples 0 .. n-1 of the host's table in order, in batches spread
// over `pool`; `released(work)` runs the walks with the host's lock
// released. The first batch holds 2 examples per thread, and each next
// one twice as many up to 16 per thread; a batch that took less than
// 50 ms doubles the next, one over a second halves it (down to 16 per
// thread), and examples whose entries are large (the largest times the
// batch's size above 2^22 rules) make the next batch smaller, down to one
// example per thread.
void bind_table(TableHost& host, size_t n, parallel::Pool& pool,
                const parallel::Released& released);

// What a run keeps of binding from one call to the next: the ConstantList
// as last read and the BindState of the run's own RuleCache.
class RunState {
 public:
  // The state for a call with `constants`: made at the first call; at a
  // later call with another ConstantList (a native one with the same texts
  // is the same) the literals are read again, the verdicts stay.
  BindState& adopt(std::unique_ptr<logic::Constants> constants);
  // The state of the calls so far: null before the first.
  const BindState* state() const { return state_.get(); }

 private:
  std::unique_ptr<logic::Constants> constants_;
  std::unique_ptr<BindState> state_;
};

}  // namespace marvok::hypothesis
