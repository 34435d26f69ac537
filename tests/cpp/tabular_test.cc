// Engine tests of tabular conversion: number texts, value groups, the lines
// of the MetaInformationFile and the facts, the decisions of a table's
// conversion (names, group counts, plans, classes, example files), reading
// the file back, rule rendering, and files written whole or not at all.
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
#include "tabular/table.h"
#include "test_names.h"

using namespace marvok;
using namespace marvok::tabular;

namespace {

// One number and the exact text float_text must give for it.
struct FloatCase {
  double value;
  const char* text;
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, WritesAsTheInterpreter) {
  EXPECT_EQ(float_text(GetParam().value), GetParam().text);
}

// Whole values keep ".0". 1e15 is written out in full while 1e16 switches to an exponent. Digits
// are the shortest that read back to the same double, as in 0.30000000000000004. NaN and
// infinities are written as "nan" and "-inf".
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
  // INT64_MIN has no positive counterpart in int64, so its text cannot come from negating it.
  EXPECT_EQ(int_text(INT64_MIN), "-9223372036854775808");
}

TEST(Groups, ArraySplitSizes) {
  // n values split into k runs, with the longer runs first: 7 into 3 gives sizes 3, 2, 2, so the
  // starts are 0, 3, 5, 7. 5 into 3 gives 2, 2, 1.
  EXPECT_EQ(run_starts(7, 3), (std::vector<size_t>{0, 3, 5, 7}));
  EXPECT_EQ(run_starts(5, 3), (std::vector<size_t>{0, 2, 4, 5}));
  EXPECT_EQ(run_starts(3, 3), (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(Groups, WorkedExampleOfAge) {
  std::vector<int64_t> age = {25, 40, 31, 25, 58, 47, 31};
  std::vector<int64_t> d = distinct_sorted(age);
  EXPECT_EQ(d, (std::vector<int64_t>{25, 31, 40, 47, 58}));
  // Five distinct ages in three groups give runs of 2, 2 and 1: {25,31}, {40,47} and {58}. Each
  // group is described by its lowest and highest value.
  Groups<int64_t> g = cut_groups(d, 3);
  EXPECT_EQ(g.low, (std::vector<int64_t>{25, 40, 58}));
  EXPECT_EQ(g.high, (std::vector<int64_t>{31, 47, 58}));
  std::string groups;
  for (int64_t v : age) groups += std::to_string(g.group_of(v));
  // Each age maps to the group whose range holds it: 25→0, 40→1, 31→0, 25→0, 58→2, 47→1, 31→0.
  EXPECT_EQ(groups, "0100210");
}

TEST(Groups, NanCountsOnceAndLast) {
  std::vector<double> v = {2.0, NAN, 1.0, NAN, 2.0};
  // Both NaNs collapse into one distinct value, sorted after 1.0 and 2.0.
  std::vector<double> d = distinct_sorted(v);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], 1.0);
  EXPECT_TRUE(std::isnan(d[2]));
  EXPECT_TRUE(has_nan(v));
  // Every NaN is a value of its own for the interpreter's set; -0.0 equals 0.0.
  EXPECT_EQ(first_occurrences(v), (std::vector<size_t>{0, 1, 2, 3}));
  std::vector<double> zeros = {0.0, -0.0, 1.0};
  // -0.0 compares equal to 0.0, so index 1 is no first occurrence. mixed_zeros reports that both
  // signs are present.
  EXPECT_EQ(first_occurrences(zeros), (std::vector<size_t>{0, 2}));
  EXPECT_TRUE(mixed_zeros(zeros));
}

TEST(Checks, RefuseWhatBreaksAFactOrALine) {
  // A non-null result, the reason for refusal, is expected for the empty text, comma, parentheses,
  // both quote marks, percent, ampersand, tab, line breaks and U+2028.
  for (const char* bad :
       {"", "a,b", "f(x)", "it's", "say \"x\"", "50%", "a&b", "a\tb", "a\nb", "a\rb", "a\u2028b"})
    EXPECT_NE(unsafe_value(bad), nullptr) << bad;
  // Blanks, dots, minus signs and underscores are all expected to be accepted.
  for (const char* good : {"Red", "A b", "2.5", "-3", "nan", "o-ring", "x_y"})
    EXPECT_EQ(unsafe_value(good), nullptr) << good;
  EXPECT_EQ(unsafe_column_name("Age (years)"), nullptr);
  EXPECT_NE(unsafe_column_name("()"), nullptr);
  EXPECT_NE(unsafe_column_name("a\tb"), nullptr);
  // For example, "Age (years)" becomes the predicate age_years: lower case, parentheses gone,
  // blank turned into an underscore.
  EXPECT_EQ(fact_form(predicate_of("Age (years)")), "age_years");
}

TEST(MetaLines, WorkedExampleBytes) {
  std::vector<int64_t> age = {25, 40, 31, 25, 58, 47, 31};
  Groups<int64_t> g = cut_groups(distinct_sorted(age), 3);
  std::string block = encoded_feature_line("age", 3);
  // Each group line carries the label gk and the group's low and high texts joined by "--".
  for (size_t k = 0; k < 3; ++k) block += group_line(k, int_text(g.low[k]), int_text(g.high[k]));
  EXPECT_EQ(block,
            "Feature Name : age\t (Encoded) - 3\n\tg0\t[25--31]\n\tg1\t[40--47]\n\tg2\t[58--58]\n");
  EXPECT_EQ(unencoded_feature_line("colour", 2) + value_line("red"),
            "Feature Name : colour\t (Not Encoded) - 2\n\tred\n");
  EXPECT_EQ(target_block("label", {"0", "1"}, {"pos_example.f", "neg_example.n"}),
            "label\n\t0\tpos_example.f\n\t1\tneg_example.n\n");
  // The fourth class file, index 3, takes the negative prefix and a numbered name.
  EXPECT_EQ(class_file(3, "p", "n"), "neg_example_3.n");
}

// A meta file with an encoded column P of three groups, an unencoded column q of three values, and
// a target block for grade with two class lines.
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
  // The count of 1 makes the tab-led line a value of q, not a new feature, so its whole text
  // becomes one constant.
  EXPECT_EQ(meta_constants(meta), (std::vector<std::string>{"feature_name_:_x\t_(encoded)_-_2"}));
}

