/*
 * Builds a new rule whose body chains from one body literal to the head's last argument. Body
 * literals are stably sorted by first argument; if the smallest has the head's arguments (or, with
 * kTwo, the same set of them), the rule comes back with that literal alone. Otherwise the other
 * distinct texts are scanned in passes, appending each literal whose first argument equals the
 * chain's current last argument, until that argument equals the head's last one. If the chain
 * never closes, the result is nullopt.
 */
#include "hypothesis/chain_order.h"

#include <algorithm>
#include <vector>

#include "logic/error.h"
#include "logic/literal.h"
#include "logic/rule.h"

namespace marvok::hypothesis {
namespace {

using logic::Arg;
using logic::ArgList;

[[noreturn]] void index_error() { throw Error(ErrorKind::kIndex, "list index out of range"); }

// The interpreter's "<" on two first arguments: texts with texts, lists
// with lists; a text and a list do not compare.
bool arg_less(const Arg& a, const Arg& b) {
  if (logic::is_text(a) != logic::is_text(b))
    throw Error(ErrorKind::kType,
                std::string("'<' not supported between instances of '") +
                    (logic::is_text(a) ? "str" : "list") + "' and '" +
                    (logic::is_text(b) ? "str" : "list") + "'");
  if (logic::is_text(a)) return logic::text_of(a) < logic::text_of(b);
  return std::get<logic::SubList>(a) < std::get<logic::SubList>(b);
}

// set(a) == set(b) for ArgumentLists of texts.
bool same_set(const ArgList& a, const ArgList& b) {
  for (const ArgList* l : {&a, &b})
    for (const Arg& x : *l)
      if (!logic::is_text(x)) throw Error(ErrorKind::kType, "unhashable type: 'list'");
  // Each element of x must occur in y; repeats don't count, so [X, X, Y] and [Y, X] are the same
  // set.
  auto within = [](const ArgList& x, const ArgList& y) {
    for (const Arg& e : x)
      if (std::find(y.begin(), y.end(), e) == y.end()) return false;
    return true;
  };
  return within(a, b) && within(b, a);
}

}  // namespace

std::optional<std::string> chain_order(std::string_view rule, ChainPasses passes) {
  logic::RuleParts parts = logic::split_rule(rule);
  std::vector<std::string_view> body = logic::body_literals(parts.body);
  std::vector<ArgList> args;
  args.reserve(body.size());
  for (std::string_view lit : body) args.push_back(logic::read_literal(lit).args);
  for (const ArgList& a : args)
    if (a.empty()) index_error();

  // Stable sort by first argument; a failing comparison raises as the
  // interpreter's sort would.
  std::vector<size_t> order(args.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Any first argument of another kind than the first literal's raises here, before sorting, so
  // the error does not depend on which pairs the sort happens to compare.
  for (size_t i = 1; i < args.size(); ++i)
    if (logic::is_text(args[i][0]) != logic::is_text(args[0][0])) arg_less(args[i][0], args[0][0]);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return arg_less(args[x][0], args[y][0]); });

  // Each sorted ArgumentList stands for the first body literal that has it.
  std::vector<size_t> sorted_body;
  sorted_body.reserve(order.size());
  // Equal ArgumentLists collapse onto the lowest body index, so duplicated literals all point at
  // the same text.
  for (size_t i : order) {
    size_t first = 0;
    while (args[first] != args[i]) ++first;
    sorted_body.push_back(first);
  }

  const ArgList head_args = logic::read_literal(parts.head).args;
  const size_t temp = sorted_body[0];
  const ArgList& temp_args = args[temp];
  if (temp_args == head_args ||
      (passes == ChainPasses::kTwo && same_set(temp_args, head_args))) {
    std::vector<std::string_view> one{body[temp]};
    return logic::build_rule(parts.head, one);
  }
  if (head_args.empty()) index_error();
  const Arg& stop = head_args.back();

  // The remainder: the literal texts after the first, each text once.
  std::vector<size_t> rest;
  for (size_t k = 1; k < sorted_body.size(); ++k) {
    size_t i = sorted_body[k];
    bool seen = false;
    for (size_t j : rest)
      if (body[j] == body[i]) seen = true;
    if (!seen) rest.push_back(i);
  }

  std::vector<std::string_view> chain{body[temp]};
  Arg start = temp_args.back();
  bool closed = false;
  // Outside kUntilStuck, count bounds the passes: it grows once per pass and once per key scanned,
  // except on the closing append. With two literals left, limit is 5; a pass matching neither
  // raises count from 1 to 4, so one more pass runs and ends it at 7.
  const int64_t limit = static_cast<int64_t>(rest.size()) + 3;
  int64_t count = 1;
  while (!closed && (passes == ChainPasses::kUntilStuck || count < limit)) {
    std::vector<size_t> keys = rest;
    bool appended = false;
    // keys is a snapshot, so erasing from rest inside the loop is safe; the pass goes on through
    // it even after closing.
    for (size_t i : keys) {
      if (args[i][0] == start) {
        chain.push_back(body[i]);
        rest.erase(std::find(rest.begin(), rest.end(), i));
        start = args[i].back();
        appended = true;
        if (start == stop)
          closed = true;
        else
          ++count;
      } else {
        ++count;
      }
    }
    ++count;
    if (passes == ChainPasses::kUntilStuck && !appended) break;
  }
  if (!closed) return std::nullopt;
  return logic::build_rule(parts.head, chain);
}

}  // namespace marvok::hypothesis
