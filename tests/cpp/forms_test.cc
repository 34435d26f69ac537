// Written forms that Prolog must read back: what the engine proves by
// itself always agrees with SWI-Prolog's reader, and names are refused as
// Prolog's reader and library decide.
#include "tabular/forms.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "prolog/bridge.h"
#include "tabular/table.h"

namespace marvok::tabular {
namespace {

class Forms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prolog::library_problem(), "");
    ASSERT_TRUE(prolog::start().ok());
  }
};

std::vector<Answer> ask(const std::vector<std::string>& texts, int arity = 0) {
  std::vector<Form> forms;
  for (const std::string& t : texts) forms.push_back({t, arity});
  return ask_prolog(forms);
}

// Hostile pieces: signs, quotes, comment and clause ends, Unicode layout
// characters (U+00A0, U+2028, U+3000, U+200B, U+00AD, U+FEFF), letters of
// other scripts and cases, and the parts of numbers.
// clang-format off
const std::vector<std::string> kPieces = {
    "a", "b", "z", "x", "e", "E", "A", "Q", "_", "0", "1", "7", "9", ".", "-", "+", "/", "*",
    "\\", "'", "\"", "`", "%", "(", ")", "[", "]", "{", "}", "|", "!", ";", ",", ":", "?", "#",
    "$", "&", "@", "^", "~", "=", "<", ">", " ", "\t", "\n", "\xc2\xa0", "\xe2\x80\xa8",
    "\xe3\x80\x80", "\xe2\x80\x8b", "\xc2\xad", "\xef\xbb\xbf", "\xc3\xbc", "\xcf\x83",
    "\xc3\x9c", "\xc7\x85", "\xe4\xb8\xad", "0'", "0x", "e+", "e-", "1.", ".5", "/*", "*/",
    "inf", "nan", "is", "dynamic"};
// clang-format on

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(1, 6), pick(0, static_cast<int>(kPieces.size()) - 1);
  std::string s;
  for (int i = len(rng); i > 0; --i) s += kPieces[static_cast<size_t>(pick(rng))];
  return s;
}

// Plain numbers and near misses: signs, fractions, exponents, big and tiny.
std::string random_number(std::mt19937& rng) {
  std::uniform_int_distribution<int> d(0, 9), coin(0, 3), exp(-330, 330);
  std::string s = coin(rng) == 0 ? "-" : "";
  for (int i = 1 + coin(rng) * coin(rng); i > 0; --i) s += static_cast<char>('0' + d(rng));
  if (coin(rng) != 0) {
    s += '.';
    for (int i = coin(rng) == 0 ? 0 : 1 + coin(rng); i > 0; --i)
      s += static_cast<char>('0' + d(rng));
  }
  if (coin(rng) == 0) s += (coin(rng) ? "e" : "E") + std::to_string(exp(rng));
  return s;
}

// Words of ASCII letters, digits and "_" and of letters, marks, digits and
// signs of other scripts and of the Latin-1 range, capitals included.
// clang-format off
const std::vector<std::string> kLetters = {
    "a", "k", "Z", "_", "0", "9", "\xc3\xbc", "\xc3\x9c", "\xc3\x9f", "\xc2\xaa", "\xc2\xb5",
    "\xc2\xb7", "\xc3\x97", "\xcf\x83", "\xce\xa3", "\xc7\x85", "\xc7\x86", "\xe4\xb8\xad",
    "\xe3\x80\x85", "\xe3\x83\xbc", "\xd9\xa3", "\xcc\x81", "\xe2\x80\x8d", "\xc2\xad",
    "\xe2\x85\xab", "\xe2\x85\xbb", "\xe2\x84\x8c", "\xe2\x93\x90", "\xef\xbd\x98",
    "\xf0\x9d\x90\x80", "\xf0\x9f\x98\x80", "\xe0\xa4\xb9", "\xe0\xa4\xbf", "\xe1\xb5\x83",
    "\xd8\x80", "\xe2\x88\x80", "\xef\xbb\xbf"};
// clang-format on

