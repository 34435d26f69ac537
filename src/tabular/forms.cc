#include "tabular/forms.h"

#include <locale.h>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include "base/error.h"
#include "base/text.h"
#include "prolog/bridge.h"

namespace marvok::tabular {
namespace {

// Inference bound of one question: reading a form takes a handful.
constexpr long kInferenceLimit = 10000000;

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_alnum(char c) { return ascii_digit(c) || ascii_lower(c) || ascii_upper(c) || c == '_'; }

// The parts of a plain decimal number.
struct PlainNumber {
  std::string_view whole, fraction;  // the digits before and after "."
  bool has_fraction = false, has_exponent = false;
  bool exponent_negative = false;
  std::string_view exponent;  // its digits
};

// Reads digits from `at`; their view (empty when there are none).
std::string_view digits(std::string_view s, size_t* at) {
  size_t start = *at;
  while (*at < s.size() && ascii_digit(s[*at])) ++*at;
  return s.substr(start, *at - start);
}

std::optional<PlainNumber> read_plain(std::string_view s) {
  PlainNumber n;
  size_t at = 0;
  if (at < s.size() && s[at] == '-') ++at;
  n.whole = digits(s, &at);
  if (n.whole.empty()) return std::nullopt;
  if (at < s.size() && s[at] == '.') {
    ++at;
    n.fraction = digits(s, &at);
    if (n.fraction.empty()) return std::nullopt;
    n.has_fraction = true;
  }
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    ++at;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) n.exponent_negative = s[at++] == '-';
    n.exponent = digits(s, &at);
    if (n.exponent.empty()) return std::nullopt;
    n.has_exponent = true;
  }
  if (at != s.size()) return std::nullopt;
  return n;
}

// True when the plain number with a fraction or an exponent has a value of
// zero or between about 1e-300 and 1e300, far from where a double
// overflows or a reader could round differently.
bool float_in_range(const PlainNumber& n) {
  int64_t magnitude = 0;  // the decimal exponent of the first non-zero digit
  bool nonzero = false;
  for (size_t i = 0; i < n.whole.size() && !nonzero; ++i)
    if (n.whole[i] != '0') {
      nonzero = true;
      magnitude = static_cast<int64_t>(n.whole.size() - 1 - i);
    }
  for (size_t i = 0; i < n.fraction.size() && !nonzero; ++i)
    if (n.fraction[i] != '0') {
      nonzero = true;
      magnitude = -static_cast<int64_t>(i + 1);
    }
  if (!nonzero) return true;
  if (n.whole.size() > 1000 || n.fraction.size() > 1000) return false;
  int64_t exponent = 0;
  for (char c : n.exponent) {
    exponent = exponent * 10 + (c - '0');
    if (exponent > 100000) return false;
  }
  if (n.exponent_negative) exponent = -exponent;
  int64_t total = magnitude + exponent;
  return total >= -300 && total <= 300;
}

// Calls `f` on each code point of UTF-8 text, in order, while it returns
// true; false when `f` stopped or the text is not UTF-8.
template <class F>
bool each_code_point(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = text::utf8_at(s, i, &cp);
    if (len == 0 || !f(cp)) return false;
    i += len;
  }
  return true;
}

// The code points of UTF-8 text, or nullopt when it is not UTF-8.
std::optional<std::vector<uint32_t>> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  if (!each_code_point(s, [&](uint32_t cp) {
        out.push_back(cp);
        return true;
      }))
    return std::nullopt;
  return out;
}

// The float of a plain number as Prolog's reader makes it: C's strtod in
// the C locale, refused (nullopt) where it overflows.
std::optional<double> prolog_float(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  double d = c_locale ? strtod_l(s.c_str(), &end, c_locale) : std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || (errno == ERANGE && std::fabs(d) > 1.0)) return std::nullopt;
  return d;
}

using ClassMap = boost::unordered_flat_map<uint32_t, CodeClass>;

// True for a constant that the classes of its code points might prove:
// UTF-8 of ASCII letters, digits and "_" and of code points beyond ASCII.
bool class_candidate(std::string_view text) {
  bool beyond = false;
  return each_code_point(text,
                         [&](uint32_t cp) {
                           beyond |= cp >= 0x80;
                           return cp >= 0x80 || ascii_alnum(static_cast<char>(cp));
                         }) &&
         beyond;
}

