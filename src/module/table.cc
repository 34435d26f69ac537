// The table of classes, methods and operations, generated from
// module/operations.def in definition order.
#include <cstring>

#include "module/operations.h"

namespace marvok::py {
namespace {

// A constructor is registered under its class's name.
constexpr const char* method_name(const char* owner, const char* attr) {
  return std::string_view(attr) == "__init__" ? owner : attr;
}

}  // namespace

// The static vector is built on the first call, and each later call returns that same object.
const std::vector<Entry>& module_table() {
#define ARG(name) Param{#name},
#define ARG_OR(name, value) Param{#name, value},
#define OPERATION(python, body, params) \
  {Entry::kOperation,                   \
   nullptr,                             \
   #python,                             \
   {#python, {params}, &invoke<body##_args, &body>, operation_doc(#python)}},
// Like OPERATION but with a null invoker, so the entry names and documents an operation that has
// no body bound to it.
#define PENDING(python, body, params) \
  {Entry::kOperation, nullptr, #python, {#python, {params}, nullptr, operation_doc(#python)}},
#define CLASS(name) {Entry::kClass, nullptr, #name, {#name, {}, nullptr}},
// A method keeps its owner's name as text, registers under the name method_name picks, and has no
// doc text; for example, METHOD(Rule, __init__, ...) registers as "Rule".
#define METHOD(owner, python, body, params) \
  {Entry::kMethod,                          \
   #owner,                                  \
   #python,                                 \
   {method_name(#owner, #python), {params}, &invoke<body##_args, &body>}},
  static const std::vector<Entry> table = {
#include "module/operations.def"
  };
  return table;
}

}  // namespace marvok::py
