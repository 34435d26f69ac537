// Engine tests of the evaluation's program text and metrics.
#include <gtest/gtest.h>

#include "base/error.h"
#include "learning/evaluation.h"

using namespace marvok;
using namespace marvok::learning;

TEST(Evaluation, ProgramText) {
  EXPECT_EQ(theory_program({"p(A):-q(A)&r(A)", "s(A):-t(A).", "u(A):-v(A)&"}),
            "\n:- style_check(-singleton).\n:-style_check(-discontiguous).\n"
            "p(A):-q(A),r(A).\ns(A):-t(A).\nu(A):-v(A),.\n");
  EXPECT_THROW(theory_program({"p(A)", ""}), Error);
}

TEST(Evaluation, RoundsLikeTheInterpreter) {
  const std::pair<double, double> cases[] = {
      {0.0625, 0.062},      {0.1875, 0.188},   {3.0 / 80, 0.037}, {1.0 / 80, 0.013},
      {1999.0 / 2000, 1.0}, {2.0 / 13, 0.154}, {0.7, 0.7},        {7.0 / 9, 0.778}};
  for (auto [x, r] : cases) EXPECT_EQ(round3(x), r) << x;
}

TEST(Evaluation, Metrics) {
  Metrics m = metrics(7, 8, 2, 3);
  const double expected[] = {0.75, 0.778, 0.7, 0.8, 0.737};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*m.values[i], expected[i]);
  Metrics none = metrics(0, 0, 0, 0);
  for (auto& v : none.values) EXPECT_FALSE(v);
  Metrics mixed = metrics(0, 3, 0, 2);
  EXPECT_EQ(*mixed.values[0], 0.6);
  EXPECT_FALSE(mixed.values[1]);
  EXPECT_EQ(*mixed.values[4], 0.0);
}