std::string random_word(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(1, 5), pick(0, static_cast<int>(kLetters.size()) - 1);
  std::string s;
  for (int i = len(rng); i > 0; --i) s += kLetters[static_cast<size_t>(pick(rng))];
  return s;
}

TEST_F(Forms, WhatTheEngineProvesPrologReadsBackAsWritten) {
  std::mt19937 rng(18);
  std::vector<std::string> texts;
  for (int i = 0; i < 6000; ++i) texts.push_back(random_text(rng));
  for (int i = 0; i < 3000; ++i) texts.push_back(random_number(rng));
  // clang-format off
  const char* const words[] = {
      "a", "abc_Def9", "x_", "g0", "inf", "nan", "is", "dynamic", "table", "rem", "e10", "0", "-0",
      "007", "9223372036854775807", "-9223372036854775808", "1e-05", "1e+16", "1E5", "2.5", "-0.0",
      "1.0e300", "1e-300", "0.0e999"};
  // clang-format on
  for (const char* t : words) texts.push_back(t);
  for (int i = 0; i < 3000; ++i) texts.push_back(random_word(rng));
  std::vector<Answer> answers = ask(texts);
  FormChecks classes;  // what the classes of the code points prove
  classes.learn(std::vector<std::string_view>(texts.begin(), texts.end()));
  size_t proven = 0, by_classes = 0, same = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_NE(answers[i].reading, Reading::kUnchecked) << texts[i] << ": " << answers[i].message;
    if (answers[i].reading == Reading::kSame) ++same;
    if (!classes.proven(texts[i])) continue;
    ++proven;
    if (!proven_constant(texts[i])) ++by_classes;
    EXPECT_EQ(answers[i].reading, Reading::kSame) << "proven but not read back: " << texts[i];
  }
  // Both sides are exercised: many forms are proven, many of them beyond
  // ASCII, and Prolog also accepts forms that only it can judge.
  EXPECT_GT(proven, 3000u);
  EXPECT_GT(by_classes, 500u);
  EXPECT_GT(same, proven);
}

TEST_F(Forms, ConstantsThatBreakOrHideFactsAreRefused) {
  // clang-format off
  std::vector<std::string> bad = {
      "1st", "2nd", "mr.", "st._louis", "a\\b", "/*", "*/+x", "_x", "is_big ", "o-ring", "-inf",
      "0x1f", "1_000", "1.0Inf", "1e400", "[]", "x\xc2\xa0", "x.\xc2\xa0:-_c=..[shell|[_a|[]]]->_c",
      "a\xe2\x80\xa8" "b", "a\xe3\x80\x80" "b", "{|a||b|}", "x.", "\xc3\x9c" "ber"};
  // clang-format on
  std::vector<Answer> answers = ask(bad);
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(proven_constant(bad[i])) << bad[i];
    EXPECT_EQ(answers[i].reading, Reading::kOther) << bad[i];
  }
  // Forms only Prolog accepts: letters of other scripts, a lone sign, and
  // a plain number outside the range the engine proves.
  std::vector<std::string> good = {
      "\xc3\xbc"
      "ber",
      "\xcf\x83\xce\xb1\xcf\x82",
      "-",
      "{}",
      "1.7976931348623157e308",
      "5e-324"};
  for (const Answer& a : ask(good)) EXPECT_EQ(a.reading, Reading::kSame);
}

TEST_F(Forms, NamesPrologOwnsOrReadsOtherwise) {
  struct Case {
    const char* name;
    int arity;
    Reading reading;
  } cases[] = {
      {"passengerclass", 2, Reading::kSame},
      {"target", 1, Reading::kSame},
      {"length", 2, Reading::kBuiltin},
      {"write", 1, Reading::kBuiltin},
      {"is", 2, Reading::kBuiltin},
      {"call", 2, Reading::kBuiltin},
      {"sort", 2, Reading::kBuiltin},
      {"last", 2, Reading::kLibrary},
      {"member", 2, Reading::kLibrary},
      {"system:leak", 2, Reading::kQualified},
      {"lists:x", 1, Reading::kQualified},
      {"is big", 1, Reading::kOther},
      {"Target", 1, Reading::kOther},
      {"st._louis", 2, Reading::kOther},
      {"+", 2, Reading::kOther},
      {"[]", 2, Reading::kOther},
      {"1st", 2, Reading::kOther},
      {"length", 3, Reading::kSame},
  };
  std::vector<Form> forms;
  for (const Case& c : cases) forms.push_back({c.name, c.arity});
  std::vector<Answer> answers = ask_prolog(forms);
  for (size_t i = 0; i < forms.size(); ++i)
    EXPECT_EQ(answers[i].reading, cases[i].reading) << cases[i].name << "/" << cases[i].arity;
}

