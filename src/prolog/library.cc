#include "prolog/library.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace marvok::prolog {
namespace {

// The names dlopen tries, in order.
constexpr const char* kLibraryNames[] = {"libswipl.so.9", "libswipl.so", "libswipl.dylib"};

// One function of the table: its name and where its address goes.
struct Function {
  const char* name;
  void (*store)(Api&, void*);
};

constexpr Function kFunctions[] = {
#define MARVOK_API_ENTRY(field, name) \
  {#name, [](Api& a, void* s) { a.field = reinterpret_cast<decltype(a.field)>(s); }},
    MARVOK_PL_FUNCTIONS(MARVOK_API_ENTRY)
#undef MARVOK_API_ENTRY
};

// True when `dir` holds Prolog's boot file.
bool has_boot_file(const std::filesystem::path& dir) {
  std::error_code ec;
  return !dir.empty() && std::filesystem::is_regular_file(dir / "boot.prc", ec);
}

// libswipl stops the process when its home holds no boot.prc, so the home
// is found here first and always passed explicitly: SWI_HOME_DIR, then the
// layouts relative to the library itself (a swipl.home file next to it,
// <home>/lib/<arch>/libswipl.so, <prefix>/lib/swipl), then the usual
// system places.
std::string find_home(void* symbol, std::string* tried) {
  std::vector<std::filesystem::path> candidates;
  for (const char* name : {"SWI_HOME_DIR", "SWIPL"}) {
    if (const char* value = std::getenv(name); value && *value) {
      candidates.emplace_back(value);
    }
  }
  Dl_info info{};
  if (symbol && dladdr(symbol, &info) && info.dli_fname) {
    std::error_code ec;
    auto lib = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) {
      auto dir = lib.parent_path();
      std::ifstream link(dir / "swipl.home");
      std::string relative;
      if (link && std::getline(link, relative) && !relative.empty()) {
        candidates.push_back(dir / relative);
      }
      candidates.push_back(dir.parent_path().parent_path());
      candidates.push_back(dir / "swipl");
      candidates.push_back(dir / "swi-prolog");
      candidates.push_back(dir.parent_path() / "swipl");
    }
  }
  for (const char* dir : {"/usr/lib/swi-prolog", "/usr/lib/swipl", "/usr/local/lib/swipl",
                          "/opt/homebrew/lib/swipl", "/usr/local/lib/swi-prolog"}) {
    candidates.emplace_back(dir);
  }
  std::vector<std::string> seen;
  for (const auto& dir : candidates) {
    if (std::find(seen.begin(), seen.end(), dir.string()) != seen.end()) {
      continue;
    }
    seen.push_back(dir.string());
    if (has_boot_file(dir)) {
      std::error_code ec;
      auto home = std::filesystem::canonical(dir, ec);
      return ec ? dir.string() : home.string();
    }
    if (!tried->empty()) *tried += ", ";
    *tried += dir.string();
  }
  return {};
}

// Opens the first of kLibraryNames that loads; else the problem.
void* open_handle(std::string* problem) {
  std::string errors;
  for (const char* name : kLibraryNames) {
    // RTLD_GLOBAL: the foreign extensions libswipl loads later (readutil,
    // ...) take the PL_* symbols from the global scope.
    if (void* handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL)) return handle;
    const char* why = dlerror();
    errors += "\n  ";
    errors += why ? why : name;
  }
  *problem =
      "SWI-Prolog's shared library libswipl is needed but could not be "
      "opened (tried libswipl.so.9, libswipl.so, libswipl.dylib):" +
      errors +
      "\nInstall SWI-Prolog (Debian/Ubuntu: apt-get install "
      "swi-prolog-nox) or add the directory holding libswipl to the "
      "library search path.";
  return nullptr;
}

// Looks up every function of kFunctions; the names of those missing.
std::string resolve(void* handle, Api* api) {
  std::string missing;
  for (const Function& f : kFunctions) {
    void* symbol = dlsym(handle, f.name);
    if (symbol == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(f.name);
    f.store(*api, symbol);
  }
  return missing;
}

// Opens libswipl, looks up every function the bridge uses and finds the home.
Library open_library() {
  Library lib;
  lib.handle = open_handle(&lib.problem);
  if (lib.handle == nullptr) return lib;
  if (std::string missing = resolve(lib.handle, &lib.api); !missing.empty()) {
    lib.problem =
        "the SWI-Prolog library libswipl that was found lacks functions "
        "Marvok needs (" +
        missing + "); SWI-Prolog 9 or later is needed.";
    return lib;
  }
  std::string tried;
  lib.home = find_home(reinterpret_cast<void*>(lib.api.initialise), &tried);
  if (lib.home.empty()) {
    lib.problem =
        "SWI-Prolog's libswipl was found but not its home directory (the "
        "one holding boot.prc); tried: " +
        tried +
        ". Set SWI_HOME_DIR to it (swipl --dump-runtime-variables prints "
        "it as PLBASE).";
  }
  return lib;
}

}  // namespace

const Library& library() {
  static const Library lib = open_library();
  return lib;
}

}  // namespace marvok::prolog
