#include "examples/table_fill.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "base/interrupt.h"
#include "logic/literal.h"

namespace marvok::examples {

int64_t passes_for(const Number& depth, int64_t cap) {
  switch (depth.kind) {
    case Number::kInt:
      return std::clamp<int64_t>(depth.integer, 0, cap);
    case Number::kAbove:
      return cap;
    case Number::kBelow:
      return 0;
    case Number::kReal:
      if (std::isnan(depth.real) || depth.real <= 0) return 0;
      if (depth.real >= static_cast<double>(cap)) return cap;
      return static_cast<int64_t>(std::ceil(depth.real));
    case Number::kOther:
      break;
  }
  int64_t k = 0;
  while (k < cap && compare(k, Order::kLess, depth)) ++k;
  return k;
}

Builders::Builders(Background bg)
    : bg_(std::move(bg)), own_(std::make_unique<BottomClauseEngine>(bg_)) {}

BottomClauseEngine& Builders::worker(size_t worker) {
  while (workers_.size() < worker) workers_.push_back(std::make_unique<BottomClauseEngine>(bg_));
  return *workers_[worker - 1];
}

int64_t Builders::passes(const Number& depth) {
  if (passes_ < 0) passes_ = passes_for(depth, own_->useful_passes());
  return passes_;
}

namespace {

constexpr size_t kStretch = 256;  // examples built ahead at a time

// The bottom clauses of a stretch of examples, built ahead of their turn
// by worker threads: per example its literals one after the other, or
// nothing when it is to be built in its turn (it may raise there).
struct Ahead {
  enum : uint8_t { kInTurn = 0, kBuilt = 1, kToBuild = 2 };
  size_t first = 0;
  std::vector<std::string_view> texts;  // the examples' texts (held by the host)
  std::vector<uint8_t> state;
  std::vector<std::string> data;
  std::vector<std::vector<uint32_t>> ends;

  // Empty places for `count` examples from `from` on.
  void reset(size_t from, size_t count) {
    first = from;
    texts.assign(count, std::string_view());
    state.assign(count, kInTurn);
    data.assign(count, std::string());
    ends.assign(count, std::vector<uint32_t>());
  }
  size_t size() const { return texts.size(); }
  // The literals of example k of the stretch.
  std::vector<std::string_view> literals(size_t k) const {
    std::vector<std::string_view> out;
    uint32_t from = 0;
    for (uint32_t end : ends[k]) {
      out.push_back(std::string_view(data[k]).substr(from, end - from));
      from = end;
    }
    return out;
  }
};

// fill_ahead(): one stretch built by the workers while the calling thread
// hands out the one before.
class AheadFill {
 public:
  // Makes the engines of the pool's workers.
  AheadFill(TableFill& host, size_t n, Builders& builders, int64_t passes, parallel::Pool& pool,
            const parallel::Released& released)
      : host_(host), n_(n), builders_(builders), passes_(passes), pool_(pool), released_(released) {
    for (unsigned w = 1; w < pool.size(); ++w) builders.worker(w);
  }

  // Fills the table from the bar's example `from` on.
  void run(size_t from) {
    at_ = from;
    launch(at_);
    try {
      for (;;) {
        finish();
        std::swap(ready_, building_);
        const size_t end = ready_.first + ready_.size();
        if (ready_.size() > 0)
          launch(end);
        else
          building_.reset(end, 0);
        if (!hand_out(end)) break;
      }
    } catch (parallel::forced_unwind&) {
      // This thread is being ended: the workers stop without the host.
      if (building_.size() > 0) pool_.abandon();
      throw;
    } catch (...) {
      // The workers stop before the stretch they read goes away.
      std::exception_ptr error = std::current_exception();
      if (building_.size() > 0)
        released_([&] {
          try {
            pool_.wait(error);
          } catch (...) {
          }
        });
      std::rethrow_exception(error);
    }
    // The bar ended early: the stretch being built is let go before it goes away.
    abandon_.store(true, std::memory_order_relaxed);
    finish();
  }

 private:
  // Reads the texts of the stretch from `first` (the calling thread).
  void read_stretch(Ahead& a, size_t first) {
    a.reset(first, std::min(kStretch, n_ - std::min(n_, first)));
    for (size_t k = 0; k < a.size(); ++k) {
      std::optional<std::string_view> text = host_.text(first + k);
      if (!text) continue;
      a.texts[k] = *text;
      a.state[k] = Ahead::kToBuild;
    }
  }

  // Builds example k of the stretch being built, on worker `worker`.
  void build(size_t k, unsigned worker) {
    if (building_.state[k] != Ahead::kToBuild || abandon_.load(std::memory_order_relaxed)) return;
    building_.state[k] = Ahead::kInTurn;
    BottomClauseEngine& engine = builders_.worker(worker);
    try {
      std::string_view text = building_.texts[k];
      for (std::string_view v : engine.build_views(text, logic::read_literal(text), passes_)) {
        building_.data[k] += v;
        building_.ends[k].push_back(static_cast<uint32_t>(building_.data[k].size()));
      }
      building_.state[k] = Ahead::kBuilt;
    } catch (const Error&) {
      if (pool_.stopping()) throw;
      // built again in its turn, where the error is raised
    }
  }

  // Sets the workers building the stretch from `first`.
  void launch(size_t first) {
    read_stretch(building_, first);
    if (building_.size() > 0) pool_.start_each(building_.size(), build_);
  }

  // Waits for the stretch being built.
  void finish() {
    if (building_.size() > 0) released_([&] { pool_.wait(); });
  }

  // Hands the examples that the bar gives out, up to `end` (the end of the
  // ready stretch), or to the bar's end when nothing is ready; false once
  // the bar has ended.
  bool hand_out(size_t end) {
    while (at_ < end || ready_.size() == 0) {
      const size_t k = at_ - ready_.first;
      const TableFill::Next next = host_.next(at_);
      if (next == TableFill::Next::kEnd) return false;
      ++at_;
      if (ready_.size() == 0 || next != TableFill::Next::kAsRead ||
          ready_.state[k] != Ahead::kBuilt) {
        host_.build_in_turn();
        continue;
      }
      interrupt::poll();
      host_.put(ready_.literals(k));
    }
    return true;
  }

  TableFill& host_;
  const size_t n_;
  Builders& builders_;
  const int64_t passes_;
  parallel::Pool& pool_;
  const parallel::Released& released_;
  const parallel::Pool::Each build_ = [this](size_t k, unsigned worker) { build(k, worker); };
  Ahead ready_, building_;
  size_t at_ = 0;                     // examples taken from the bar
  std::atomic<bool> abandon_{false};  // the stretch being built is not needed
};

}  // namespace

void fill_ahead(TableFill& host, size_t n, size_t from, Builders& builders, int64_t passes,
                parallel::Pool& pool, const parallel::Released& released) {
  AheadFill(host, n, builders, passes, pool, released).run(from);
}

}  // namespace marvok::examples