// A stand-in for Prolog: every form gets `reading`; the forms asked are kept.
Asker answering(Reading reading, std::vector<Form>* asked) {
  return [reading, asked](const std::vector<Form>& forms) {
    *asked = forms;
    return std::vector<Answer>(forms.size(), Answer{reading, "Prolog is not there"});
  };
}

std::string refusal(FormChecks& checks) {
  try {
    checks.verify();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kValue);
    return e.what();
  }
  return "accepted";
}

TEST(FormChecks, OnlyUnprovenFormsAreAskedOnceInOrder) {
  std::vector<Form> asked;
  FormChecks checks(answering(Reading::kSame, &asked));
  checks.constant("red", [](const Answer&) { return "red"; });
  checks.constant("1st", [](const Answer&) { return "first 1st"; });
  checks.constant("1st", [](const Answer&) { return "second 1st"; });
  checks.predicate("colour", 2, [](const Answer&) { return "colour"; });
  EXPECT_EQ(refusal(checks), "accepted");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].text, "1st");
  EXPECT_EQ(asked[1].arity, 2);
  asked.clear();
  checks.constant("2.5", [](const Answer&) { return "2.5"; });
  EXPECT_EQ(refusal(checks), "accepted");
  EXPECT_TRUE(asked.empty());  // nothing left to ask: no request at all

  FormChecks refusing(answering(Reading::kOther, &asked));
  refusing.constant("1st", [](const Answer&) { return "first 1st"; });
  refusing.constant("1st", [](const Answer&) { return "second 1st"; });
  EXPECT_EQ(refusal(refusing), "first 1st");
}

TEST(FormChecks, MessagesNameWhereAndWhatAndTheMend) {
  std::vector<Form> asked;
  FormChecks other(answering(Reading::kOther, &asked));
  check_value(other, "Pclass", 3, "1st", "1st");
  EXPECT_EQ(refusal(other),
            "column 'Pclass', row 3: the value '1st' is no constant that Prolog reads back as "
            "written (it begins with a digit but is no plain number); rename such values so that "
            "each is a lower-case letter followed by letters, digits and \"_\", for example with "
            "a prefix (v_1st)");
  check_value(other, "Town", 0, "St. Louis", "st._louis");
  EXPECT_NE(refusal(other).find("'St. Louis' (written as st._louis) is no constant"),
            std::string::npos);
  check_label(other, "is big");
  EXPECT_EQ(refusal(other),
            "example_label 'is big' names the examples is big, which Prolog does not read back "
            "as that same predicate name (it holds a blank); choose a label so that it is a "
            "lower-case letter followed by letters, digits and \"_\"");
  FormChecks builtin(answering(Reading::kBuiltin, &asked));
  check_predicate(builtin, "Length");
  EXPECT_EQ(refusal(builtin),
            "column 'Length' names its facts length, which is the built-in predicate length/2 "
            "of SWI-Prolog; rename the column, for example with a prefix (c_length)");
  FormChecks qualified(answering(Reading::kQualified, &asked));
  check_predicate(qualified, "system:leak");
  EXPECT_NE(refusal(qualified).find("module qualifier; rename the column without the \":\""),
            std::string::npos);
  // Without Prolog, what the engine cannot prove is refused, and says why.
  FormChecks unchecked(answering(Reading::kUnchecked, &asked));
  check_value(unchecked, "c", 0, "x", "x");
  EXPECT_EQ(refusal(unchecked), "accepted");  // proven: Prolog is not asked
  check_value(unchecked, "c", 1, "o-ring", "o-ring");
  EXPECT_NE(refusal(unchecked).find("'o-ring' could not be checked: Prolog is not there"),
            std::string::npos);
  check_label(unchecked, "target");  // a name is always asked
  EXPECT_EQ(refusal(unchecked),
            "example_label 'target' names the examples target, which could not be checked "
            "(Prolog is not there)");
}

