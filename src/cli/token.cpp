#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "token/aws_token.h"
#include "token/oidc_token.h"
#include "cli/commands.h"
#include "platform/format.h"
#include "platform/timefmt.h"

namespace cli {

using token::ExecCredentialStatus;
using platform::Errorf;
using platform::Result;

namespace {

Result<std::string> parseTokenFlags(const Command& cmd) {
  const std::string& type = cmd.GetString("type");
  if (type.empty()) return Errorf("%q flag not specified", "type");
  return type;
}

Result<ExecCredentialStatus> generateExecCredentialStatus(const std::string& type, const Command& cmd) {
  if (type == "aws") return token::GenerateAWSExecCredentialStatus(cmd);
  if (type == "oidc") return token::GenerateOIDCExecCredentialStatus(cmd);
  return Errorf("invalid token type specified in %q flag", "type");
}

}  // namespace

Result<std::string> encodeExecCredential(const ExecCredentialStatus& status) {
  nlohmann::ordered_json st = nlohmann::ordered_json::object();
  // RFC 3339 in UTC at whole seconds, as the client-authentication API expects.
  if (status.ExpirationTimestamp) {
    st["expirationTimestamp"] = platform::FormatUTC(*status.ExpirationTimestamp, platform::UTCLayout::kRFC3339);
  }
  if (!status.Token.empty()) st["token"] = status.Token;
  if (!status.ClientCertificateData.empty()) st["clientCertificateData"] = status.ClientCertificateData;
  if (!status.ClientKeyData.empty()) st["clientKeyData"] = status.ClientKeyData;

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["kind"] = "ExecCredential";
  doc["apiVersion"] = "client.authentication.k8s.io/v1beta1";
  doc["spec"] = {{"interactive", false}};
  doc["status"] = std::move(st);
  // Bytes that are not UTF-8 become U+FFFD rather than failing the run: the document
  // stays valid JSON and the API server, not this program, judges the credential.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<> tokenMain(std::ostream& out, Command& cmd, const std::vector<std::string>&) {
  auto type = parseTokenFlags(cmd);
  if (!type) return Errorf("unable to parse token command flags: %v", type.error());
  auto status = generateExecCredentialStatus(*type, cmd);
  if (!status) return Errorf("unable to generate token %v", status.error());
  auto text = encodeExecCredential(*status);
  if (!text) return Errorf("unable to convert ExecCredential object to JSON: %v", text.error());
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  if (!out) {
    out.clear();
    return Errorf("unable to write token to output: %v", platform::Error("short write"));
  }
  return {};
}

std::shared_ptr<Command> newCmdToken(std::ostream& out) {
  auto cmd = std::make_shared<Command>(
      "token",
      "Creates a token of the specified type for the specified cluster. This is only expected to be "
      "invoked by kubectl for authenticating user into the cluster.");
  cmd->HideCommand();
  cmd->StringFlag("type", "", "Type of token to be created.");
  token::AddAWSFlags(*cmd);
  token::AddOIDCFlags(*cmd);
  cmd->SetRun([&out](Command& c, const std::vector<std::string>& args) { return tokenMain(out, c, args); });
  return cmd;
}

}  // namespace cli
