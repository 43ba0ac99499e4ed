/*
 * Carries out the status command: it loads the kubeconfig, has its entries read into a Report and
 * prints that as a listing or as JSON. StatusMain does the loading and reads the clock; the
 * formatters work only from the Report and the time they are given. Both formats take the
 * remaining time from SecondsLeft, so they agree on when a credential has expired. The text is
 * complete before any of it is written.
 */
#include "status/report.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "tokencache/session.h"

namespace status {

using platform::Errorf;
using platform::Printable;
using platform::Result;
using platform::Sprintf;
using Json = nlohmann::ordered_json;

namespace {

// The column where the listing's values start.
constexpr std::size_t kValueColumn = 17;

// Rounds down, also below zero: half a second left gives 0, which counts as expired, and half a
// second past gives -1.
std::int64_t SecondsLeft(Time expiry, Time now) {
  return std::chrono::floor<std::chrono::seconds>(expiry - now).count();
}

// One line of a context's block: the label indented under the context's name, the
// value in the value column, made safe for the terminal.
void Row(std::string& out, std::string_view label, std::string_view value, std::size_t indent = 4) {
  std::string head = std::string(indent, ' ') + std::string(label) + ":";
  // Pads the head to the value column: "cluster" indented by 4 takes 12 characters with its colon
  // and is filled to 17. The size plus one keeps a space after a label too long for the column.
  head.resize(std::max(head.size() + 1, kValueColumn), ' ');
  out += head + Printable(value) + "\n";
}

std::string ExpiryText(Time expiry, Time now) {
  const std::int64_t left = SecondsLeft(expiry, now);
  const std::string when = platform::FormatUTC(expiry, platform::UTCLayout::kRFC3339);
  // Exactly 0 takes the other branch and reads "expired 0s ago". The value is negated there
  // because SpanText expects a span that is not negative.
  if (left > 0) return when + " (in " + detail::SpanText(left) + ")";
  return when + " (expired " + detail::SpanText(-left) + " ago)";
}

std::string SharedText(const std::vector<SharedContext>& shared) {
  std::string text;
  for (const SharedContext& other : shared) {
    if (!text.empty()) text += ", ";
    text += other.Context + " (cluster " + other.Cluster + ")";
  }
  return text;
}

bool IsOIDC(Form form) {
  return form == Form::kOIDCArguments || form == Form::kOIDCAuthProvider || form == Form::kOIDCTokenCache;
}

// Writes one context's rows, leaving out most of those that have nothing to show. The star marks
// the current context, and two spaces keep the other names aligned with it.
void Block(std::string& out, const ContextStatus& st, Time now) {
  out += (st.Current ? "* " : "  ") + Printable(st.Context) + "\n";
  Row(out, "cluster", st.Cluster);
  Row(out, "user", st.User);
  std::string form(FormDescription(st.Kind));
  if (!st.Command.empty() && (st.Kind == Form::kExecPlugin || st.Kind == Form::kCentralizedPlugin)) {
    form += ": " + st.Command;
  }
  Row(out, "form", form);
  if (IsOIDC(st.Kind) && (!st.IssuerURL.empty() || !st.ClientID.empty())) {
    Row(out, "provider", st.IssuerURL + (st.ClientID.empty() ? "" : ", client " + st.ClientID));
  }
  if (st.Kind == Form::kAWS) Row(out, "aws", "cluster " + st.AWSCluster + ", region " + st.AWSRegion);
  if (st.Kind == Form::kCentralizedPlugin) Row(out, "audience", st.Audience);
  if (st.Who) {
    Row(out, "identity", "unverified: the token's claims, its signature not checked");
    if (!st.Who->Issuer.empty()) Row(out, "issuer", st.Who->Issuer, 6);
    if (!st.Who->Subject.empty()) Row(out, "subject", st.Who->Subject, 6);
    if (!st.Who->Email.empty()) Row(out, "email", st.Who->Email, 6);
    if (!st.Who->Groups.empty()) {
      std::string groups;
      for (const std::string& group : st.Who->Groups) groups += (groups.empty() ? "" : ", ") + group;
      // Tells the reader that the list was cut, as in "a, b and 6 more".
      if (st.Who->GroupsLeftOut > 0) groups += Sprintf(" and %d more", st.Who->GroupsLeftOut);
      Row(out, "groups", groups, 6);
    }
  }
  if (!platform::IsZero(st.Expiry)) Row(out, "expires", ExpiryText(st.Expiry, now));
  if (IsOIDC(st.Kind)) Row(out, "refresh", st.RefreshTokenHeld ? "a refresh token is held" : "no refresh token");
  if (st.SharedSession) {
    // For a session in the kubeconfig's own entry, an empty list means no row at all; a cached
    // session always gets one, with its key.
    const std::string shared = SharedText(st.SharedSession->SharedWith);
    if (!st.SharedSession->Key.empty()) {
      // The key is the record's name; its first twelve digits tell records apart.
      Row(out, "session",
          st.SharedSession->Key.substr(0, 12) + "... in the token cache" +
              (shared.empty() ? ", this context's alone" : ", shared with " + shared));
    } else if (!shared.empty()) {
      Row(out, "session", "shared with " + shared);
    }
  }
  for (const std::string& note : st.Notes) Row(out, "note", note);
}

// Turns an unknown value into null, so a script can tell it from text.
Json Nullable(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json ContextJSON(const ContextStatus& st, Time now) {
  // Json is the ordered variant, so the keys are printed in the order they are added here.
  Json doc = {{"context", st.Context},
              {"current", st.Current},
              {"cluster", st.Cluster},
              {"user", st.User},
              {"form", std::string(FormName(st.Kind))},
              {"command", Nullable(st.Command)}};
  // The provider, aws and audience keys exist only for their own forms, while identity, the expiry
  // fields and session are present for every context and null when unknown.
  if (IsOIDC(st.Kind)) doc["provider"] = {{"issuerURL", st.IssuerURL}, {"clientID", st.ClientID}};
  if (st.Kind == Form::kAWS) doc["aws"] = {{"cluster", st.AWSCluster}, {"region", st.AWSRegion}};
  if (st.Kind == Form::kCentralizedPlugin) doc["audience"] = st.Audience;
  if (st.Who) {
    doc["identity"] = {{"issuer", Nullable(st.Who->Issuer)},     {"subject", Nullable(st.Who->Subject)},
                       {"email", Nullable(st.Who->Email)},       {"groups", st.Who->Groups},
                       {"groupsLeftOut", st.Who->GroupsLeftOut}, {"verified", false}};
  } else {
    doc["identity"] = nullptr;
  }
  // The three expiry fields are null together, so "expired" is never false merely because no
  // expiry is known.
  if (platform::IsZero(st.Expiry)) {
    doc["expiresAt"] = nullptr;
    doc["secondsLeft"] = nullptr;
    doc["expired"] = nullptr;
  } else {
    const std::int64_t left = SecondsLeft(st.Expiry, now);
    doc["expiresAt"] = platform::FormatUTC(st.Expiry, platform::UTCLayout::kRFC3339);
    // Goes negative once the credential has expired: -60 is a minute ago.
    doc["secondsLeft"] = left;
    doc["expired"] = left <= 0;
  }
  doc["refreshTokenHeld"] = st.RefreshTokenHeld;
  if (st.SharedSession) {
    Json shared = Json::array();
    for (const SharedContext& other : st.SharedSession->SharedWith) {
      shared.push_back({{"context", other.Context}, {"cluster", other.Cluster}});
    }
    doc["session"] = {{"key", Nullable(st.SharedSession->Key)}, {"sharedWith", std::move(shared)}};
  } else {
    doc["session"] = nullptr;
  }
  doc["notes"] = st.Notes;
  return doc;
}

}  // namespace

std::string detail::SpanText(std::int64_t seconds) {
  // Each unit is what the larger one leaves over: 90061 seconds are 1 day, 1 hour, 1 minute and 1
  // second. At most two neighbouring units are printed and the rest is dropped, giving "1d 1h"; a
  // zero second unit is left out, so 86520 gives "1d" without its 2 minutes.
  const std::int64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (d > 0) return h > 0 ? Sprintf("%dd %dh", d, h) : Sprintf("%dd", d);
  if (h > 0) return m > 0 ? Sprintf("%dh %dm", h, m) : Sprintf("%dh", h);
  if (m > 0) return s > 0 ? Sprintf("%dm %ds", m, s) : Sprintf("%dm", m);
  return Sprintf("%ds", s);
}

std::string detail::FormatText(const Report& report, Time now) {
  if (report.Contexts.empty()) return "No contexts in the kubeconfig.\n";
  std::string out;
  for (const ContextStatus& st : report.Contexts) {
    if (!out.empty()) out += "\n";
    Block(out, st, now);
  }
  return out;
}

std::string detail::FormatJSON(const Report& report, Time now) {
  // Made an array explicitly, because a default Json is null and a kubeconfig without contexts
  // should print [].
  Json contexts = Json::array();
  for (const ContextStatus& st : report.Contexts) contexts.push_back(ContextJSON(st, now));
  const Json doc = {{"currentContext", Nullable(report.CurrentContext)}, {"contexts", std::move(contexts)}};
  // Claims are cut at character boundaries, but a kubeconfig's names may hold any bytes.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<> StatusMain(std::ostream& out, const StatusOptions& opts) {
  // Checked before anything is loaded, so a mistyped format fails without touching a file.
  if (!opts.Output.empty() && opts.Output != kOutputJSON) {
    return Errorf("unknown output format %q for -o: the accepted value is json (without -o, the listing)", opts.Output);
  }
  // Read without a lock: status writes nothing, not even a lock file, and never waits
  // on kubectl's.
  auto kubeconfig = platform::kubeconfig::Config::Load(platform::kubeconfig::DefaultPathOptions(opts.KubeConfig));
  if (!kubeconfig) return Errorf("unable to read the kubeconfig: %v", kubeconfig.error());
  auto store = tokencache::DefaultStore();
  // A cache that cannot be opened does not end the command. Its message travels with a null store
  // and becomes a note on the entries that name a cached session.
  const std::string store_error = store ? std::string() : store.error().Message();
  const Report report = ReadStatus(*kubeconfig, store ? store->get() : nullptr, store_error, opts.Cluster);
  // An empty report is an error only when a cluster was asked for; without one, the formatters
  // print it as it is.
  if (!opts.Cluster.empty() && report.Contexts.empty()) {
    return Errorf("no context of the kubeconfig is of the cluster %q", opts.Cluster);
  }
  // Read once, so that every context is measured against the same instant.
  const Time now = std::chrono::system_clock::now();
  const std::string text =
      opts.Output == kOutputJSON ? detail::FormatJSON(report, now) : detail::FormatText(report, now);
  out << text;
  // Pushes buffered text out before the stream is tested; otherwise a failed write could show up
  // only after success was returned.
  out.flush();
  if (!out) return Errorf("unable to write the status: %v", platform::Error("write error"));
  return {};
}

}  // namespace status