// True when the classes in `known` prove that Prolog reads `text` as one
// atom: its first code point a lower-case ASCII letter or one that begins
// an atom, every other an ASCII letter, digit or "_" or one that goes on
// in an atom. A code point of unknown class proves nothing.
bool proven_by(std::string_view text, const ClassMap& known) {
  bool first = true;
  return !text.empty() && each_code_point(text, [&](uint32_t cp) {
    bool starts = std::exchange(first, false);
    if (cp < 0x80)
      return starts ? ascii_lower(static_cast<char>(cp)) : ascii_alnum(static_cast<char>(cp));
    auto it = known.find(cp);
    return it != known.end() && (starts ? it->second.starts : it->second.continues);
  });
}

// "[c1,c2,...]": the text as a Prolog list of character codes, all ASCII.
std::string code_list(const std::vector<uint32_t>& codes) {
  std::string out = "[";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(codes[i]);
  }
  out += ']';
  return out;
}

// The part of a goal that reads the text S as one term T, followed by the
// end of the text, with the operators and flags of module user and without
// calling any quasi-quotation parser.
const char* const kReadOne =
    "setup_call_cleanup(open_string(S,I),"
    "(read_term(I,T,[module(user),quasi_quotations(_)]),read_term(I,E,[module(user)])),"
    "close(I)),E==end_of_file";

// True when Prolog reads "f(W,W).\n" as f(X,X) with X the atom of the codes
// C (or, for a plain number, any number).
std::string constant_goal(const std::string& codes, bool plain) {
  return "system:catch((C=" + codes +
         ",atom_codes(W,C),atom_codes(L,[10]),"
         "atomic_list_concat(['f(',W,',',W,').',L],S)," +
         kReadOne + ",T=f(X,Y),X==Y,(atom(X)->atom_codes(X,C);" + (plain ? "true" : "fail") +
         ",number(X))),_,fail)";
}

// A goal that reads "N(A):-N(A),N(A).\n" (A the arguments of the arity)
// and then runs `test` on T.
std::string clause_goal(const std::string& codes, int arity, const std::string& test) {
  std::string args = "(a";
  for (int i = 1; i < arity; ++i) args += ",a";
  args += ')';
  return "system:catch((C=" + codes +
         ",atom_codes(N,C),atom_codes(L,[10]),"
         "atomic_list_concat([N,'" +
         args + ":-',N,'" + args + ",',N,'" + args + ".',L],S)," + kReadOne + "," + test +
         "),_,fail)";
}

// The four goals of a predicate name: read back as written; read as
// Module:Name; a built-in predicate; an autoloadable library predicate.
std::vector<std::string> name_goals(const std::string& codes, int arity) {
  std::string n = std::to_string(arity);
  return {
      clause_goal(codes, arity,
                  "T=(H:-(B1,B2)),forall(arg(_,f(H,B1,B2),G),(compound(G),"
                  "compound_name_arity(G,F," +
                      n + "),atom(F),atom_codes(F,C)))"),
      clause_goal(codes, arity, "T=(H:-_),nonvar(H),H=(_:_)"),
      "system:(atom_codes(N," + codes + "),current_predicate(system:N/" + n + "))",
      "system:(atom_codes(N," + codes + "),'$find_library'(user,N," + n + ",_,_))",
  };
}

// One goal for a name that passes: it reads back as written and names no
// built-in or library predicate of its arity.
std::string name_passes_goal(const std::string& codes, int arity) {
  std::vector<std::string> g = name_goals(codes, arity);
  return "(" + g[0] + "),\\+(" + g[2] + "),\\+(" + g[3] + ")";
}

// The answer of a question that Prolog could not answer, or nullopt.
std::optional<Answer> unanswered(const prolog::Outcome& o) {
  if (o.truth == prolog::Truth::kError)
    return Answer{Reading::kUnchecked, "SWI-Prolog could not answer: " + o.message};
  if (o.truth == prolog::Truth::kLimit)
    return Answer{Reading::kUnchecked, "SWI-Prolog did not answer within its inference bound"};
  return std::nullopt;
}

bool yes(const prolog::Outcome& o) { return o.truth == prolog::Truth::kTrue; }

