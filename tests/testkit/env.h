// Environment variables changed for one scope. Every variable a ScopedEnv touches gets
// its earlier value, or its absence, back when the ScopedEnv ends, so a test cannot
// leak its settings into the tests that run after it in the same process.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

class ScopedEnv {
 public:
  // A value to set, or std::nullopt to unset.
  using Value = std::optional<std::string>;

  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const Value& value);
  ScopedEnv(std::initializer_list<std::pair<std::string, Value>> vars);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  ScopedEnv& Set(const std::string& name, const std::string& value);
  ScopedEnv& Unset(const std::string& name);
  ScopedEnv& Change(const std::string& name, const Value& value);
  // Unsets every variable whose name starts with `prefix`, e.g. "AWS_".
  ScopedEnv& UnsetAllStartingWith(std::string_view prefix);

 private:
  // Remembers the value from before the first change only.
  void Remember(const std::string& name);

  std::vector<std::pair<std::string, Value>> saved_;
};

// Whether a variable can be set to the empty string: not on Windows, where an empty
// value removes it (ScopedEnv's Set of "" then unsets).
bool EnvHoldsEmptyValues();
// Whether HTTPS_PROXY and https_proxy are two variables: not on Windows.
bool EnvNamesAreCaseSensitive();

namespace detail {
// The system's own ways to change the environment that getenv reads and child
// processes inherit (env_posix.cpp, env_win.cpp).
void SetVar(const std::string& name, const std::string& value);
void UnsetVar(const std::string& name);
// The names of every variable set now.
std::vector<std::string> VarNames();
}  // namespace detail

}  // namespace testkit
