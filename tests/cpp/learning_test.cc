// Engine tests of the evaluation's program text and metrics.
#include <gtest/gtest.h>

#include "base/error.h"
#include "learning/evaluation.h"

#include <string>
#include <vector>

using namespace marvok;
using namespace marvok::learning;

TEST(Evaluation, ProgramText) {
  // Two style_check directives come first, and each '&' becomes ','. A final '.' is added unless
  // the rule already ends in one, so "u(A):-v(A)&" becomes "u(A):-v(A),.".
  EXPECT_EQ(theory_program({"p(A):-q(A)&r(A)", "s(A):-t(A).", "u(A):-v(A)&"}),
            "\n:- style_check(-singleton).\n:- style_check(-(discontiguous)).\n"
            "p(A):-q(A),r(A).\ns(A):-t(A).\nu(A):-v(A),.\n");
  // A list holding a rule with no body, together with an empty string, throws Error.
  EXPECT_THROW(theory_program({"p(A)", ""}), Error);
}

TEST(Evaluation, RoundsLikeTheInterpreter) {
  const std::pair<double, double> cases[] = {
      {0.0625, 0.062},      {0.1875, 0.188},   {3.0 / 80, 0.037}, {1.0 / 80, 0.013},
      {1999.0 / 2000, 1.0}, {2.0 / 13, 0.154}, {0.7, 0.7},        {7.0 / 9, 0.778}};
  // round3 keeps three decimals and agrees with round-half-even on exact binary values: 0.0625
  // gives 0.062, while 0.1875 gives 0.188.
  for (auto [x, r] : cases) EXPECT_EQ(round3(x), r) << x;
}

TEST(Evaluation, Metrics) {
  // The arguments read as 7 true positives, 8 true negatives, 2 false positives and 3 false
  // negatives. Accuracy is 15/20 = 0.75, precision 7/9, sensitivity 7/10, specificity 8/10, and F1
  // 14/19 = 0.737.
  Metrics m = metrics(7, 8, 2, 3);
  const double expected[] = {0.75, 0.778, 0.7, 0.8, 0.737};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*m.values[i], expected[i]);
  // With every count zero, each ratio divides by zero, so every value is empty.
  Metrics none = metrics(0, 0, 0, 0);
  for (auto& v : none.values) EXPECT_FALSE(v);
  // Accuracy 3/5 is defined while precision 0/0 is not. F1 with no true positives but two false
  // negatives is 0, not empty.
  Metrics mixed = metrics(0, 3, 0, 2);
  EXPECT_EQ(*mixed.values[0], 0.6);
  EXPECT_FALSE(mixed.values[1]);
  EXPECT_EQ(*mixed.values[4], 0.0);
}

// What an evaluation reports, recorded.
class RecordedReport : public Report {
 public:
  // Logs every call as a line so that a test can compare the whole sequence. quiet() logs its own
  // query too.
  explicit RecordedReport(bool quiet) : quiet_(quiet) {}
  std::vector<std::string> lines;
  bool quiet() override {
    lines.push_back("quiet?");
    return quiet_;
  }
  void print(std::string_view line) override { lines.emplace_back(line); }
  // Rows are flattened into one line. Ints print in full, optional doubles print as the first five
  // characters of std::to_string (0.75 becomes "0.750"), and an empty optional prints as None.
  void table(const Rows& rows) override {
    std::string out = "table";
    for (const auto& row : rows)
      for (const Cell& cell : row) {
        out += " | ";
        if (auto* t = std::get_if<std::string>(&cell)) out += *t;
        if (auto* n = std::get_if<long>(&cell)) out += std::to_string(*n);
        if (auto* m = std::get_if<std::optional<double>>(&cell))
          out += *m ? std::to_string(**m).substr(0, 5) : "None";
      }
    lines.push_back(out);
  }
  void warn(std::string_view notice) override { lines.push_back("warn " + std::string(notice)); }

 private:
  bool quiet_;
};

TEST(Evaluation, ExactMetricsOnlyForCountsExactInDoubles) {
  // Counts whose magnitude is below 2^50 give metrics. A count of 2^50 in either direction, or a
  // missing count, gives none.
  ASSERT_TRUE(exact_metrics({7, 8, 2, 3}));
  EXPECT_EQ(*exact_metrics({7, 8, 2, 3})->values[4], 0.737);
  const int64_t big = int64_t{1} << 50;
  EXPECT_TRUE(exact_metrics({big - 1, 0, 0, -(big - 1)}));
  EXPECT_FALSE(exact_metrics({big, 0, 0, 0}));
  EXPECT_FALSE(exact_metrics({0, 0, -big, 0}));
  EXPECT_FALSE(exact_metrics({0, std::nullopt, 0, 0}));
}