// What the four outcomes of name_goals, from `o` on, say of a name.
Answer name_answer(const prolog::Outcome* o) {
  for (size_t k = 0; k < 4; ++k)
    if (std::optional<Answer> failed = unanswered(o[k])) return *failed;
  if (yes(o[1])) return {Reading::kQualified, {}};
  if (!yes(o[0])) return {Reading::kOther, {}};
  if (yes(o[2])) return {Reading::kBuiltin, {}};
  if (yes(o[3])) return {Reading::kLibrary, {}};
  return {Reading::kSame, {}};
}

// "U+00A0"
std::string code_point_name(uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

}  // namespace

bool plain_number(std::string_view text) { return read_plain(text).has_value(); }

std::optional<std::string> number_key(std::string_view text) {
  std::optional<PlainNumber> n = read_plain(text);
  if (!n) return std::nullopt;
  if (!n->has_fraction && !n->has_exponent) {  // an integer, of any size
    size_t first = n->whole.find_first_not_of('0');
    if (first == std::string_view::npos) return "i0";  // -0 is 0
    return std::string(text[0] == '-' ? "i-" : "i") + std::string(n->whole.substr(first));
  }
  std::optional<double> d = prolog_float(text);
  if (!d) return std::nullopt;
  char key[1 + sizeof(double)] = {'f'};
  std::memcpy(key + 1, &*d, sizeof(double));  // Prolog matches floats bit for bit
  return std::string(key, sizeof key);
}

std::vector<CodeClass> ask_code_classes(const std::vector<uint32_t>& code_points) {
  if (code_points.empty() || !prolog::start().ok()) return {};
  std::vector<std::string> goals;
  goals.reserve(2 * code_points.size());
  for (uint32_t cp : code_points) {
    std::string c = std::to_string(cp);
    goals.push_back("system:code_type(" + c + ",prolog_atom_start)");
    goals.push_back("system:code_type(" + c + ",prolog_identifier_continue)");
  }
  std::vector<prolog::Outcome> outcomes = prolog::query_each(std::move(goals), kInferenceLimit);
  std::vector<CodeClass> out(code_points.size());
  for (size_t k = 0; k < out.size(); ++k) {
    const prolog::Outcome* o = &outcomes[2 * k];
    if (unanswered(o[0]) || unanswered(o[1])) return {};
    out[k] = {yes(o[0]), yes(o[1])};
  }
  return out;
}

bool proven_constant(std::string_view text) {
  if (text.empty()) return false;
  if (ascii_lower(text[0])) {
    for (char c : text)
      if (!ascii_alnum(c)) return false;
    return true;
  }
  std::optional<PlainNumber> n = read_plain(text);
  if (!n) return false;
  if (!n->has_fraction && !n->has_exponent) return n->whole.size() <= 19;
  return float_in_range(*n);
}

std::vector<Answer> ask_prolog(const std::vector<Form>& forms) {
  std::vector<Answer> out(forms.size());
  if (forms.empty()) return out;
  prolog::Status started = prolog::start();
  if (!started.ok()) {
    for (Answer& a : out)
      a = {Reading::kUnchecked,
           "SWI-Prolog is needed to check it and is not available: " + started.message};
    return out;
  }
  // One goal per form first: a name passes when it reads back and is no
  // built-in or library predicate; the names that do not are asked again,
  // one goal per reason, to say why.
  std::vector<std::string> goals, lists(forms.size());
  std::vector<size_t> asked;  // the forms of `goals`, in order
  for (size_t i = 0; i < forms.size(); ++i) {
    std::optional<std::vector<uint32_t>> codes = code_points(forms[i].text);
    if (!codes) {
      out[i] = {Reading::kOther, {}};
      continue;
    }
    lists[i] = code_list(*codes);
    asked.push_back(i);
    goals.push_back(forms[i].arity == 0 ? constant_goal(lists[i], plain_number(forms[i].text))
                                        : name_passes_goal(lists[i], forms[i].arity));
  }
  std::vector<prolog::Outcome> outcomes = prolog::query_each(std::move(goals), kInferenceLimit);
  std::vector<size_t> again;
  for (size_t k = 0; k < asked.size(); ++k) {
    const size_t i = asked[k];
    if (yes(outcomes[k])) {
      out[i] = {Reading::kSame, {}};
    } else if (forms[i].arity != 0) {
      again.push_back(i);
    } else {
      std::optional<Answer> failed = unanswered(outcomes[k]);
      out[i] = failed ? *failed : Answer{Reading::kOther, {}};
    }
  }
  if (again.empty()) return out;
  goals.clear();
  for (size_t i : again)
    for (std::string& g : name_goals(lists[i], forms[i].arity)) goals.push_back(std::move(g));
  outcomes = prolog::query_each(std::move(goals), kInferenceLimit);
  for (size_t k = 0; k < again.size(); ++k) out[again[k]] = name_answer(&outcomes[4 * k]);
  return out;
}

