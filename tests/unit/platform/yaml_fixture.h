// What the YAML tests share: a tree printed as YAML when a check fails, and parsing and
// emitting that fail the test instead of returning an error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/yaml/yaml.h"

namespace platform::yaml {

// Failures show the tree as YAML.
inline void PrintTo(const Node& n, std::ostream* os) {
  Result<std::string> text = Emit(n);
  *os << "\n" << (text ? *text : "<" + text.error().Message() + ">");
}

inline Node MustParse(std::string_view text) {
  Result<Node> r = Parse(text);
  if (!r) ADD_FAILURE() << "parse failed: " << r.error().Message() << "\n" << text;
  return r ? std::move(*r) : Node();
}

inline std::string MustEmit(const Node& n) {
  Result<std::string> r = Emit(n);
  if (!r) ADD_FAILURE() << "emit failed: " << r.error().Message();
  return r ? std::move(*r) : std::string();
}

}  // namespace platform::yaml
