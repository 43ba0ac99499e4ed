#include "testkit/env.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

namespace testkit {

ScopedEnv::ScopedEnv(const std::string& name, const Value& value) { Change(name, value); }

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, Value>> vars) {
  for (const auto& [name, value] : vars) Change(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Remember(const std::string& name) {
  auto same = [&](const auto& entry) { return entry.first == name; };
  if (std::any_of(saved_.begin(), saved_.end(), same)) return;
  const char* old = ::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? Value(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::Change(const std::string& name, const Value& value) {
  return value ? Set(name, *value) : Unset(name);
}

ScopedEnv& ScopedEnv::UnsetAllStartingWith(std::string_view prefix) {
  // Names first: unsetting while walking environ would skip entries.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  for (const std::string& name : names) Unset(name);
  return *this;
}

}  // namespace testkit
