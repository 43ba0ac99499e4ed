/*
 * Builds errors as immutable, shared nodes, so copying an Error keeps its identity and costs one
 * reference count. Wrapping links a new node to its cause, and Is walks that chain comparing node
 * addresses. The errno and path helpers are built on these links, which lets callers recognise a
 * failure through added context.
 */
#include "platform/base/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

Error::Error(std::string message) : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, nullptr})) {}

// Only the condition link is set, so Is matches the condition while Unwrap still returns nothing.
Error Error::WithCondition(std::string message, const Error& condition) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, condition.rep_}));
}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_, nullptr}));
}

// The result shares the cause's node rather than copying it, so Is still recognises it.
std::optional<Error> Error::Unwrap() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

// Each node's condition is compared directly; a condition's own causes and conditions are not
// followed.
bool Is(const Error& err, const Error& target) {
  for (const Error::Rep* p = err.rep_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.rep_.get() || p->condition == target.rep_) return true;
  }
  return false;
}

bool Is(const std::optional<Error>& err, const Error& target) { return err && Is(*err, target); }

// Identity belongs to these objects: another Error made with the same text does not match them.
const Error ErrNotExist("file does not exist");
const Error ErrEOF("EOF");

namespace {

// Go's texts for the errno values users meet; strerror's wording differs by libc.
const char* GoErrnoText(int errnum) {
  switch (errnum) {
    case ENOENT:
      return "no such file or directory";
    case EACCES:
      return "permission denied";
    case EEXIST:
      return "file exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "connection timed out";
    case EPERM:
      return "operation not permitted";
    default:
      return nullptr;
  }
}

}  // namespace

Error ErrnoError(int errnum) {
  const char* text = GoErrnoText(errnum);
  // The text is copied at once, since a later strerror call may overwrite its buffer.
  std::string message = text != nullptr ? text : std::strerror(errnum);
  if (errnum == ENOENT) return Error::WithCondition(std::move(message), ErrNotExist);
  return Error(std::move(message));
}

// For "open", "/x" and ENOENT the text is "open /x: no such file or directory". Is finds
// ErrNotExist one step down, on the cause.
Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(cause.Message());
  return Error::Wrap(std::move(message), cause);
}

void Panic(std::string_view message) {
  std::string line = "panic: ";
  line.append(message).append("\n");
  // One write: the process is about to stop and nothing else may be flushed.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

}  // namespace platform
