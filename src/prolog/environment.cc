/*
 * Notes the process environment and later checks it or sets it back. take() keeps both environ's
 * pointers and a copy of each entry's text. unchanged() compares only the pointers, and changed()
 * and restore() compare texts only when that check fails. restore() unsets every name that was not
 * noted, then sets every noted entry missing now.
 */
#include "prolog/environment.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

extern char** environ;

namespace marvok::prolog {

void Environment::take() {
  entries_.clear();
  text_.clear();
  // The pointers serve the cheap check; the copied text survives later changes to the entries.
  for (char** e = environ; *e != nullptr; ++e) {
    entries_.push_back(*e);
    text_.append(*e).push_back('\0');
  }
  taken_ = true;
}

std::vector<std::string_view> Environment::noted() const {
  std::vector<std::string_view> before;
  // Walks the NUL-ended copies: with "A=1\0B=2\0", i steps 0, 4, 8.
  for (size_t i = 0; i < text_.size(); i += before.back().size() + 1)
    before.emplace_back(text_.data() + i, std::strlen(text_.data() + i));
  return before;
}

bool Environment::changed() const {
  if (!taken_ || unchanged()) return false;
  std::vector<std::string_view> before = noted(), now;
  for (char** e = environ; *e != nullptr; ++e) now.emplace_back(*e);
  // Sorted so that a new order alone is not a change.
  std::sort(before.begin(), before.end());
  std::sort(now.begin(), now.end());
  return before != now;
}

void Environment::restore() const {
  if (!taken_ || unchanged()) return;
  const std::vector<std::string_view> before = noted();
  std::vector<std::string> now;
  // Copied because unsetenv and setenv below may free or move environ's entries.
  for (char** e = environ; *e != nullptr; ++e) now.emplace_back(*e);
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (const std::string& entry : now) {
    const std::string_view name = name_of(entry);
    bool kept = std::any_of(before.begin(), before.end(),
                            [&](std::string_view b) { return name_of(b) == name; });
    if (!kept) unsetenv(std::string(name).c_str());
  }
  for (std::string_view entry : before) {
    if (std::find(now.begin(), now.end(), entry) != now.end()) continue;
    const std::string_view name = name_of(entry);
    if (name.size() == entry.size()) continue;  // no '=': not settable
    setenv(std::string(name).c_str(), std::string(entry.substr(name.size() + 1)).c_str(), 1);
  }
}

bool Environment::unchanged() const {
  size_t i = 0;
  for (char** e = environ; *e != nullptr; ++e, ++i)
    if (i == entries_.size() || entries_[i] != *e) return false;
  return i == entries_.size();
}

}  // namespace marvok::prolog
