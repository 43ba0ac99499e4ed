/*
 * Each change first records the variable's earlier value or absence in saved_, then reaches the
 * system through detail::SetVar or detail::UnsetVar; the destructor plays the records back.
 */
#include "testkit/env.h"

#include <algorithm>

#include "platform/base/environment.h"

namespace testkit {

ScopedEnv::ScopedEnv(const std::string& name, const Value& value) { Change(name, value); }

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, Value>> vars) {
  // Removals first: where names ignore case (Windows), unsetting https_proxy after
  // setting HTTPS_PROXY would undo the setting.
  for (const auto& [name, value] : vars) {
    if (!value) Unset(name);
  }
  for (const auto& [name, value] : vars) {
    if (value) Set(name, *value);
  }
}

ScopedEnv::~ScopedEnv() {
  // Newest first: where names ignore case, two spellings of one variable get two records, and the
  // older one, holding the state before any change, must be written last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      detail::SetVar(it->first, *it->second);
    } else {
      detail::UnsetVar(it->first);
    }
  }
}

void ScopedEnv::Remember(const std::string& name) {
  auto same = [&](const auto& entry) { return entry.first == name; };
  // With A=1, Set to 2 and then to 3 keeps the one record, 1.
  if (std::any_of(saved_.begin(), saved_.end(), same)) return;
  // In UTF-8 on every system, as SetVar takes it back.
  saved_.emplace_back(name, platform::environment::Get(name));
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  detail::SetVar(name, value);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  detail::UnsetVar(name);
  return *this;
}

ScopedEnv& ScopedEnv::Change(const std::string& name, const Value& value) {
  return value ? Set(name, *value) : Unset(name);
}

ScopedEnv& ScopedEnv::UnsetAllStartingWith(std::string_view prefix) {
  // VarNames returns its own list, so unsetting variables inside the loop does not disturb the
  // iteration.
  for (const std::string& name : detail::VarNames()) {
    if (name.starts_with(prefix)) Unset(name);
  }
  return *this;
}

}  // namespace testkit
