#include "selection/chain.h"

#include <algorithm>
#include <numeric>

#include "logic/error.h"
#include "logic/rule.h"

namespace marvok::selection {
namespace {

[[noreturn]] void index_error() { throw Error(ErrorKind::kIndex, "list index out of range"); }

// Orders the body by first argument, stably, as the interpreter orders
// texts (code points) or sub-lists (lexicographically).
std::vector<size_t> order_by_first(const std::vector<logic::ArgList>& args,
                                   const MixedKeys& mixed) {
  std::vector<logic::Arg> keys;
  keys.reserve(args.size());
  bool texts = false, lists = false;
  for (const logic::ArgList& a : args) {
    if (a.empty()) index_error();
    keys.push_back(a.front());
    (logic::is_text(a.front()) ? texts : lists) = true;
  }
  if (texts && lists) {
    if (mixed) mixed(keys);
    throw Error(ErrorKind::kType, "'<' not supported between instances of 'list' and 'str'");
  }
  std::vector<size_t> idx(args.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });
  return idx;
}

struct Remaining {
  std::string_view text;
  const logic::ArgList* args;
  bool alive;
};

}  // namespace

std::optional<std::string> chain_order(std::string_view rule, const MixedKeys& mixed) {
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
    size_t first = 0;
    while (!(args[first] == args[s])) ++first;
    sorted_body.push_back(first);
  }

  const size_t t1 = sorted_body[0];
  logic::ArgList head_args = logic::read_literal(parts.head).args;
  if (args[t1] == head_args) {
    std::vector<std::string_view> one{body[t1]};
    return logic::build_rule(parts.head, one);
  }
  if (head_args.empty()) index_error();
  const logic::Arg& stop = head_args.back();

  std::vector<std::string_view> chain{body[t1]};
  std::vector<Remaining> rest;
  for (size_t k = 1; k < sorted_body.size(); ++k) {
    std::string_view text = body[sorted_body[k]];
    bool seen = std::any_of(rest.begin(), rest.end(),
                            [&](const Remaining& r) { return r.text == text; });
    if (!seen) rest.push_back({text, &args[sorted_body[k]], true});
  }
  const logic::Arg* end = &args[t1].back();
  bool closed = false;
  while (!closed) {
    bool appended = false;
    for (Remaining& r : rest) {
      if (!r.alive || !(r.args->front() == *end)) continue;
      chain.push_back(r.text);
      r.alive = false;
      end = &r.args->back();
      appended = true;
      if (*end == stop) closed = true;
    }
    if (!appended) break;
  }
  if (!closed) return std::nullopt;
  return logic::build_rule(parts.head, chain);
}

}  // namespace marvok::selection
