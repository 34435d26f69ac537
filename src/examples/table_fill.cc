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

}  // namespace

void fill_ahead(TableFill& host, size_t n, size_t from, Builders& builders, int64_t passes,
                parallel::Pool& pool, const parallel::Released& released) {
  for (unsigned w = 1; w < pool.size(); ++w) builders.worker(w);
  Ahead ready, building;
  std::atomic<size_t> cursor{0};
  // Reads the texts of the stretch from `first` (the calling thread).
  auto read_stretch = [&](Ahead& a, size_t first) {
    a.reset(first, std::min(kStretch, n - std::min(n, first)));
    for (size_t k = 0; k < a.size(); ++k) {
      std::optional<std::string_view> text = host.text(first + k);
      if (!text) continue;
      a.texts[k] = *text;
      a.state[k] = Ahead::kToBuild;
    }
  };
  // Builds the stretch on the workers (not the calling thread).
  const std::function<void(unsigned)> build = [&](unsigned worker) {
    BottomClauseEngine& engine = builders.worker(worker);
    for (;;) {
      if (pool.stopping()) return;
      const size_t k = cursor.fetch_add(1, std::memory_order_relaxed);
      if (k >= building.size()) return;
      if (building.state[k] != Ahead::kToBuild) continue;
      building.state[k] = Ahead::kInTurn;
      try {
        std::string_view text = building.texts[k];
        for (std::string_view v : engine.build_views(text, logic::read_literal(text), passes)) {
          building.data[k] += v;
          building.ends[k].push_back(static_cast<uint32_t>(building.data[k].size()));
        }
        building.state[k] = Ahead::kBuilt;
      } catch (const Error&) {
        if (pool.stopping()) throw;
        // built again in its turn, where the error is raised
      }
    }
  };
  auto launch = [&](size_t first) {
    read_stretch(building, first);
    cursor = 0;
    if (building.size() > 0) pool.start(build);
  };
  auto finish = [&] {
    if (building.size() > 0) released([&] { pool.wait(); });
  };
  size_t at = from;  // examples taken from the bar
  launch(at);
  try {
    for (;;) {
      finish();
      std::swap(ready, building);
      const size_t end = ready.first + ready.size();
      if (ready.size() > 0)
        launch(end);
      else
        building.reset(end, 0);
      while (at < end || ready.size() == 0) {
        const size_t k = at - ready.first;
        const TableFill::Next next = host.next(at);
        if (next == TableFill::Next::kEnd) return;
        ++at;
        if (ready.size() == 0 || next != TableFill::Next::kAsRead ||
            ready.state[k] != Ahead::kBuilt) {
          host.build_in_turn();
          continue;
        }
        interrupt::poll();
        host.put(ready.literals(k));
      }
    }
  } catch (parallel::forced_unwind&) {
    // This thread is being ended: the workers stop without the host.
    if (building.size() > 0) pool.abandon();
    throw;
  } catch (...) {
    // The workers stop before the stretch they read goes away.
    std::exception_ptr error = std::current_exception();
    if (building.size() > 0)
      released([&] {
        try {
          pool.wait(error);
        } catch (...) {
        }
      });
    std::rethrow_exception(error);
  }
}

}  // namespace marvok::examples
