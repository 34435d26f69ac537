// The interpreter's side of theory selection: rule identity by its hash
// and equality, the accuracy of a selection with its arithmetic for counts
// the engine does not hold, and its sort for chain keys that do not order.
#pragma once
#include <cstdint>
#include <vector>

#include "logic/terms.h"
#include "module/helpers.h"
#include "selection/greedy.h"

namespace marvok::py {

// Numbers rules by the interpreter's hash and equality; the first object
// met stands for all equal ones, as a set keeps its first member.
class RuleIds {
 public:
  RuleIds() : ids_(check(PyDict_New())) {}

  // The id of `item`, numbering it when `add`; kNoRule for an unknown
  // item when not adding. Unhashable items raise the interpreter's error.
  uint32_t id(PyObject* item, bool add);

  // Numbers `item` unless an equal one is numbered: returns the id.
  uint32_t name(PyObject* item);

  size_t size() const { return keys_.size(); }
  PyObject* key(size_t id) const { return keys_[id].get(); }

 private:
  Ref ids_;
  std::vector<Ref> keys_;
};

// The interpreter raises its own TypeError for keys that do not order.
void interpreter_sort(const std::vector<logic::Arg>& keys);

// The accuracy of a selection, (covered positives + (n - covered
// negatives)) / (p + n), with the interpreter's arithmetic, for counts
// that selection::CountAccuracy does not hold.
class ObjectAccuracy : public selection::AccuracyTest {
 public:
  ObjectAccuracy(PyObject* p, PyObject* n) : p_(p), n_(n) {}
  // The accuracy of covering `pos` positives and `neg` negatives.
  Ref value(size_t pos, size_t neg) const;
  // Takes the start rule's covers as the best so far.
  void start(size_t pos, size_t neg) { best_ = value(pos, neg); }
  bool improves(size_t pos, size_t neg) override;

 private:
  PyObject* p_;
  PyObject* n_;
  Ref best_;
};

}  // namespace marvok::py
