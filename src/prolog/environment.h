// The process environment, noted and set back: Prolog's setenv/2 and
// unsetenv/1 change the host's own environment (MARVOK_THREADS included).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace marvok::prolog {

class Environment {
 public:
  // Notes the environment now.
  void take();
  // Sets back every variable changed since take(); cheap when none was.
  void restore() const;
  // Whether it was taken and its variables differ now (cheap when the
  // entries are those noted).
  bool changed() const;

 private:
  // The same entries, at the same addresses, as at take().
  bool unchanged() const;
  // The entries noted at take(), in their order.
  std::vector<std::string_view> noted() const;

  bool taken_ = false;
  std::vector<const char*> entries_;  // environ's pointers
  std::string text_;                  // the entries, each ended by NUL
};

}  // namespace marvok::prolog