TEST(MetaRead, ErrorsOfAMalformedFile) {
  try {
    // Three values are announced but only one line follows, which is an index error.
    meta_constants("Feature Name : q\t (Not Encoded) - 3\n\ta\n");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kIndex);
  }
  try {
    // A count that is not a number is a value error.
    meta_constants("Feature Name : q\t (Encoded) - x\n");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kValue);
  }
}

TEST(MetaRead, RangesOfEncodedColumns) {
  RangeTable t = feature_ranges(kMeta);
  ASSERT_EQ(t.size(), 2u);
  // Names are keyed in fact form, so "P" becomes "p". Range texts drop their brackets.
  EXPECT_EQ(t[0].first, "p");
  EXPECT_EQ(t[0].second, (std::vector<std::string>{"1--4", "5--8", "9--12"}));
  EXPECT_EQ(t[1].first, "q");
  // An unencoded column has no ranges.
  EXPECT_TRUE(t[1].second.empty());
  // A name with surrounding blanks is keyed as its facts are named.
  RangeTable u = feature_ranges("Feature Name :  Age (y)\t (Encoded) - 1\n\tg0\t[1--2]\n");
  EXPECT_EQ(u[0].first, "_age_y");
}

// RangeLookup over a RangeTable by linear search, throwing kKey with the predicate name when it is
// absent.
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
    ::testing::Values(
        RenderCase{"t(A):-p(A,g1),q(A,a)", "t(A):-p(A,B),inRange(B,5--8),q(A,a)"},
        RenderCase{"t(A):-p(A,g1),q(A,a).", "t(A):-p(A,B),inRange(B,5--8),q(A,a)"},
        RenderCase{"t(A):-p(A,g1)&q(A,a)", "t(A):-p(A,B),inRange(B,5--8),q(A,a)"},
        RenderCase{"t(A):-q(A,a),p(A,g1)", "t(A):-q(A,a),p(A,B),inRange(B,5--8)"},
        RenderCase{"t(A):-p(A,g1), q(A, a) .", "t(A):-p(A,B),inRange(B,5--8),q(A, a)"},
        RenderCase{"t(A):-p(A,g0),p(A,g2)", "t(A):-p(A,B),inRange(B,1--4),p(A,C),inRange(C,9--12)"},
        // A generated variable takes no name that the rule uses, head included.
        RenderCase{"t(A,B):-p(A,g1)", "t(A,B):-p(A,C),inRange(C,5--8)"},
        RenderCase{"t(A):-p(A,g1),p(A,B)", "t(A):-p(A,C),inRange(C,5--8),p(A,B)"},
        RenderCase{"t(A):-p(A,g0),p(A,g2),r(A,B),r(B,C)",
                   "t(A):-p(A,D),inRange(D,1--4),p(A,E),inRange(E,9--12),r(A,B),r(B,C)"},
        RenderCase{"t(A):-p(A,g1),r(A,BB),r(B_1,A)",
                   "t(A):-p(A,B),inRange(B,5--8),r(A,BB),r(B_1,A)"},
        RenderCase{"t(A):-q(A,g1)", "t(A):-q(A,g1)"},
        RenderCase{"t(A):-p(A,high)", "t(A):-p(A,high)"},
        RenderCase{"s(A):-pclass(A,class_1st),sex(A,female)",
                   "s(A):-pclass(A,class_1st),sex(A,female)"},
        RenderCase{"t(A):-r(A,B),r(B,A)", "t(A):-r(A,B),r(B,A)"}, RenderCase{"t(A)", "t(A):-"},
        RenderCase{"t(A):-", "t(A):-"}, RenderCase{"t(A):-.", "t(A):-"}),
    MARVOK_NAME_BY(rule));

