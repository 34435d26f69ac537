// The documentation texts of the public operations and of read_example,
// read_pickle and marvok_folds_generation, by Python name, and of the module
// as "__module__": each is the file src/module/docs/<name>.txt, compiled in
// by CMake as the table module/docs.inc. The classes and the other internal
// operations carry none.
#include <string_view>

#include "module/operation.h"

namespace marvok::py {
namespace {

struct Doc {
  std::string_view name;
  const char* text;
};

const Doc kDocs[] = {
#include "module/docs.inc"
};

}  // namespace

const char* operation_doc(std::string_view name) {
  for (const Doc& d : kDocs)
    if (d.name == name) return d.text;
  return nullptr;
}

}  // namespace marvok::py
