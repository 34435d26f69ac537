// Module operations: callable objects with a fixed parameter list, the
// interpreter's argument rules and TypeError messages, and their defaults
// visible through __defaults__. One table (optable.cc) lists them all.
#pragma once
#include "module/pyref.h"

#include <vector>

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
  Default value;
};

struct OpSpec {
  const char* name;
  std::vector<Param> params;
  Impl impl;  // nullptr: not built yet, raises NotImplementedError
};

// Readies the operation type; 0 on success, -1 with an exception set.
int operation_type_ready();

// A new operation object. `qualname` differs from `name` for methods.
PyObject* operation_new(const OpSpec& spec, const char* qualname);

}  // namespace marvok::py