TEST(Evaluation, ReportsTheConfusionMatrixAndTheMetrics) {
  // With 10 positives and 10 negatives, 7 and 8 correct leave 3 positives and 2 negatives wrong,
  // as the table shows. The third count, 1, produces the warning about the inference bound, which
  // is written before quiet is asked.
  Counts counts{7, 8, 1};
  RecordedReport report(false);
  Metrics m = learning::report(counts, 10, 10, Banner::kTesting, report);
  EXPECT_EQ(*m.values[0], 0.75);
  const std::vector<std::string> expected = {
      "warn Marvok: 1 goal(s) reached the bound of 1000000 inferences and count as not proved\n",
      "quiet?", "+----------+ Testing +----------+",
      "table | n = 20 | Positive(Actual) | Negative(Actual) | Positive(Predicted) | 7 | 2 | "
      "Negative(Predicted) | 3 | 8",
      "table | Metric | # | Accuracy | 0.750 | Precision | 0.778 | Sensitivity | 0.700 | "
      "Specificity | 0.800 | F1 Score | 0.737"};
  EXPECT_EQ(report.lines, expected);
  RecordedReport quiet(true);
  learning::report(Counts{0, 0, 0}, 0, 3, Banner::kTraining, quiet);
  // A quiet report is still asked, but nothing is printed after that. With no goals at the bound
  // there is no warning either.
  EXPECT_EQ(quiet.lines, std::vector<std::string>{"quiet?"});
}

TEST(Evaluation, LoadErrorsShowTheFirstTenWithTheirLines) {
  // A message begins at a line naming a line of the background or the
  // theory; the lines after it (a permission error's "Defined at") are its own.
  std::string message =
      "data/BK 1.pl:1: No permission to modify static procedure `length/2'\n"
      "Defined at /usr/lib/swi-prolog/boot/init.pl:4180\n"
      "theory:2:7: Syntax error: Operator expected";
  for (int line = 3; line <= 14; ++line)
    message += "\ndata/BK 1.pl:" + std::to_string(line) + ":5: Syntax error: Illegal start of term";
  std::string shown = first_load_errors(message, "data/BK 1.pl");
  // The first message keeps its "Defined at" line, which names no line of the background or the
  // theory.
  EXPECT_EQ(shown.substr(0, shown.find("\ndata/BK 1.pl:3:")),
            "data/BK 1.pl:1: No permission to modify static procedure `length/2'\n"
            "Defined at /usr/lib/swi-prolog/boot/init.pl:4180\n"
            "theory:2:7: Syntax error: Operator expected");
  EXPECT_NE(shown.find("\ndata/BK 1.pl:10:5: Syntax error"), std::string::npos);
  EXPECT_EQ(shown.find("\ndata/BK 1.pl:11:"), std::string::npos);
  EXPECT_TRUE(shown.ends_with("Illegal start of term\nand 4 more")) << shown;
  // Ten messages or fewer come whole; a line that names no place starts none.
  std::string ten = message.substr(0, message.find("\ndata/BK 1.pl:11:"));
  EXPECT_EQ(first_load_errors(ten, "data/BK 1.pl"), ten);
  EXPECT_EQ(first_load_errors("loading failed", "BK.pl"), "loading failed");
  // "BK.pl:x:" and "BK.pl::" name no line number, so the text is one message and comes back whole
  // even when the third argument is 1.
  EXPECT_EQ(first_load_errors("BK.pl:x: a\nBK.pl:: b", "BK.pl", 1), "BK.pl:x: a\nBK.pl:: b");
}

TEST(Evaluation, RefusesBytesThatAreNotUtf8AndModuleFilesNamingTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"p(a).\n", ""},
      {"p('caf\xc3\xa9', '\xf0\x9f\x98\x80').\n:- module(m, []).\n", ""},  // not the first term
      {"p(a).\r\np(b).\rp(caf\xe9).\n", "BK.pl:3: byte 0xe9 is not UTF-8"},
      {"p(a).\n% \xc0\xaf overlong\n", "BK.pl:2: byte 0xc0 is not UTF-8"},
      {"p(\xed\xa0\x80).\n", "BK.pl:1: byte 0xed is not UTF-8"},      // a surrogate
      {"p(\xf4\x90\x80\x80).\n", "BK.pl:1: byte 0xf4 is not UTF-8"},  // above U+10FFFF
      {"p(a). p(\xe2\x82", "BK.pl:1: byte 0xe2 is not UTF-8"},        // cut short
      {"% m\n\n/* a\n b */ :-\n  module(m, [p/1]).\n", "BK.pl:4: the background is a module file"},
      {":-module(m, [p/1], []).\n", "BK.pl:1: the background is a module file"},
  };
  for (const auto& [background, refusal] : cases) {
    const std::string got = background_refusal(background, "BK.pl");
    // Only the start of the refusal is fixed; any text after it is not checked.
    EXPECT_EQ(got.substr(0, refusal.size()), refusal) << background;
    EXPECT_EQ(got.empty(), refusal.empty()) << background;
  }
}
