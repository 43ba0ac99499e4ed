// The bearer-token messages handed to the API server when a provider issues both an
// ID token and an access token. The wire form is the standard protocol-buffer
// encoding of two small messages, written by hand: pulling in a protobuf runtime for
// two string fields would cost every `token` run its start-up time.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.h"

namespace token {

struct OIDCComboToken {
  std::string id_token;      // field 1
  std::string access_token;  // field 2
};

// A one-of group "token" whose only member is the combo token (field 1).
struct BearerToken {
  std::optional<OIDCComboToken> oidc_combo_token;
};

// The message's bytes, fields in number order, empty strings left out. A set member
// is always written, even when both of its strings are empty. Fails when a string is
// not valid UTF-8, as proto3 string fields must be.
platform::Result<std::string> Marshal(const BearerToken& msg);

}  // namespace token
