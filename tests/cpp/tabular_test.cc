// Engine tests of tabular conversion: number texts, value groups, the lines
// of the MetaInformationFile and the facts, reading the file back, rule
// rendering, and files written whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/atomic_file.h"
#include "base/error.h"
#include "tabular/facts.h"
#include "tabular/groups.h"
#include "tabular/meta.h"
#include "tabular/numbers.h"
#include "tabular/render.h"
#include "test_names.h"

using namespace marvok;
using namespace marvok::tabular;

namespace {

struct FloatCase {
  double value;
  const char* text;
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, WritesAsTheInterpreter) {
  EXPECT_EQ(float_text(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, FloatText,
    ::testing::Values(FloatCase{2.5, "2.5"}, FloatCase{3.0, "3.0"}, FloatCase{1e-05, "1e-05"},
                      FloatCase{1e16, "1e+16"}, FloatCase{1e15, "1000000000000000.0"},
                      FloatCase{0.0001, "0.0001"}, FloatCase{-0.0, "-0.0"},
                      FloatCase{0.1 + 0.2, "0.30000000000000004"}, FloatCase{1.5e300, "1.5e+300"},
                      FloatCase{5e-324, "5e-324"},
                      FloatCase{123456789012345678.0, "1.2345678901234568e+17"},
                      FloatCase{NAN, "nan"}, FloatCase{-INFINITY, "-inf"}),
    MARVOK_NAME_BY(text));

TEST(IntText, DecimalWithSign) {
  EXPECT_EQ(int_text(25), "25");
  EXPECT_EQ(int_text(-3), "-3");
  EXPECT_EQ(int_text(INT64_MIN), "-9223372036854775808");
}

TEST(Groups, ArraySplitSizes) {
  EXPECT_EQ(run_starts(7, 3), (std::vector<size_t>{0, 3, 5, 7}));
  EXPECT_EQ(run_starts(5, 3), (std::vector<size_t>{0, 2, 4, 5}));
  EXPECT_EQ(run_starts(3, 3), (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(Groups, WorkedExampleOfAge) {
  std::vector<int64_t> age = {25, 40, 31, 25, 58, 47, 31};
  std::vector<int64_t> d = distinct_sorted(age);
  EXPECT_EQ(d, (std::vector<int64_t>{25, 31, 40, 47, 58}));
  Groups<int64_t> g = cut_groups(d, 3);
  EXPECT_EQ(g.low, (std::vector<int64_t>{25, 40, 58}));
  EXPECT_EQ(g.high, (std::vector<int64_t>{31, 47, 58}));
  std::string groups;
  for (int64_t v : age) groups += std::to_string(g.group_of(v));
  EXPECT_EQ(groups, "0100210");
}

TEST(Groups, NanCountsOnceAndLast) {
  std::vector<double> v = {2.0, NAN, 1.0, NAN, 2.0};
  std::vector<double> d = distinct_sorted(v);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], 1.0);
  EXPECT_TRUE(std::isnan(d[2]));
  EXPECT_TRUE(has_nan(v));
  // Every NaN is a value of its own for the interpreter's set; -0.0 equals 0.0.
  EXPECT_EQ(first_occurrences(v), (std::vector<size_t>{0, 1, 2, 3}));
  std::vector<double> zeros = {0.0, -0.0, 1.0};
  EXPECT_EQ(first_occurrences(zeros), (std::vector<size_t>{0, 2}));
  EXPECT_TRUE(mixed_zeros(zeros));
}

TEST(Checks, RefuseWhatBreaksAFactOrALine) {
  for (const char* bad :
       {"", "a,b", "f(x)", "it's", "say \"x\"", "50%", "a&b", "a\tb", "a\nb", "a\rb", "a\u2028b"})
    EXPECT_NE(unsafe_value(bad), nullptr) << bad;
  for (const char* good : {"Red", "A b", "2.5", "-3", "nan", "o-ring", "x_y"})
    EXPECT_EQ(unsafe_value(good), nullptr) << good;
  EXPECT_EQ(unsafe_column_name("Age (years)"), nullptr);
  EXPECT_NE(unsafe_column_name("()"), nullptr);
  EXPECT_NE(unsafe_column_name("a\tb"), nullptr);
  EXPECT_EQ(fact_form(predicate_of("Age (years)")), "age_years");
}

TEST(MetaLines, WorkedExampleBytes) {
  std::vector<int64_t> age = {25, 40, 31, 25, 58, 47, 31};
  Groups<int64_t> g = cut_groups(distinct_sorted(age), 3);
  std::string block = encoded_feature_line("age", 3);
  for (size_t k = 0; k < 3; ++k) block += group_line(k, int_text(g.low[k]), int_text(g.high[k]));
  EXPECT_EQ(block,
            "Feature Name : age\t (Encoded) - 3\n\tg0\t[25--31]\n\tg1\t[40--47]\n\tg2\t[58--58]\n");
  EXPECT_EQ(unencoded_feature_line("colour", 2) + value_line("red"),
            "Feature Name : colour\t (Not Encoded) - 2\n\tred\n");
  EXPECT_EQ(target_block("label", {"0", "1"}, {"pos_example.f", "neg_example.n"}),
            "label\n\t0\tpos_example.f\n\t1\tneg_example.n\n");
  EXPECT_EQ(class_file(3, "p", "n"), "neg_example_3.n");
}

const char* kMeta =
    "Feature Name : P\t (Encoded) - 3\n\tg0\t[1--4]\n\tg1\t[5--8]\n\tg2\t[9--12]\n"
    "Feature Name : q\t (Not Encoded) - 3\n\ta\n\t Ab Cd \n\tg1\n"
    "grade\n\tgreen\tpos_example.f\n\t1\tneg_example.n\n";

TEST(MetaRead, ConstantsUseOnlyAnnouncedLines) {
  // Values keep their surrounding blanks as "_", as their facts do; a
  // GroupLabel-shaped value is an ordinary constant; target lines add nothing.
  EXPECT_EQ(meta_constants(kMeta),
            (std::vector<std::string>{"g0", "g1", "g2", "a", "_ab_cd_", "g1"}));
}

TEST(MetaRead, MarkerInsideAValueIsNoFeatureLine) {
  std::string meta = "Feature Name : q\t (Not Encoded) - 1\n\tFeature Name : x\t (Encoded) - 2\n";
  EXPECT_EQ(meta_constants(meta), (std::vector<std::string>{"feature_name_:_x\t_(encoded)_-_2"}));
}

TEST(MetaRead, ErrorsOfAMalformedFile) {
  try {
    meta_constants("Feature Name : q\t (Not Encoded) - 3\n\ta\n");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kIndex);
  }
  try {
    meta_constants("Feature Name : q\t (Encoded) - x\n");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kValue);
  }
}

TEST(MetaRead, RangesOfEncodedColumns) {
  RangeTable t = feature_ranges(kMeta);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].first, "p");
  EXPECT_EQ(t[0].second, (std::vector<std::string>{"1--4", "5--8", "9--12"}));
  EXPECT_EQ(t[1].first, "q");
  EXPECT_TRUE(t[1].second.empty());
  // A name with surrounding blanks is keyed as its facts are named.
  RangeTable u = feature_ranges("Feature Name :  Age (y)\t (Encoded) - 1\n\tg0\t[1--2]\n");
  EXPECT_EQ(u[0].first, "_age_y");
}

