/*
 * Decides whether two Substitutions agree. Each key of `a` is checked once, at its first entry, by
 * walking its entries in `a` and in `b` side by side. A key that `b` does not bind never causes
 * disagreement.
 */
#include "abduction/agreement.h"

namespace marvok::abduction {
namespace {

// True when the values of `key` in `a` from `from` on equal those in `b`.
bool same_values(const logic::Arg& key, const logic::Substitution& a, size_t from,
                 const logic::Substitution& b, bool* in_b) {
  size_t i = from, j = 0;
  *in_b = false;
  for (;;) {
    while (i < a.size() && !(a[i].first == key)) ++i;
    while (j < b.size() && !(b[j].first == key)) ++j;
    if (j < b.size()) *in_b = true;
    // Lists of different length differ: x bound in `a` but x then y in `b` gives false.
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (!(a[i].second == b[j].second)) return false;
    ++i;
    ++j;
  }
}

}  // namespace

bool agree(const logic::Substitution& a, const logic::Substitution& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const logic::Arg& key = a[i].first;
    bool seen = false;
    for (size_t k = 0; k < i && !seen; ++k) seen = a[k].first == key;
    if (seen) continue;
    bool in_b = false;
    if (!same_values(key, a, i, b, &in_b) && in_b) return false;
  }
  return true;
}

}  // namespace marvok::abduction
