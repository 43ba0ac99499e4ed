// Error values: a message, an optional wrapped cause and an identity.
//
// Messages are part of the program's interface, so an error carries its full text
// ("context: cause") and callers recognise failures by identity, never by text:
//   - Error("x") makes a new identity, like a sentinel value;
//   - Errorf("ctx: %w", err) keeps err reachable for Is; "%v" keeps only its text;
//   - a condition (such as ErrNotExist) lets a platform error answer Is for a
//     broader kind of failure it belongs to.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
 public:
  // A new error with an identity of its own.
  explicit Error(std::string message);

  // A new error that also counts as `condition` for Is.
  static Error WithCondition(std::string message, const Error& condition);

  // A new error whose text is `message` and whose cause is `cause` (what %w does).
  static Error Wrap(std::string message, const Error& cause);

  const std::string& Message() const { return rep_->message; }

  // The wrapped cause, if this error was made with %w.
  std::optional<Error> Unwrap() const;

  // True if `target` is this error, one of its causes, or a condition of either.
  friend bool Is(const Error& err, const Error& target);

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const Rep> condition;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

bool Is(const Error& err, const Error& target);
bool Is(const std::optional<Error>& err, const Error& target);

// A result or the error that prevented it. Result<> is the result of an operation
// that has no value. An Error converts to a failed Result of any type, so a function
// can `return Errorf(...)`.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error err) : std::expected<T, Error>(std::unexpect, std::move(err)) {}    // NOLINT
  Result(std::unexpected<Error> err) : std::expected<T, Error>(std::move(err)) {}  // NOLINT
};

// Conditions shared by the platform layers.
extern const Error ErrNotExist;  // "file does not exist"
extern const Error ErrEOF;       // "EOF": the end of a stream, not a failure in itself

// The error for an errno value, with Go's texts for the common ones
// ("no such file or directory") and ErrNotExist as condition for ENOENT.
Error ErrnoError(int errnum);

// A failed file-system operation: "<op> <path>: <cause>", wrapping cause.
Error PathError(std::string_view op, std::string_view path, const Error& cause);

// Stops the process at once: a defect of the program's own build or of a caller.
[[noreturn]] void Panic(std::string_view message);

}  // namespace platform
