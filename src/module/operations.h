// What an operation body needs: the helpers, and from the table
// (module/operations.def) one struct of named arguments per operation and
// method, `<body>_args`, and the declaration of every built body:
//
//   // <what it does, in one line>
//   Ref <body>(const <body>_args& a);
//
// A body returns a new reference and throws on error (check, raise). One
// body calls another with designated initialisers:
//   head_template({.pos = example, .constant = constants})
#pragma once
#include "module/helpers.h"
#include "module/operation.h"

namespace marvok::py {

// The named-argument structs: one borrowed PyObject* per parameter.
#define ARG(name) PyObject* name;
#define ARG_OR(name, value) PyObject* name;
#define OPERATION(python, body, params) \
  struct body##_args {                  \
    params                              \
  };
#define PENDING(python, body, params) OPERATION(python, body, params)
#define CLASS(name)
#define METHOD(owner, python, body, params) OPERATION(python, body, params)
#include "module/operations.def"

// The bodies (defined in the *_ops.cc files).
#define ARG(name)
#define ARG_OR(name, value)
#define OPERATION(python, body, params) Ref body(const body##_args& a);
#define PENDING(python, body, params)
#define CLASS(name)
#define METHOD(owner, python, body, params) OPERATION(python, body, params)
#include "module/operations.def"

}  // namespace marvok::py