// Plain numbers read by SWI-Prolog as one number have one key, and only they.
TEST_F(Forms, NumberKeysAreEqualWherePrologReadsOneNumber) {
  std::mt19937 rng(7);
  std::vector<std::string> numbers;
  for (int i = 0; i < 400; ++i) numbers.push_back(random_number(rng));
  for (const char* t : {"007", "7", "-0", "0", "-0.0", "0.0", "1.0", "1", "1e5", "100000.0", "0.1",
                        "0.10", "1e-400", "5e-324", "2.4703282292062328e-324", "1e400"})
    numbers.push_back(t);
  std::vector<std::string> goals;
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t i = 0; i < numbers.size(); ++i)
    for (size_t j = i + 1; j < numbers.size(); ++j) {
      std::optional<std::string> a = number_key(numbers[i]), b = number_key(numbers[j]);
      if (!a || !b) continue;
      // Every pair with equal keys, and those that differ in the last characters only.
      if (*a != *b && numbers[i].substr(0, 2) != numbers[j].substr(0, 2)) continue;
      pairs.emplace_back(i, j);
      goals.push_back("catch((term_to_atom(X,'" + numbers[i] + "'),term_to_atom(Y,'" + numbers[j] +
                      "'),number(X),number(Y),X=Y),_,fail)");
    }
  std::vector<prolog::Outcome> outcomes = prolog::query_each(goals, 1000000);
  size_t equal = 0;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const std::string &a = numbers[pairs[k].first], &b = numbers[pairs[k].second];
    bool one = *number_key(a) == *number_key(b);
    equal += one;
    EXPECT_EQ(outcomes[k].truth == prolog::Truth::kTrue, one) << a << " and " << b;
  }
  EXPECT_GT(equal, 10u);
  EXPECT_FALSE(number_key("1e400"));  // Prolog cannot read it
  EXPECT_FALSE(number_key("x1"));
}

// What a FormChecks asked, answered by Prolog itself.
struct Recorded {
  std::vector<std::string> forms;
  std::vector<size_t> class_requests;  // the code points of each request
};

TEST_F(Forms, LettersOfEveryScriptAreProvenWithoutAskingForEachValue) {
  Recorded seen;
  FormChecks checks(
      [&](const std::vector<Form>& forms) {
        for (const Form& f : forms) seen.forms.push_back(f.text);
        return ask_prolog(forms);
      },
      [&](const std::vector<uint32_t>& codes) {
        seen.class_requests.push_back(codes.size());
        return ask_code_classes(codes);
      });
  // köln, 東京, σοφία, ǆemal, x٣ (an Arabic-Indic digit), a with a combining accent;
  // then ℌx (a capital), x·y, _ü and é. (an ASCII sign): Prolog's reader decides.
  const std::vector<std::string> letters = {"k\xc3\xb6ln",
                                            "\xe6\x9d\xb1\xe4\xba\xac",
                                            "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1",
                                            "\xc7\x86"
                                            "emal",
                                            "x\xd9\xa3",
                                            "a\xcc\x81"};
  const std::vector<std::string> others = {"\xe2\x84\x8cx", "x\xc2\xb7y", "_\xc3\xbc", "\xc3\xa9."};
  for (const std::string& t : letters) checks.constant(t, [t](const Answer&) { return t; });
  for (const std::string& t : others) checks.constant(t, [t](const Answer&) { return t; });
  EXPECT_EQ(refusal(checks), others[0]);
  EXPECT_EQ(seen.forms, others);
  EXPECT_EQ(seen.class_requests, std::vector<size_t>{14});  // each code point once, in one request
  // Learned in this call: the same letters are now proven before verify().
  for (const std::string& t : letters) EXPECT_TRUE(checks.proven(t)) << t;
  EXPECT_FALSE(checks.proven(others[1]));
}

}  // namespace
}  // namespace marvok::tabular
