// The interpreter's side of abduction: the abducible predicates as its
// `in` decides, and the caller's table and examples as the run reads them.
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "abduction/grounding.h"
#include "abduction/run.h"
#include "module/helpers.h"

namespace marvok::py {

// The abducible predicates as the interpreter's `in` decides: a hash set
// for a list, tuple or set of texts, a substring test for a text, and the
// container's own `in` otherwise.
class InterpreterAbducible : public abduction::Abducible {
 public:
  explicit InterpreterAbducible(PyObject* container) : container_(container) {}
  bool contains(std::string_view predicate) const override;

 private:
  PyObject* container_;
};

// The engine's abducible test for the caller's container.
std::unique_ptr<abduction::Abducible> abducible_from(PyObject* container);

// The caller's table and examples as the run reads them: each example
// looked up, its text and bottom clause read from our own copies.
class TableExamples final : public abduction::ExampleReader {
 public:
  TableExamples(PyObject* table, PyObject* examples) : table_(table), examples_(examples) {}
  void begin_batch() override { keep_.clear(); }
  bool read(size_t i, bool full, std::string_view& example,
            abduction::BottomClause& clause) override;
  [[noreturn]] void raise_kept() override { failed_.raise_again(); }

 private:
  PyObject* table_;
  PyObject* examples_;  // our own tuple
  std::vector<Ref> keep_;
  SavedError failed_;
};

}  // namespace marvok::py
