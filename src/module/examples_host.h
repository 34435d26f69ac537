// The interpreter's side of filling a BottomClauseTable ahead
// (examples::fill_ahead): our copy of the caller's examples, the progress
// bar's walk over them and the caller's table.
#pragma once
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "examples/table_fill.h"
#include "module/helpers.h"

namespace marvok::py {

// A new list of str.
Ref list_of_texts(const std::vector<std::string_view>& texts);

// The interpreter's side of filling a table ahead (examples::fill_ahead):
// our copy of the caller's list of examples and the bar's walk over it.
class InterpreterFill final : public examples::TableFill {
 public:
  InterpreterFill(PyObject* snapshot, PyObject* bar, std::function<void(PyObject*)> one,
                  PyObject* table)
      : snapshot_(snapshot),
        it_(check(PyObject_GetIter(bar))),
        one_(std::move(one)),
        table_(table) {}

  std::optional<std::string_view> text(size_t k) override;
  Next next(size_t k) override;
  void build_in_turn() override { one_(current_.get()); }
  void put(const std::vector<std::string_view>& literals) override;

 private:
  PyObject* snapshot_;
  Ref it_;
  std::function<void(PyObject*)> one_;
  PyObject* table_;
  Ref current_;  // the bar's last example
};

}  // namespace marvok::py
