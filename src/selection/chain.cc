/*
 * Reorders a rule's body into a chain. The argument lists of the body literals are read and sorted
 * stably by first argument, and the lowest one starts the chain. That literal alone becomes the
 * body when its arguments match the head's. Otherwise, passes over the remaining distinct literal
 * texts append each literal whose first argument equals the chain's current last argument, until
 * that end equals the head's last argument. Errors are raised with the interpreter's kinds and
 * messages.
 */
#include "selection/chain.h"

#include <algorithm>
#include <numeric>

#include "base/error.h"
#include "logic/rule.h"

namespace marvok::selection {
namespace {

[[noreturn]] void index_error() { throw Error(ErrorKind::kIndex, "list index out of range"); }

const char* type_name(const logic::Arg& a) { return logic::is_text(a) ? "str" : "list"; }

// Orders the body by first argument, stably, as the interpreter orders
// texts (code points) or sub-lists (lexicographically).
std::vector<size_t> order_by_first(const std::vector<logic::ArgList>& args,
                                   const MixedKeys& mixed) {
  std::vector<logic::Arg> keys;
  keys.reserve(args.size());
  for (const logic::ArgList& a : args) {
    if (a.empty()) index_error();
    keys.push_back(a.front());
  }
  // The interpreter's sort first meets a key of another type than the
  // leading ones when it compares it with one of them.
  for (const logic::Arg& k : keys) {
    // Only a key whose kind differs from the first key's fails. The message names that key's type
    // first, e.g. keys text then list give "'<' not supported between instances of 'list' and
    // 'str'".
    if (logic::is_text(k) == logic::is_text(keys.front())) continue;
    // The callback is expected to throw; if it returns, the generic TypeError below is thrown
    // instead.
    if (mixed) mixed(keys);
    throw Error(ErrorKind::kType, std::string("'<' not supported between instances of '") +
                                      type_name(k) + "' and '" + type_name(keys.front()) + "'");
  }
  std::vector<size_t> idx(args.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  // Stability keeps literals with equal first arguments in body order, so the earlier of them
  // leads.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });
  return idx;
}

// set(a) == set(b) for argument lists of texts; a sub-list is unhashable.
bool same_set(const logic::ArgList& a, const logic::ArgList& b) {
  for (const logic::ArgList* l : {&a, &b})
    for (const logic::Arg& x : *l)
      if (!logic::is_text(x)) throw Error(ErrorKind::kType, "unhashable type: 'list'");
  auto within = [](const logic::ArgList& x, const logic::ArgList& y) {
    for (const logic::Arg& e : x)
      if (std::find(y.begin(), y.end(), e) == y.end()) return false;
    return true;
  };
  return within(a, b) && within(b, a);
}

struct Remaining {
  std::string_view text;
  const logic::ArgList* args;
  bool alive;
};

}  // namespace

std::optional<std::string> chain_order(std::string_view rule, ChainPasses passes,
                                       const MixedKeys& mixed) {
  logic::RuleParts parts = logic::split_rule(rule);
  std::vector<std::string_view> body = logic::body_literals(parts.body);
  std::vector<logic::ArgList> args;
  args.reserve(body.size());
  for (std::string_view lit : body) args.push_back(logic::read_literal(lit).args);

  std::vector<size_t> sorted = order_by_first(args, mixed);
  // Each sorted argument list stands for the first body literal with an
  // equal argument list.
  std::vector<size_t> sorted_body;
  sorted_body.reserve(sorted.size());
  for (size_t s : sorted) {
    // Equal argument lists collapse to the earliest body index, e.g. bodies 0 and 2 with equal
    // lists both map to 0. The search always stops, at s itself at the latest.
    size_t first = 0;
    while (!(args[first] == args[s])) ++first;
    sorted_body.push_back(first);
  }

  const size_t t1 = sorted_body[0];
  logic::ArgList head_args = logic::read_literal(parts.head).args;
  if (args[t1] == head_args || (passes == ChainPasses::kTwo && same_set(args[t1], head_args))) {
    std::vector<std::string_view> one{body[t1]};
    return logic::build_rule(parts.head, one);
  }
  if (head_args.empty()) index_error();
  // The chain closes when its end equals this argument.
  const logic::Arg& stop = head_args.back();

  std::vector<std::string_view> chain{body[t1]};
  std::vector<Remaining> rest;
  for (size_t k = 1; k < sorted_body.size(); ++k) {
    std::string_view text = body[sorted_body[k]];
    // Keeps each distinct literal text once, in sorted order, with a linear search per literal.
    bool seen =
        std::any_of(rest.begin(), rest.end(), [&](const Remaining& r) { return r.text == text; });
    if (!seen) rest.push_back({text, &args[sorted_body[k]], true});
  }
  // args is not changed after this point, so pointers into it stay valid while end moves along the
  // chain.
  const logic::Arg* end = &args[t1].back();
  bool closed = false;
  // With -1 the pass counter, starting at 0, never equals max_passes, so kUntilStuck runs until a
  // pass appends nothing.
  const int max_passes = passes == ChainPasses::kTwo ? 2 : -1;
  for (int pass = 0; !closed && pass != max_passes; ++pass) {
    bool appended = false;
    for (Remaining& r : rest) {
      // end moves within a pass, so a literal can follow one appended earlier in the same pass.
      // With rest ordered (b,c),(a,b) and end a, pass one appends only (a,b) and pass two appends
      // (b,c).
      if (!r.alive || !(r.args->front() == *end)) continue;
      chain.push_back(r.text);
      r.alive = false;
      end = &r.args->back();
      appended = true;
      // The inner loop does not stop here: the pass goes on and may append further literals beyond
      // the stop.
      if (*end == stop) closed = true;
    }
    if (!appended) break;
  }
  if (!closed) return std::nullopt;
  return logic::build_rule(parts.head, chain);
}

}  // namespace marvok::selection
