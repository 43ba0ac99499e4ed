// `status`: the person's logins as the kubeconfig shows them (entry_status.h), as a
// listing for people or as one JSON document. It contacts nobody and writes nothing.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/timefmt.h"
#include "status/entry_status.h"

namespace status {

struct StatusOptions {
  std::string Cluster;     // only the contexts of this cluster; empty: every context
  std::string KubeConfig;  // empty: the standard search
  std::string Output;      // empty: the listing for people; "json": the JSON document
};

// The value of -o that asks for JSON, the only one accepted.
inline constexpr std::string_view kOutputJSON = "json";

platform::Result<> StatusMain(std::ostream& out, const StatusOptions& opts);

namespace detail {

// The listing for people: a block for each context, the current one marked with "*";
// every text from the kubeconfig or a token made safe for the terminal.
std::string FormatText(const Report& report, Time now);

// The JSON document (README: "status"), indented, ending with a newline.
std::string FormatJSON(const Report& report, Time now);

// "59m 58s", "3h 5m", "2d 4h": a span of seconds (not negative) in its two largest units.
std::string SpanText(std::int64_t seconds);

}  // namespace detail

}  // namespace status
