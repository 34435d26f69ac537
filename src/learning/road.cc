/*
 * Runs a learning pass and a k-fold cross-validation through a Host that owns every value and
 * performs every step; this code fixes only the order of calls and which results feed which. Each
 * run reads the clock, starts the background load, and builds the hypothesis space once: head
 * template, arity table, predicate relation, meta rules, candidate theory and empty caches. It
 * then binds tables to that space, builds the coverage maps, selects a theory and evaluates it.
 * Every bind of a run receives the same caches, and any host call that throws ends the run.
 */
#include "learning/road.h"

#include <algorithm>
#include <numeric>

#include "base/error.h"

namespace marvok::learning {
namespace {

// Coverage maps and selection of one learning pass: the TheoryList.
Value select_theory(Host& host, const Value& pos_hypotheses, const Value& neg_hypotheses,
                    int64_t n_pos, int64_t n_neg) {
  Value positive_map = host.positive_coverage(pos_hypotheses);
  // The negative map is built over the positive map's rules, so the positive map has to exist
  // first.
  Value negative_map = host.negative_coverage(positive_map, neg_hypotheses);
  return host.select(positive_map, negative_map, n_pos, n_neg);
}

// The meta rules of a run: the caller's when given, else generated.
Value meta_rules(Host& host, const Value& pos) {
  Value given = host.given_meta_rules();
  // given_meta_rules yields null when the caller gave none, so generation, with its sampling, runs
  // only in that case.
  return given ? given : host.generate_meta_rules(pos);
}

// Asks every fold number below k of a fold table, so a missing fold stops
// the run before anything is drawn, seeded or sorted.
void check_folds(Host& host, const Value& fold_table, int64_t k) {
  // Only the lookups' KeyError matters here; the fold values are dropped, and fold 0 is asked
  // after folds 1 to k-1.
  for (int64_t j = 1; j < k; ++j) host.fold(fold_table, j);
  host.fold(fold_table, 0);
}

// The union of the folds of `fold_table` other than `held_out`, below k,
// in ascending order, and the held-out fold as its own table.
std::pair<Value, Value> split_folds(Host& host, const Value& fold_table, int64_t k,
                                    int64_t held_out) {
  Value train = host.new_table(), test = host.new_table();
  for (int64_t j = 0; j < k; ++j)
    if (j != held_out) host.update(train, host.fold(fold_table, j));
  host.update(test, host.fold(fold_table, held_out));
  return {train, test};
}

}  // namespace

std::vector<size_t> longest_first(const std::vector<int64_t>& lengths) {
  std::vector<size_t> order(lengths.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Example: lengths {3, 7, 3, 9} give order {3, 1, 0, 2}; the stable sort keeps position 0 ahead
  // of position 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return lengths[x] > lengths[y]; });
  return order;
}

Value learn(Host& host, const Value& pos, const Value& neg) {
  const Value tic = host.clock();
  host.load_background();
  const Value head = host.head_template(host.first_key(pos));
  const int64_t n_pos = host.size(pos);
  const Value arity = host.arity_table(pos, neg, n_pos, n_pos);
  const Value relation = host.predicate_relation(pos, host.size(pos));
  Value theory = host.candidate_theory(head, meta_rules(host, pos), arity, relation);
  theory = host.reordered(theory, longest_first(host.rule_lengths(theory)));
  const Value caches = host.new_caches();
  // The positives are bound first with last=false because the negatives' bind still uses these
  // caches; that later bind passes true.
  const Value pos_hypotheses = host.bind(pos, head, theory, arity, caches, false);
  const Value neg_hypotheses = host.bind(neg, head, theory, arity, caches, true);
  const int64_t n_pos_now = host.size(pos), n_neg = host.size(neg);
  const Value h = select_theory(host, pos_hypotheses, neg_hypotheses, n_pos_now, n_neg);
  const Value time_learn = host.since(tic);
  const Value test = host.evaluate(h, pos, neg, Banner::kTraining);
  std::array<Value, 5> metrics;
  // Metric values index the array, so the slots follow the record's field order.
  for (Metric m : kMetrics) metrics[static_cast<size_t>(m)] = host.metric(test, m);
  return host.record(h, metrics, time_learn);
}

Value cross_validate(Host& host) {
  const Value tic = host.clock();
  host.load_background();
  const Value pos_dict = host.fold_field(FoldField::kPosDict);
  const Value head = host.head_template(host.first_key(pos_dict));
  const int64_t k = host.fold_count();
  if (k < 1)
    throw Error(ErrorKind::kUnboundLocal, "local variable 'H' referenced before assignment");
  const Value pos_fold = host.fold_field(FoldField::kPosFold);
  const Value neg_fold = host.fold_field(FoldField::kNegFold);
  check_folds(host, pos_fold, k);
  // Both fold tables are checked before the arity table draws its sample or the relation seeds its
  // generator.
  check_folds(host, neg_fold, k);
  const Value neg_dict = host.fold_field(FoldField::kNegDict);
  const int64_t n_pos = host.size(pos_dict), n_neg = host.size(neg_dict);
  const Value arity = host.arity_table(pos_dict, neg_dict, n_pos, n_neg);
  const Value relation = host.predicate_relation(pos_dict, host.size(pos_dict));
  const Value theory =
      host.candidate_theory(head, meta_rules(host, pos_dict), arity, relation);  // not sorted
  const Value caches = host.new_caches();  // shared by every fold
  std::array<std::vector<Value>, 5> results;
  Value h;
  for (int64_t i = 0; i < k; ++i) {
    auto [pos_train, pos_test] = split_folds(host, pos_fold, k, i);
    auto [neg_train, neg_test] = split_folds(host, neg_fold, k, i);
    const Value pos_hypotheses = host.bind(pos_train, head, theory, arity, caches, false);
    const Value neg_hypotheses = host.bind(neg_train, head, theory, arity, caches, false);
    const int64_t n_train_pos = host.size(pos_train), n_train_neg = host.size(neg_train);
    h = select_theory(host, pos_hypotheses, neg_hypotheses, n_train_pos, n_train_neg);
    // This training evaluation is run only for what it prints; its record is discarded.
    if (!host.quiet()) host.evaluate(h, pos_train, neg_train, Banner::kTraining);  // printed only
    const Value test = host.evaluate(h, pos_test, neg_test, Banner::kTesting);
    for (Metric m : kMetrics) results[static_cast<size_t>(m)].push_back(host.metric(test, m));
  }
  const Value time_learn = host.since(tic);
  std::array<Value, 5> metrics;
  // Each list holds k values, one per fold in fold order.
  for (size_t m = 0; m < 5; ++m) metrics[m] = host.list_of(results[m]);
  // h is the theory selected in the last fold.
  return host.record(h, metrics, time_learn);
}

}  // namespace marvok::learning
