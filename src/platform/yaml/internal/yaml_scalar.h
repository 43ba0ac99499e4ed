// Scalar resolution shared by the YAML document model, reader and writer: what a
// scalar's text means under the YAML 1.1 rules Kubernetes tools apply, and whether
// text written plain reads back as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/yaml/yaml.h"

namespace platform::yaml {

inline constexpr std::string_view kTagMerge = "tag:yaml.org,2002:merge";

bool IsTrueWord(std::string_view s);
std::string WithoutUnderscores(std::string_view s);

// An integer the way Kubernetes tools read one: optional sign, then 0x/0o/0b prefixes or
// a leading 0 for octal, else decimal. Underscores are removed by the caller.
struct IntValue {
  bool ok = false;
  bool is_unsigned = false;  // above the int64 range (no sign allowed there)
  std::int64_t i = 0;
  std::uint64_t u = 0;
};

IntValue ParseInteger(std::string_view s);

// The type of a scalar as its document wrote it: explicit tag first, then style.
Type ResolveScalar(std::string_view text, Style style, std::string_view tag);
// The value of an integer or float node.
std::optional<double> FloatValue(const Node& n);
// The shortest text of `d`: as YAML writes it (".inf", always with a ".") or as a
// reader that wants text shows it ("+Inf", "1").
std::string FormatFloat(double d, bool for_yaml);

// The YAML 1.2 core schema, for deciding whether text may be written plain.
bool ResolvesAsNonTextV12(std::string_view s);
// Forms the YAML 1.1 type repository gives a meaning that Kubernetes tools do not
// apply: sexagesimal numbers (1:20), floats such as "1.2.3" or ".", timestamps, and
// the value key "=". Readers that follow the repository literally must still read our
// text as text, so it is quoted.
bool ResolvesAsNonTextV11Only(std::string_view s);

// "line N: " for a position in a parsed document, nothing for a node built in code.
std::string Where(int line);

}  // namespace platform::yaml
