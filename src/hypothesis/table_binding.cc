#include "hypothesis/table_binding.h"

#include <algorithm>
#include <chrono>

#include "base/interrupt.h"

namespace marvok::hypothesis {
namespace {

// The same ConstantList: two native ones with the same texts.
bool same_constants(const logic::Constants& a, const logic::Constants& b) {
  auto* x = dynamic_cast<const logic::TextConstants*>(&a);
  auto* y = dynamic_cast<const logic::TextConstants*>(&b);
  return x != nullptr && y != nullptr && *x == *y;
}

// The rule ids that the entries of one batch may hold at once (a batch
// keeps its entries, and what they are made of, until it is merged):
// examples with large entries are bound in smaller batches.
constexpr size_t kBatchRules = size_t{1} << 22;

}  // namespace

void bind_table(TableHost& host, size_t n, parallel::Pool& pool,
                const parallel::Released& released) {
  const size_t least = 16 * pool.size();
  size_t limit = 2 * pool.size();  // examples per batch
  size_t i = 0;
  bool serial = false;  // every example from here on is bound alone
  bool alone = false;   // the next example is bound alone
  std::vector<std::vector<std::string_view>> texts;
  std::vector<size_t> clause_example;  // per clause of the batch: its example
  while (i < n) {
    if (serial || alone) {
      alone = false;
      host.bind_alone(i++);
      continue;
    }
    interrupt::poll();
    // Read a batch: cached entries, and the working clauses to bind.
    const size_t first = i;
    host.begin_batch(first);
    texts.clear();
    clause_example.clear();
    bool read_failed = false;
    while (i < n && i - first < limit) {
      std::vector<std::string_view> clause;
      const TableHost::Ahead ahead = host.read_ahead(i, clause);
      if (ahead == TableHost::Ahead::kCached) {
        ++i;
        continue;
      }
      read_failed = ahead == TableHost::Ahead::kFailed;
      serial = ahead == TableHost::Ahead::kSerial;
      alone = ahead == TableHost::Ahead::kAlone;
      if (ahead != TableHost::Ahead::kClause) break;
      clause_example.push_back(i++);
      texts.push_back(std::move(clause));
    }

    // Bind it; an error stops the batch after the examples before it.
    size_t done = 0;     // clauses bound
    size_t largest = 0;  // rules in the largest entry
    std::exception_ptr failure;
    const auto start = std::chrono::steady_clock::now();
    try {
      if (!texts.empty()) {
        Binder& binder = host.binder();
        std::vector<std::vector<uint32_t>> clauses = binder.intern_batch(texts, pool, released);
        host.interned(clauses);
        binder.bind_batch(clauses, host.store(), pool, released,
                          [&](size_t c, const std::vector<uint32_t>& rules) {
                            host.bound(clause_example[c], rules);
                            done = c + 1;
                            largest = std::max(largest, rules.size());
                          });
      }
    } catch (parallel::forced_unwind&) {
      throw;  // this thread is being ended: no host call on the way
    } catch (...) {
      failure = std::current_exception();
    }
    // Batches long enough that the walks outweigh the steps in between,
    // and small enough that their entries stay within kBatchRules.
    const auto took = std::chrono::steady_clock::now() - start;
    if ((limit < least || took < std::chrono::milliseconds(50)) && limit < (size_t{1} << 16))
      limit *= 2;
    if (took > std::chrono::milliseconds(1000) && limit > least) limit /= 2;
    if (largest > 0 && largest * limit > kBatchRules)
      limit = std::max<size_t>(pool.size(), kBatchRules / largest);

    // Hand out the examples in order, up to the one that failed.
    if (failure) host.set_aside();
    const size_t whole = failure && done < clause_example.size() ? clause_example[done] : i;
    for (size_t k = first; k < whole; ++k) host.hand_out(k);
    if (failure) {
      const size_t drawn = std::min(done + 1, clause_example.size());
      host.draw_again(std::vector<size_t>(clause_example.begin(), clause_example.begin() + drawn));
      host.fail(failure);
    }
    if (read_failed) host.fail(nullptr);
  }
}

BindState& RunState::adopt(std::unique_ptr<logic::Constants> constants) {
  if (!state_) {
    constants_ = std::move(constants);
    state_ = std::make_unique<BindState>(*constants_, false);
  } else if (!same_constants(*constants, *constants_)) {
    state_->set_constants(*constants);
    constants_ = std::move(constants);
  }
  return *state_;
}

}  // namespace marvok::hypothesis