TEST(Render, UnknownPredicateAndIndex) {
  Table table(feature_ranges(kMeta));
  // r is not in the table, so the lookup's error propagates.
  EXPECT_THROW(render_rule("t(A):-r(A,g0)", table), Error);
  try {
    render_rule("t(A):-p(A,g3)", table);
    FAIL();
  } catch (const Error& e) {
    // g3 lies beyond p's three groups.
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
    // mkdtemp replaces the X's with a unique suffix and creates the directory, so each test writes
    // in a fresh place that TearDown removes.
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
    // The writer goes out of scope without commit, so the old content must survive.
    f.write("new\n");
  }
  EXPECT_EQ(slurp(path("BK.pl")), "old\n");
  {
    AtomicFile f(path("fresh.pl"));
    f.write("x");
  }
  // Without commit, a new name must not come into being.
  EXPECT_NE(::access(path("fresh.pl").c_str(), F_OK), 0);
  {
    // With the second argument true, commit keeps the old content and appends the new text after
    // it.
    AtomicFile f(path("BK.pl"), true);
    f.write("more\n");
    f.commit();
  }
  EXPECT_EQ(slurp(path("BK.pl")), "old\nmore\n");
  // same_file must see through different spellings of one path.
  EXPECT_TRUE(same_file(path("BK.pl"), dir_ + "/./BK.pl"));
  try {
    // The missing directory is reported at construction as an OS error carrying ENOENT.
    AtomicFile f(path("missing/BK.pl"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kOS);
    EXPECT_EQ(e.os_errno(), ENOENT);
  }
}

// A new name, reached directly or through a dangling link, with or without
// `keep`.
struct NewName {
  std::string name;
  const char* link_to;  // the dangling link's end, or nullptr
  bool keep;
  std::string label;
};

// Mixes the temporary-directory fixture with one NewName parameter.
class NewNames : public Files, public ::testing::WithParamInterface<NewName> {};

// Nothing stands under a new name (nor at a dangling link's end) before
// commit(): a reader meanwhile finds no file rather than an empty one.
TEST_P(NewNames, AbsentUntilCommit) {
  const NewName& c = GetParam();
  if (c.link_to) ASSERT_EQ(::symlink(c.link_to, path(c.name.c_str()).c_str()), 0);
  // The file that will hold the text: the link's target when the name is a dangling link, else the
  // name itself.
  std::string end = path(c.link_to ? c.link_to : c.name.c_str());
  {
    AtomicFile f(path(c.name.c_str()), c.keep);
    f.write("x\n");
    // Checked while the writer is still open, before commit.
    EXPECT_NE(::access(end.c_str(), F_OK), 0);
    f.commit();
  }
  EXPECT_EQ(slurp(end), "x\n");
  struct stat st;
  ASSERT_EQ(::lstat(path(c.name.c_str()).c_str(), &st), 0);
  // lstat does not follow links, so this confirms that a link name is still a link after commit,
  // with the text written at its end.
  EXPECT_EQ(S_ISLNK(st.st_mode), c.link_to != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Files, NewNames,
                         ::testing::Values(NewName{"fresh.pl", nullptr, false, "plain"},
                                           NewName{"meta.info", nullptr, true, "keep"},
                                           NewName{"link.pl", "end.pl", false, "dangling_link"},
                                           NewName{std::string(250, 'n'), nullptr, false,
                                                   "longest_name"}),
                         MARVOK_NAME_BY(label));

TEST_F(Files, BackgroundAndMetaOfTheWorkedTable) {
  BackgroundWriter w(path("BK.pl"), path("meta.info"), nullptr);
  std::vector<int64_t> p = {23, 35, 47, 51, 62, 30};
  // The distinct values 23, 30, 35, 47, 51, 62 form three groups of two, so 30 falls in g0 with
  // 23, and 47 in g1 with 35.
  w.encoded<int64_t>("P", "p", p, cut_groups(distinct_sorted(p), 3));
  std::vector<uint32_t> codes = {0, 1, 0, 2, 1, 2};
  // Facts use the fact-form arguments picked by each row's code, while the meta block lists the
  // shown texts "A b", "B" and "C".
  w.unencoded_texts("Q R", "q_r", {"a_b", "b", "c"}, codes, {"A b", "B", "C"});
  // Both files are expected to be written by this commit.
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
  // Row i's example goes to the file at index rows[i], so pos.f gets rows 1 and 3.
  std::vector<uint32_t> rows = {1, 0, 2, 0, 1};
  write_examples("target", rows, {path("pos.f"), path("neg.n"), path("neg_2.n")}, path("meta.info"),
                 "y\n", nullptr);
  EXPECT_EQ(slurp(path("pos.f")), "target(e_1).\ntarget(e_3).\n");
  EXPECT_EQ(slurp(path("neg.n")), "target(e_0).\ntarget(e_4).\n");
  EXPECT_EQ(slurp(path("neg_2.n")), "target(e_2).\n");
  // The target block text is appended after the meta file's existing content.
  EXPECT_EQ(slurp(path("meta.info")), "M\ny\n");
}

// ---------------------------------------------------------------- a table's conversion

// The message of the engine error `f` throws, with its kind.
template <class F>
std::pair<ErrorKind, std::string> error_of(F f) {
  try {
    f();
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  // kHost with "no error" marks a call that did not throw, so comparisons against a real kind or
  // message fail.
  return {ErrorKind::kHost, "no error"};
}

Shown shown_as(std::string text) {
  // The text is captured by copy, so the callable outlives the argument.
  return [text] { return text; };
}

TEST(Columns, NamesThatCannotNameFactsOrClash) {
  ColumnPredicates names;
  FormChecks checks;
  names.add("Age (y)", shown_as("'Age (y)'"), checks);
  // Adding the same column twice is accepted, while a different column with the same predicate is
  // refused.
  names.add("Age (y)", shown_as("'Age (y)'"), checks);  // the same column twice
  EXPECT_EQ(error_of([&] { names.add("age y", shown_as("'age y'"), checks); }).second,
            "columns 'Age (y)' and 'age y' both give the predicate name 'age_y'");
  auto e = error_of([&] { names.add("a,b", shown_as("'a,b'"), checks); });
  EXPECT_EQ(e.first, ErrorKind::kValue);
  EXPECT_EQ(e.second,
            "column name 'a,b' holds a comma, which cannot stand in a fact or a line of the "
            "MetaInformationFile");
  EXPECT_EQ(error_of([] { check_line_text("a\tb", "example_label", shown_as("'a\\tb'")); }).second,
            "example_label 'a\\tb' holds a tab, which cannot stand in one line of a file");
}

struct CountCase {
  const char* name;
  Count count;
  int64_t groups;           // when accepted
  ErrorKind kind;           // else the error's kind
  const char* message_end;  // and how its message ends
};

// Every Count made here names the type "str" and shows as "<shown>", so error messages end in one
// of these two texts.
Count count_of(Count::Kind kind, int64_t integer = 0, double real = 0) {
  Count c;
  c.kind = kind;
  c.integer = integer;
  c.real = real;
  c.type_name = "str";
  c.shown = shown_as("<shown>");
  return c;
}

class GroupCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(GroupCounts, PositiveWholeNumbersOnly) {
  const CountCase& c = GetParam();
  if (c.message_end == nullptr) {
    // An accepted count returns the group count directly.
    EXPECT_EQ(checked_count(c.count, "P"), c.groups);
    return;
  }
  auto [kind, message] = error_of([&] { checked_count(c.count, "P"); });
  EXPECT_EQ(kind, c.kind);
  EXPECT_TRUE(message.starts_with("the group count of column 'P' must be a positive whole number"))
      << message;
  EXPECT_TRUE(message.ends_with(c.message_end)) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, GroupCounts,
    ::testing::Values(
        CountCase{"three", count_of(Count::kInt, 3), 3, {}, nullptr},
        CountCase{"zero", count_of(Count::kInt, 0), 0, ErrorKind::kValue, "<shown>"},
        CountCase{"whole_float", count_of(Count::kReal, 0, 4.0), 4, {}, nullptr},
        CountCase{"half", count_of(Count::kReal, 0, 2.5), 0, ErrorKind::kValue, "<shown>"},
        CountCase{"nan", count_of(Count::kReal, 0, NAN), 0, ErrorKind::kValue, "<shown>"},
        CountCase{"huge", count_of(Count::kAbove), INT64_MAX, {}, nullptr},
        CountCase{"below", count_of(Count::kBelow), 0, ErrorKind::kValue, "<shown>"},
        CountCase{"text", count_of(Count::kNone), 0, ErrorKind::kType, "'str'"}),
    MARVOK_NAME_BY(name));

// The interpreter's answers, recorded: a set order of the values' texts in
// first-occurrence order, and NumPy's unique as the engine's own sort.
class FakeNumbers : public NumericHost {
 public:
  // Returns the texts of the values at the first-occurrence indexes, in that order. Each call is
  // counted in `asked`.
  std::vector<std::string> set_order(std::span<const double> v,
                                     const std::vector<size_t>& firsts) override {
    ++asked;
    std::vector<std::string> out;
    for (size_t i : firsts) out.push_back(float_text(v[i]));
    return out;
  }
  std::vector<std::string> set_order(std::span<const int64_t> v,
                                     const std::vector<size_t>& firsts) override {
    ++asked;
    std::vector<std::string> out;
    for (size_t i : firsts) out.push_back(int_text(v[i]));
    return out;
  }
  // Stands for the host's unique by reusing distinct_sorted.
  std::vector<double> unique(std::span<const double> v) override {
    ++asked;
    return distinct_sorted(v);
  }
  int asked = 0;
};

TEST(NumericPlans, CountAndDistinctValuesDecide) {
  std::vector<int64_t> ages = {23, 35, 47, 51, 62, 30};
  FakeNumbers host;
  int reads = 0;
  CountReader three = [&] {
    ++reads;
    return count_of(Count::kInt, 3);
  };
  // Six distinct ages and a count of 3 give an encoded plan with lows 23, 35, 51. The host is
  // never consulted.
  NumericPlan<int64_t> cut = plan_numeric<int64_t>(ages, false, three, "P", host);
  EXPECT_TRUE(cut.encoded);
  EXPECT_EQ(cut.groups.low, (std::vector<int64_t>{23, 35, 51}));
  EXPECT_EQ(host.asked, 0);
  // A count of 1 is never read; two distinct values and fewer values than
  // groups stay unencoded, in the interpreter's set order.
  NumericPlan<int64_t> one = plan_numeric<int64_t>(ages, true, three, "P", host);
  EXPECT_FALSE(one.encoded);
  EXPECT_EQ(one.set_order.size(), 6u);
  std::vector<int64_t> two = {1, 2, 1};
  EXPECT_FALSE(plan_numeric<int64_t>(two, false, three, "P", host).encoded);
  // Only the first plan read the count: the one-group flag and the two-value column decided
  // without it.
  EXPECT_EQ(reads, 1);
  std::vector<int64_t> few = {1, 2, 3, 3};
  CountReader nine = [] { return count_of(Count::kInt, 9); };
  // Three distinct values are fewer than nine groups, so the column stays unencoded, in
  // first-occurrence order.
  EXPECT_EQ(plan_numeric<int64_t>(few, false, nine, "P", host).set_order,
            (std::vector<std::string>{"1", "2", "3"}));
}

TEST(NumericPlans, NanInGroupsAndZerosOfBothSigns) {
  FakeNumbers host;
  CountReader two = [] { return count_of(Count::kInt, 2); };
  std::vector<double> nan = {1.0, 2.0, NAN, 3.0};
  EXPECT_EQ(error_of([&] { plan_numeric<double>(nan, false, two, "P", host); }).second,
            "column 'P' holds NaN, which falls in no value group; fill or drop it first");
  std::vector<double> zeros = {0.0, -0.0, 1.0, 2.0};
  // Zeros of both signs send the distinct-value step to the host's unique, which is counted once.
  plan_numeric<double>(zeros, false, two, "P", host);
  EXPECT_EQ(host.asked, 1);  // NumPy's own unique
}

// A column of int64 values standing in for the interpreter's objects.
class FakeObjects : public ObjectColumn {
 public:
  explicit FakeObjects(std::vector<int64_t> v) : v_(std::move(v)) {}
  size_t copy_rows() override { return v_.size(); }
  size_t make_set() override { return distinct_sorted(v_).size(); }
  std::string text(size_t r) override { return int_text(v_[r]); }
  std::vector<std::string> set_texts() override {
    std::vector<std::string> out;
    for (int64_t x : distinct_sorted(v_)) out.push_back(int_text(x));
    return out;
  }
  // u_ is only filled here, so within and unique_text rely on unique having been called first.
  size_t unique() override {
    u_ = distinct_sorted(v_);
    return u_.size();
  }
  bool equals_itself(size_t) override { return true; }
  std::string unique_text(size_t i) override { return int_text(u_[i]); }
  bool within(size_t r, size_t low, size_t high) override {
    return u_[low] <= v_[r] && v_[r] <= u_[high];
  }

 private:
  std::vector<int64_t> v_, u_;
};

TEST(ObjectColumns, GroupedAsTheNumericEncoder) {
  FakeObjects ages({23, 35, 47, 51, 62, 30});
  FormChecks checks;
  ColumnLines lines = grouped_lines(
      ages, "P", false, [] { return count_of(Count::kInt, 3); }, checks);
  EXPECT_EQ(lines.block,
            "Feature Name : P\t (Encoded) - 3\n\tg0\t[23--30]\n\tg1\t[35--47]\n\tg2\t[51--62]\n");
  // One group label per row, as in the numeric encoder.
  EXPECT_EQ(lines.args, (std::vector<std::string>{"g0", "g1", "g1", "g2", "g2", "g0"}));
  EXPECT_EQ(lines.facts[1], "P(e_1,g1).");
  FakeObjects two({5, 7, 5});
  ColumnLines plain = grouped_lines(
      two, "Q(x)", false, [] { return count_of(Count::kInt, 3); }, checks);
  // Two distinct values and a count of 3 stay unencoded, with their values listed in the block.
  EXPECT_EQ(plain.block, "Feature Name : Q(x)\t (Not Encoded) - 2\n\t5\n\t7\n");
  EXPECT_EQ(plain.facts, (std::vector<std::string>{"Qx(e_0,5).", "Qx(e_1,7).", "Qx(e_2,5)."}));
}

TEST(TextColumns, CodedByDistinctTextInFactForm) {
  std::vector<std::string> rows = {"Dark Green", "red", "Dark Green", "x_y"};
  FormChecks checks;
  TextCodes codes = code_texts(
      rows.size(), [&](size_t r) -> std::string_view { return rows[r]; }, "C", checks);
  // Distinct texts in first-appearance order, turned into fact form, for example "Dark Green"
  // becomes "dark_green".
  EXPECT_EQ(codes.args, (std::vector<std::string>{"dark_green", "red", "x_y"}));
  // Each row's code indexes into args.
  EXPECT_EQ(codes.codes, (std::vector<uint32_t>{0, 1, 0, 2}));
  rows[3] = "a(b)";
  EXPECT_EQ(
      error_of([&] {
        code_texts(
            rows.size(), [&](size_t r) -> std::string_view { return rows[r]; }, "C", checks);
      }).second,
      "column 'C', row 3: the value 'a(b)' holds a parenthesis, which cannot stand in a fact");
}

TEST(TargetClasses, AscendingWithBothZerosOneClass) {
  std::vector<double> v = {2.5, -0.0, 1.0, 0.0, 2.5};
  Classes c = numeric_classes(std::span<const double>(v), "y");
  // Classes are ascending. -0.0 and 0.0 form one class, shown by the text of the one seen first.
  EXPECT_EQ(c.texts, (std::vector<std::string>{"-0.0", "1.0", "2.5"}));
  EXPECT_EQ(c.rows, (std::vector<uint32_t>{2, 0, 1, 0, 2}));
  v[1] = NAN;
  EXPECT_EQ(error_of([&] { numeric_classes(std::span<const double>(v), "y"); }).second,
            "target column 'y' holds NaN at row 1, which is no class; fill or drop it first");
  Classes tab{{"a\tb"}, {0}};
  // A class text holding a tab is refused as a value error.
  EXPECT_EQ(error_of([&] { check_classes(tab, "y"); }).first, ErrorKind::kValue);
}

TEST_F(Files, ExampleFilesOfTheClasses) {
  auto path_of = [&](const std::string& name) { return path(name.c_str()); };
  Classes three{{"a", "b", "c"}, {2, 0, 1, 0}};
  ExampleFiles f = example_files(three, "y", "pos.f", "neg.n", path("meta.info"), path_of);
  // The first two classes take the given positive and negative names. Any further class k takes
  // neg_example_k.n.
  EXPECT_EQ(f.class_files, (std::vector<std::string>{"pos.f", "neg.n", "neg_example_2.n"}));
  EXPECT_EQ(f.row_file, (std::vector<uint32_t>{2, 0, 1, 0}));
  EXPECT_EQ(f.block, "y\n\ta\tpos.f\n\tb\tneg.n\n\tc\tneg_example_2.n\n");
  // One class: the negative file is written too; one file named twice is written once.
  Classes one{{"a"}, {0, 0}};
  // With one class, the negative file is still listed to be written.
  EXPECT_EQ(example_files(one, "y", "pos.f", "neg.n", path("meta.info"), path_of).paths,
            (std::vector<std::string>{path("pos.f"), path("neg.n")}));
  // When both given names are the same file, classes a and b share file 0 and c moves to file 1.
  EXPECT_EQ(example_files(three, "y", "same.f", "same.f", path("meta.info"), path_of).row_file,
            (std::vector<uint32_t>{1, 0, 0, 0}));
  EXPECT_EQ(error_of([&] {
              // An example file that resolves to the meta file is refused.
              example_files(one, "y", "meta.info", "neg.n", path("meta.info"), path_of);
            }).second,
            "the example file 'meta.info' and meta_information name the same file");
}

TEST(Render, RangesReadFromTheFileByPredicate) {
  RangeTable table = feature_ranges(kMeta);
  TableRanges ranges(table);
  EXPECT_EQ(render_rule("t(A):-p(A,g1)", ranges), "t(A):-p(A,B),inRange(B,5--8)");
  // An unknown predicate raises kKey, and the message is the bare predicate name.
  auto [kind, message] = error_of([&] { ranges.ranges("r"); });
  EXPECT_EQ(kind, ErrorKind::kKey);
  EXPECT_EQ(message, "r");
}

}  // namespace
