// Term kinds, generated variable names and the head template of an example.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/hash.h"
#include "logic/literal.h"

namespace marvok::logic {

enum class TermKind { kVariable, kNumeric, kConstant };
const char* term_kind_name(TermKind k);  // "variable", "numeric", "constant"

// A sub-list, or an upper-case text, is a variable; numeric text or text
// that float() accepts is numeric; anything else is a constant.
// Values other than texts and lists are asked through their own methods by
// the binding's G5ZJ0RH operation (src/module/logic_ops.cc), in the same
// order: change both together.
TermKind term_kind(const Arg& a);
TermKind text_kind(std::string_view text);

// n in base 26 with A for 0, least significant letter first; "" for n < 0.
// For numbers beyond int64 the binding's CWJWYWS operation takes the same
// steps with the interpreter's arithmetic (src/module/logic_ops.cc).
std::string variable_name(int64_t n);

// The terms kept as written (the ConstantList): a membership test.
class Constants {
 public:
  virtual ~Constants() = default;
  virtual bool contains(const Arg& a) const = 0;
  // Whether contains() raises for a sub-list (a set cannot hold a list).
  virtual bool refuses_sub_lists() const { return false; }
};

// Membership for the steps that refuse a double-bracket argument in words
// of their own (the link test, binding, the relation, shapes): where the
// ConstantList would raise for a sub-list, the sub-list counts as no
// member, so the step's own refusal is what the caller sees.
inline bool holds_or_refused(const Constants& constants, const Arg& a) {
  if (!is_text(a) && constants.refuses_sub_lists()) return false;
  return constants.contains(a);
}

// A ConstantList holding only texts: a hash lookup. Any other container is
// asked by the interpreter's `in` (InterpreterConstants in
// src/module/convert.cc).
class TextConstants : public Constants {
 public:
  TextConstants() = default;
  template <class It>
  TextConstants(It first, It last) : set_(first, last) {}
  void add(std::string s) { set_.insert(std::move(s)); }
  // The container is a set: testing a sub-list raises TypeError with
  // `message` (a list cannot be hashed), as the interpreter's `in` does.
  void refuse_sub_lists(std::string message) { unhashable_ = std::move(message); }
  bool contains(const Arg& a) const override;
  bool refuses_sub_lists() const override { return unhashable_.has_value(); }
  // The same texts, refusing sub-lists alike.
  bool operator==(const TextConstants& other) const {
    return set_ == other.set_ && unhashable_ == other.unhashable_;
  }

 private:
  FlatSet<std::string> set_;
  std::optional<std::string> unhashable_;
};

// The HeadTemplate: ConstantList members stay, every other argument
// becomes the VariableName of its position.
std::string head_template(std::string_view example, const Constants& constants);

}  // namespace marvok::logic