std::string form_hint(std::string_view text) {
  if (text.empty()) return {};
  if (text[0] == '_') return "it begins with \"_\", which makes a Prolog variable";
  if (ascii_upper(text[0])) return "it begins with a capital letter, which makes a Prolog variable";
  if (plain_number(text)) return "Prolog cannot read the number";
  if (ascii_digit(text[0]) || (text[0] == '-' && text.size() > 1 && ascii_digit(text[1])))
    return "it begins with a digit but is no plain number";
  if (text.find("/*") != std::string_view::npos)
    return "it holds \"/*\", which opens a Prolog comment";
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x80 && !ascii_alnum(c))
      return c == ' ' ? "it holds a blank" : std::string("it holds \"") + c + "\"";
  std::optional<std::vector<uint32_t>> codes = code_points(text);
  if (!codes) return {};
  std::string beyond;
  size_t n = 0;
  for (uint32_t cp : *codes)
    if (cp >= 0x80) beyond += (n++ ? ", " : "") + code_point_name(cp);
  if (n == 0) return {};
  if (n == 1) return "it holds " + beyond + ", which Prolog does not take into a name here";
  return "it holds " + beyond + " beyond ASCII, one of which Prolog does not take into a name here";
}

void FormChecks::add(std::string_view text, int arity, Message message) {
  std::string key = std::to_string(arity) + ":";
  key += text;
  if (!seen_.try_emplace(std::move(key), forms_.size()).second) return;
  forms_.push_back({std::string(text), arity});
  messages_.push_back(std::move(message));
}

bool FormChecks::proven(std::string_view text) const {
  return proven_constant(text) || (!known_.empty() && proven_by(text, known_));
}

void FormChecks::constant(std::string_view text, Message message) {
  if (proven(text)) return;
  add(text, 0, std::move(message));
}

void FormChecks::predicate(std::string_view name, int arity, Message message) {
  add(name, arity, std::move(message));
}

void FormChecks::learn(const std::vector<std::string_view>& texts) {
  std::vector<uint32_t> wanted;  // code points of unknown class, each once
  boost::unordered_flat_set<uint32_t> wanted_set;
  for (std::string_view t : texts)
    if (class_candidate(t))
      each_code_point(t, [&](uint32_t cp) {
        if (cp >= 0x80 && !known_.contains(cp) && wanted_set.insert(cp).second)
          wanted.push_back(cp);
        return true;
      });
  if (wanted.empty()) return;
  std::vector<CodeClass> classes = classes_(wanted);
  if (classes.size() == wanted.size())
    for (size_t k = 0; k < wanted.size(); ++k) known_.emplace(wanted[k], classes[k]);
}

void FormChecks::drop_proven(std::vector<Form>& forms, std::vector<Message>& messages) {
  std::vector<std::string_view> constants;
  for (const Form& f : forms)
    if (f.arity == 0) constants.push_back(f.text);
  learn(constants);
  size_t kept = 0;
  for (size_t i = 0; i < forms.size(); ++i) {
    if (forms[i].arity == 0 && proven(forms[i].text)) continue;
    if (kept != i) {
      forms[kept] = std::move(forms[i]);
      messages[kept] = std::move(messages[i]);
    }
    ++kept;
  }
  forms.resize(kept);
  messages.resize(kept);
}

void FormChecks::verify() {
  std::vector<Form> forms = std::move(forms_);
  std::vector<Message> messages = std::move(messages_);
  forms_.clear();
  messages_.clear();
  seen_.clear();
  drop_proven(forms, messages);
  if (forms.empty()) return;
  std::vector<Answer> answers = asker_(forms);
  for (size_t i = 0; i < forms.size(); ++i)
    if (i >= answers.size() || answers[i].reading != Reading::kSame)
      throw Error(ErrorKind::kValue, messages[i](i < answers.size() ? answers[i] : Answer{}));
}

}  // namespace marvok::tabular
