// The opt-in token cache: a login's secrets (its tokens and the client secret) kept in a
// file of the person's own instead of in the kubeconfig entry's arguments, where every
// user of the machine could read them in /proc and `kubectl config view` prints them.
//
// One record per session. A session is what the provider knows as one sign-in of one
// client for one kubeconfig user: the issuer, the client, the scopes and the user name.
// Clusters whose logins agree on all four share the record, so one login serves them all
// and one refresh renews them all.
//
// The store is an interface so that an OS keyring can become another one; FileStore
// keeps ~/.kube/cache/kestrel/sessions/<key>.json (directory 0700, files 0600, written
// and read without following links and checked as the person's own regular files), and
// beside it <key>.login.json (the login source) and <key>.signin (a sign-in under way).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/timefmt.h"

namespace tokencache {

using platform::kZeroTime;
using platform::Time;

// What identifies a session.
struct SessionID {
  std::string Issuer;
  std::string ClientID;
  std::string Scopes;  // as configured, comma-separated
  std::string User;    // the kubeconfig user entry's name
};

// The record's name: SHA-256 of the identifying fields, in hexadecimal. It appears in the
// exec entry's arguments, which is why it says nothing about the session by itself.
platform::Result<std::string> SessionKey(const SessionID& id);

// What a session holds: its secrets and what refreshing them needs.
struct Session {
  SessionID ID;
  std::string ClientSecret;
  std::string IDToken;
  std::string AccessToken;
  Time AccessTokenExpiry = kZeroTime;
  std::string RefreshToken;
  std::string IDPCACert;    // base64 of PEM, as the login configuration gives it; may be empty
  bool ComboToken = false;  // hand kubectl the combo of the ID and access tokens
};

// No record under that key: the person has not logged in with the cache, or logged out.
extern const platform::Error ErrNoSession;

// How the session's last login was asked for, kept beside its record so that `token`
// can run the same login again when the session cannot be renewed. Empty text: not
// given (the login's defaults).
struct LoginSource {
  std::string Cluster{};          // the login configuration's cluster
  std::string User{};             // the kubeconfig user, as given
  std::string LoginConfig{};      // a file path or an http(s) URL
  std::string LoginConfigCert{};  // a CA certificate file for a login-config URL
  std::string PreferredAuth{};
  std::string GrantType{};
  bool operator==(const LoginSource&) const = default;
};

// No login source beside the record (a session cached by an older version).
extern const platform::Error ErrNoLoginSource;

// A lock on one session's record, held while its tokens are refreshed.
class SessionLock {
 public:
  virtual ~SessionLock() = default;
};

class Store {
 public:
  virtual ~Store() = default;
  // The record, or ErrNoSession.
  virtual platform::Result<Session> Read(const std::string& key) const = 0;
  virtual platform::Result<> Write(const std::string& key, const Session& session) = 0;
  // Removing a record that is not there succeeds.
  virtual platform::Result<> Remove(const std::string& key) = 0;
  virtual platform::Result<std::vector<std::string>> Keys() const = 0;
  // Waits up to `wait` for the session's lock: runs that need a refresh at the same
  // moment take turns, and the later ones find the earlier one's tokens.
  virtual platform::Result<std::unique_ptr<SessionLock>> Lock(const std::string& key,
                                                              std::chrono::milliseconds wait) = 0;

  // The login source kept beside the record, or ErrNoLoginSource.
  virtual platform::Result<LoginSource> ReadLoginSource(const std::string& key) const = 0;
  virtual platform::Result<> WriteLoginSource(const std::string& key, const LoginSource& source) = 0;

  // When a sign-in that `token` started for the session began, while it has not
  // succeeded: a sign-in that failed or was abandoned leaves it behind, so that tools
  // retrying in a loop do not start one after another. Nothing when there is none.
  virtual platform::Result<std::optional<Time>> SignInStarted(const std::string& key) const = 0;
  virtual platform::Result<> MarkSignInStarted(const std::string& key, Time when) = 0;
  // Removing a mark that is not there succeeds.
  virtual platform::Result<> ClearSignInStarted(const std::string& key) = 0;
};

// The records in `dir`, one file each.
class FileStore : public Store {
 public:
  // In `dir`; every directory below `under` on the way there is made private as dir is,
  // and checked before anything is written (by default dir's parent and dir itself).
  explicit FileStore(std::string dir, std::string under = {});
  platform::Result<Session> Read(const std::string& key) const override;
  platform::Result<> Write(const std::string& key, const Session& session) override;
  platform::Result<> Remove(const std::string& key) override;
  platform::Result<std::vector<std::string>> Keys() const override;
  platform::Result<std::unique_ptr<SessionLock>> Lock(const std::string& key, std::chrono::milliseconds wait) override;
  platform::Result<LoginSource> ReadLoginSource(const std::string& key) const override;
  platform::Result<> WriteLoginSource(const std::string& key, const LoginSource& source) override;
  platform::Result<std::optional<Time>> SignInStarted(const std::string& key) const override;
  platform::Result<> MarkSignInStarted(const std::string& key, Time when) override;
  platform::Result<> ClearSignInStarted(const std::string& key) override;

  const std::string& dir() const { return dir_; }

 private:
  platform::Result<std::string> PathOf(const std::string& key, std::string_view suffix) const;
  // The private file beside the record, or ErrNotExist.
  platform::Result<std::string> ReadBeside(const std::string& key, std::string_view suffix) const;
  platform::Result<> WriteBeside(const std::string& key, std::string_view suffix, std::string_view text);
  platform::Result<> RemoveBeside(const std::string& key, std::string_view suffix);
  std::string dir_;
  std::string under_;
};

// The file store of the person's sessions, in ~/.kube/cache/kestrel/sessions.
platform::Result<std::unique_ptr<Store>> DefaultStore();

namespace detail {

platform::Result<Session> DecodeSession(std::string_view text);

platform::Result<std::string> EncodeLoginSource(const LoginSource& source);
platform::Result<LoginSource> DecodeLoginSource(std::string_view text);

// The record's JSON text and back; the reader is strict (unknown keys, wrong types and a
// wrong version fail).
platform::Result<std::string> EncodeSession(const Session& session);

}  // namespace detail

}  // namespace tokencache
