// The module's four classes: the result and fold records and the two
// parser classes. Instances keep their fields as ordinary attributes.
#pragma once
#include "module/pyref.h"

namespace marvok::py {

// Creates the class named `name` ("Clause", "Meta", "Marvok", "MarvokFold")
// with its constructor and methods from the operation table.
PyObject* class_new(const char* name);

// The class named `name` made by class_new (borrowed), or nullptr.
PyObject* class_object(const char* name);

// A new result record Marvok(H, five metrics, time_learn).
Ref new_record(PyObject* h, PyObject* const metrics[5], PyObject* time_learn);

// The Clause class (set by class_new), for the parser's private state.
bool is_clause(PyObject* obj);

// The group-marker state of a Clause built by its constructor: the first
// body piece it made and the marks of that text (see logic/literal.h).
// Returns false when `obj` is not a Clause or has no such state.
bool clause_marks(PyObject* obj, PyObject** first, std::string_view* marks);
void clause_set_marks(PyObject* obj, PyObject* first, std::string_view marks);

}  // namespace marvok::py
