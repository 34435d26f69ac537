// Written forms that Prolog must read back as written: the arguments of the
// background facts, the predicate names of the columns and the example
// label. A form passes when Prolog's own reader, in the context where the
// form stands in the files, gives back that same constant (or, for a name,
// that same predicate name) and, for a name, when it is no built-in or
// library predicate of its arity. The engine proves the common forms
// itself, those beyond ASCII with the classes Prolog gives their code
// points; the others are asked of the embedded SWI-Prolog, and while
// Prolog cannot answer they are refused.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace marvok::tabular {

// True for a plain decimal number: an optional "-", digits, then optionally
// "." and digits, then optionally "e" or "E", an optional sign and digits.
bool plain_number(std::string_view text);

// True when Prolog is known, without asking it, to read `text` back as that
// same constant where a fact's argument stands: an ASCII lower-case letter
// followed by ASCII letters, digits and "_"; an integer in plain decimal; a
// plain decimal number with a fraction or an exponent whose value lies well
// inside the range of doubles.
bool proven_constant(std::string_view text);

// The number SWI-Prolog's reader makes of a plain number, as a key: two
// texts have equal keys exactly when Prolog reads them as the same number,
// which its unification matches ("007" and "7", "1e5" and "100000.0"; an
// integer is never a float, and -0.0 is no 0.0). nullopt for a text that
// is no plain number, or a float too large for Prolog to read.
std::optional<std::string> number_key(std::string_view text);

// What Prolog's reader makes of one code point in an unquoted name.
struct CodeClass {
  bool starts = false;     // begins an atom (code_type/2: prolog_atom_start)
  bool continues = false;  // goes on in one (prolog_identifier_continue)
};

// Asks the embedded Prolog for the class of each code point, in one
// request; empty when Prolog cannot answer.
std::vector<CodeClass> ask_code_classes(const std::vector<uint32_t>& code_points);

// What answers FormChecks::verify's classes (ask_code_classes, or a stand-in).
using ClassAsker = std::function<std::vector<CodeClass>(const std::vector<uint32_t>&)>;

// What Prolog makes of a written form.
enum class Reading {
  kSame,       // read back as written (a name: and no built-in or library predicate)
  kOther,      // read as something else, or not read at all
  kQualified,  // a name read as Module:Name
  kBuiltin,    // a name of a built-in predicate of that arity
  kLibrary,    // a name of an autoloadable library predicate of that arity
  kUnchecked,  // Prolog could not answer; see Answer::message
};

struct Answer {
  Reading reading = Reading::kUnchecked;
  std::string message;  // why Prolog could not answer (kUnchecked)
};

// A form to ask about: a fact's argument (arity 0), or a predicate name of
// an arity from 1 on (1: the example label; 2: a column's facts).
struct Form {
  std::string text;
  int arity = 0;
};

// Asks the embedded Prolog about every form in one request; each form goes
// into the goals only as a list of character codes, so no form can change
// a goal. kUnchecked for all when Prolog is not available.
std::vector<Answer> ask_prolog(const std::vector<Form>& forms);

// What answers the forms of FormChecks::verify (ask_prolog, or a stand-in).
using Asker = std::function<std::vector<Answer>(const std::vector<Form>&)>;

// Facts about a refused text that help its message ("it begins with a
// digit but is no plain number", "it holds \".\""), or empty.
std::string form_hint(std::string_view text);

// The forms of one conversion, checked before any file is put in place.
class FormChecks {
 public:
  // The message of a refused form, given Prolog's answer.
  using Message = std::function<std::string(const Answer&)>;

  explicit FormChecks(Asker asker = ask_prolog, ClassAsker classes = ask_code_classes)
      : asker_(std::move(asker)), classes_(std::move(classes)) {}

  // True when a fact's argument written as `text` is proven natively: by
  // proven_constant, or by the classes learned so far in this call.
  bool proven(std::string_view text) const;
  // Learns, in one request, the classes of the code points beyond ASCII
  // of these fact arguments (those made of letters, digits and "_" of any
  // script) that were not learned before in this call; learns nothing
  // while Prolog cannot answer.
  void learn(const std::vector<std::string_view>& texts);

  // A fact's argument as written; proven natively or left for verify().
  // A form added again keeps its first message.
  void constant(std::string_view text, Message message);
  // A predicate name of `arity` as written; always left for verify().
  void predicate(std::string_view name, int arity, Message message);

  // Learns the classes of the constants left (learn) and drops those they
  // prove, asks about the forms still not proven (nothing is asked when
  // there are none) and throws ValueError with the message of the first
  // refused form, in the order the forms were added; then starts afresh
  // (keeping what it learned).
  void verify();

 private:
  void add(std::string_view text, int arity, Message message);
  // Drops from `forms` (and `messages`) the constants that the classes of
  // their code points prove.
  void drop_proven(std::vector<Form>& forms, std::vector<Message>& messages);

  Asker asker_;
  ClassAsker classes_;
  std::vector<Form> forms_;
  std::vector<Message> messages_;
  boost::unordered_flat_map<std::string, size_t> seen_;   // arity and text -> position
  boost::unordered_flat_map<uint32_t, CodeClass> known_;  // the classes learned in this call
};

}  // namespace marvok::tabular
