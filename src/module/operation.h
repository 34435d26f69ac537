// Module operations: callable objects with a fixed parameter list, the
// interpreter's argument rules and TypeError messages, and their defaults
// visible through __defaults__. The table of them all is generated from
// module/operations.def (module/table.cc).
#pragma once
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "module/helpers.h"

namespace marvok::py {

// Receives one borrowed reference per parameter, defaults filled in.
using Impl = PyObject* (*)(PyObject* const* args);

// A parameter default.
struct Default {
  enum Kind { kRequired, kStr, kInt, kFloat, kBool, kList, kDict } kind = kRequired;
  const char* text = nullptr;
  long number = 0;
  double real = 0;
};
inline Default required() { return {}; }
inline Default dstr(const char* s) { return {Default::kStr, s, 0, 0}; }
inline Default dint(long n) { return {Default::kInt, nullptr, n, 0}; }
inline Default dfloat(double x) { return {Default::kFloat, nullptr, 0, x}; }
inline Default dbool(bool b) { return {Default::kBool, nullptr, b ? 1 : 0, 0}; }
inline Default dlist() { return {Default::kList, nullptr, 0, 0}; }  // shared empty list
inline Default ddict() { return {Default::kDict, nullptr, 0, 0}; }  // shared empty map

struct Param {
  const char* name;
  Default value = required();
};

struct OpSpec {
  const char* name;
  std::vector<Param> params;
  Impl impl;                  // nullptr: not built yet, raises NotImplementedError
  const char* doc = nullptr;  // its __doc__; None when null
};

// The documentation text of the operation `name` (module/docs/<name>.txt), or null.
const char* operation_doc(std::string_view name);

// One line of the table: a class, a method of a class, or an operation.
struct Entry {
  enum Kind { kClass, kMethod, kOperation } kind;
  const char* owner;  // the class of a method, else nullptr
  const char* attr;   // the attribute it is bound to
  OpSpec spec;        // the operation (unused for a class)
};

// The table in definition order.
const std::vector<Entry>& module_table();

// Readies the operation type; 0 on success, -1 with an exception set.
int operation_type_ready();

// A new operation object. `qualname` differs from `name` for methods.
PyObject* operation_new(const OpSpec& spec, const char* qualname);

// The operation's entry point for a body `Body` taking its named
// arguments: copies the argument vector into the struct and runs the body
// under the one exception translator. Not noexcept: see guarded().
template <class Args, Ref (*Body)(const Args&)>
PyObject* invoke(PyObject* const* argv) {
  static_assert(std::is_trivially_copyable_v<Args> && sizeof(Args) % sizeof(PyObject*) == 0,
                "argument structs hold PyObject* fields only");
  Args args;
  std::memcpy(static_cast<void*>(&args), argv, sizeof(Args));
  return guarded([&] { return Body(args); });
}

}  // namespace marvok::py