class Table : public RangeLookup {
 public:
  explicit Table(RangeTable t) : t_(std::move(t)) {}
  const std::vector<std::string>& ranges(std::string_view p) const override {
    for (const auto& [k, v] : t_)
      if (k == p) return v;
    throw Error(ErrorKind::kKey, std::string(p));
  }

 private:
  RangeTable t_;
};

struct RenderCase {
  const char* rule;
  const char* rendered;
};

class Render : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Render, AsTheWorkedExample) {
  Table table(feature_ranges(kMeta));
  EXPECT_EQ(render_rule(GetParam().rule, table), GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Render,
    ::testing::Values(RenderCase{"t(A):-p(A,g1),q(A,a)", "t(A):-p(A,B),inRange(B,5--8)"},
                      RenderCase{"t(A):-p(A,g1),q(A,a).", "t(A):-p(A,B),inRange(B,5--8)"},
                      RenderCase{"t(A):-p(A,g1)&q(A,a)", "t(A):-p(A,B),inRange(B,5--8)"},
                      RenderCase{"t(A):-p(A,g0),p(A,g2)",
                                 "t(A):-p(A,B),inRange(B,1--4),p(A,C),inRange(C,9--12)"},
                      RenderCase{"t(A,B):-p(A,g1)", "t(A,B):-p(A,B),inRange(B,5--8)"},
                      RenderCase{"t(A):-q(A,g1)", "t(A):-"},
                      RenderCase{"t(A):-p(A,high)", "t(A):-"}, RenderCase{"t(A)", "t(A):-"}),
    MARVOK_NAME_BY(rule));

TEST(Render, UnknownPredicateAndIndex) {
  Table table(feature_ranges(kMeta));
  EXPECT_THROW(render_rule("t(A):-r(A,g0)", table), Error);
  try {
    render_rule("t(A):-p(A,g3)", table);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kIndex);
  }
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marvok-tabular-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(Files, NothingChangesWithoutCommit) {
  std::ofstream(path("BK.pl")) << "old\n";
  {
    AtomicFile f(path("BK.pl"));
    f.write("new\n");
  }
  EXPECT_EQ(slurp(path("BK.pl")), "old\n");
  {
    AtomicFile f(path("fresh.pl"));
    f.write("x");
  }
  EXPECT_NE(::access(path("fresh.pl").c_str(), F_OK), 0);  // the probe's empty file is gone
  {
    AtomicFile f(path("BK.pl"), true);
    f.write("more\n");
    f.commit();
  }
  EXPECT_EQ(slurp(path("BK.pl")), "old\nmore\n");
  EXPECT_TRUE(same_file(path("BK.pl"), dir_ + "/./BK.pl"));
  try {
    AtomicFile f(path("missing/BK.pl"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kOS);
    EXPECT_EQ(e.os_errno(), ENOENT);
  }
}

TEST_F(Files, BackgroundAndMetaOfTheWorkedTable) {
  BackgroundWriter w(path("BK.pl"), path("meta.info"), nullptr);
  std::vector<int64_t> p = {23, 35, 47, 51, 62, 30};
  w.encoded<int64_t>("P", "p", p, cut_groups(distinct_sorted(p), 3));
  std::vector<uint32_t> codes = {0, 1, 0, 2, 1, 2};
  w.unencoded_texts("Q R", "q_r", {"a_b", "b", "c"}, codes, {"A b", "B", "C"});
  w.commit();
  EXPECT_EQ(slurp(path("BK.pl")),
            "p(e_0,g0).\np(e_1,g1).\np(e_2,g1).\np(e_3,g2).\np(e_4,g2).\np(e_5,g0).\n"
            "q_r(e_0,a_b).\nq_r(e_1,b).\nq_r(e_2,a_b).\nq_r(e_3,c).\nq_r(e_4,b).\nq_r(e_5,c).\n");
  EXPECT_EQ(slurp(path("meta.info")),
            "Feature Name : P\t (Encoded) - 3\n\tg0\t[23--30]\n\tg1\t[35--47]\n\tg2\t[51--62]\n"
            "Feature Name : Q R\t (Not Encoded) - 3\n\tA b\n\tB\n\tC\n");
}

TEST_F(Files, ExamplesInRowOrderPerClassFile) {
  std::ofstream(path("meta.info")) << "M\n";
  std::vector<uint32_t> rows = {1, 0, 2, 0, 1};
  write_examples("target", rows, {path("pos.f"), path("neg.n"), path("neg_2.n")}, path("meta.info"),
                 "y\n", nullptr);
  EXPECT_EQ(slurp(path("pos.f")), "target(e_1).\ntarget(e_3).\n");
  EXPECT_EQ(slurp(path("neg.n")), "target(e_0).\ntarget(e_4).\n");
  EXPECT_EQ(slurp(path("neg_2.n")), "target(e_2).\n");
  EXPECT_EQ(slurp(path("meta.info")), "M\ny\n");
}

}  // namespace
