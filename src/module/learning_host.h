// The interpreter as the learning engine's host: the road's steps
// (learning::Host) are the operations' own bodies, the run's values are
// the interpreter's; an evaluation's report (learning::Report) is drawn
// with texttable and printed through sys.stdout.
#pragma once
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "learning/evaluation.h"
#include "learning/road.h"
#include "module/helpers.h"

namespace marvok::py {

// A metric as the interpreter holds it: a float, or None.
Ref metric_value(const std::optional<double>& v);

// The interpreter's output for an evaluation's report: print through
// sys.stdout, tables drawn by texttable, notices on sys.stderr.
class InterpreterReport final : public learning::Report {
 public:
  explicit InterpreterReport(PyObject* verbose) : verbose_(verbose) {}
  bool quiet() override { return truth(verbose_); }
  void print(std::string_view line) override { py::print(line); }
  void table(const learning::Rows& rows) override;
  void warn(std::string_view notice) override;

 private:
  PyObject* verbose_;
};

// A value of the interpreter on the road.
learning::Value hold(Ref r);
// The interpreter's object that a value on the road holds.
PyObject* obj(const learning::Value& v);

// The parameters that a learning or cross-validation run passes on unchanged.
struct RunParams {
  PyObject *file, *constant_set, *meta_rule, *min_pos, *max_neg, *max_literals, *exact_literals,
      *key_size, *distinct, *optimize, *verbose, *eval_fn, *reduce_bc, *bc_count, *set_chain, *pi,
      *recursive, *rule_noise_check;
  PyObject* kfolds = nullptr;
  PyObject* k_fold = nullptr;
};

// The run parameters of marvok_learn's or marvok_cross_validation's arguments.
template <class Args>
RunParams run_params(const Args& a) {
  return {a.file,         a.constant_set,   a.meta_rule,       a.min_pos,  a.max_neg,
          a.max_literals, a.exact_literals, a.key_size,        a.distinct, a.optimize,
          a.verbose,      a.eval_fn,        a.reduce_bc,       a.bc_count, a.set_chain,
          a.pi,           a.recursive,      a.rule_noise_check};
}

// The interpreter as the road's host: each step is the operation's body.
class InterpreterHost final : public learning::Host {
 public:
  explicit InterpreterHost(const RunParams& p) : p_(p) {}

  learning::Value clock() override;
  learning::Value since(const learning::Value& start) override;
  int64_t size(const learning::Value& table) override;
  learning::Value first_key(const learning::Value& table) override;
  std::vector<int64_t> rule_lengths(const learning::Value& theory) override;
  learning::Value reordered(const learning::Value& theory,
                            const std::vector<size_t>& order) override;
  bool quiet() override { return truth(p_.verbose); }
  void load_background() override;

  learning::Value head_template(const learning::Value& example) override;
  learning::Value arity_table(const learning::Value& pos, const learning::Value& neg,
                              int64_t size_1, int64_t size_2) override;
  learning::Value predicate_relation(const learning::Value& pos, int64_t size) override;
  learning::Value given_meta_rules() override;
  learning::Value generate_meta_rules(const learning::Value& pos) override;
  learning::Value candidate_theory(const learning::Value& head, const learning::Value& meta_rules,
                                   const learning::Value& arity,
                                   const learning::Value& relation) override;
  learning::Value new_caches() override;

  learning::Value bind(const learning::Value& table, const learning::Value& head,
                       const learning::Value& theory, const learning::Value& arity,
                       const learning::Value& caches, bool last) override;
  learning::Value positive_coverage(const learning::Value& pos_hypotheses) override;
  learning::Value negative_coverage(const learning::Value& positive_map,
                                    const learning::Value& neg_hypotheses) override;
  learning::Value select(const learning::Value& positive_map, const learning::Value& negative_map,
                         int64_t n_pos, int64_t n_neg) override;
  learning::Value evaluate(const learning::Value& theory, const learning::Value& pos,
                           const learning::Value& neg, learning::Banner banner) override;
  learning::Value metric(const learning::Value& record, learning::Metric which) override;

  learning::Value fold_field(learning::FoldField field) override;
  int64_t fold_count() override;
  learning::Value fold(const learning::Value& fold_table, int64_t number) override;
  learning::Value new_table() override;
  void update(const learning::Value& table, const learning::Value& part) override;
  learning::Value list_of(const std::vector<learning::Value>& values) override;
  learning::Value record(const learning::Value& theory,
                         const std::array<learning::Value, 5>& metrics,
                         const learning::Value& time_learn) override;

 private:
  RunParams p_;
  prolog::Preload ahead_;  // the background loaded ahead, stopped if the run ends first
};

}  // namespace marvok::py
