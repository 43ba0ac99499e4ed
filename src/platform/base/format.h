// Message formatting with the verbs our message templates use, so a template keeps
// its placeholders as written:
//   %s text, %d integer, %v a value in its plain form (an error prints its message,
//   an absent value "<nil>"), %q a double-quoted, backslash-escaped text, %w an error
//   printed like %v and kept as the cause of the new error, %T a type name, %% a
//   percent sign. Width and "-" (left-justify) work for every verb.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>

#include "platform/base/error.h"

namespace platform {

// A type name for %T.
struct TypeName {
  std::string name;
};

// The readable name of a C++ type (demangled).
std::string DemangledName(const std::type_info& type);
template <typename T>
TypeName TypeOf(const T& value) {
  return TypeName{DemangledName(typeid(value))};
}

// One argument of Sprintf/Errorf; lives only for the call.
class FmtArg {
 public:
  FmtArg(std::nullptr_t) : v_(std::monostate{}) {}                             // NOLINT
  FmtArg(const char* s) : v_(s ? std::string_view(s) : std::string_view()) {}  // NOLINT
  FmtArg(std::string_view s) : v_(s) {}                                        // NOLINT
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}                    // NOLINT
  FmtArg(bool b) : v_(b) {}                                                    // NOLINT
  FmtArg(char c) : v_(static_cast<std::int64_t>(c)) {}                         // NOLINT
  template <std::signed_integral I>
  FmtArg(I i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool>) FmtArg(I i) : v_(static_cast<std::uint64_t>(i)) {}            // NOLINT
  FmtArg(double d) : v_(d) {}                                                                    // NOLINT
  FmtArg(const Error& e) : v_(&e) {}                                                             // NOLINT
  FmtArg(const std::optional<Error>& e) : v_(e ? FmtValue(&*e) : FmtValue(std::monostate{})) {}  // NOLINT
  FmtArg(const TypeName& t) : v_(&t) {}                                                          // NOLINT

  using FmtValue = std::variant<std::monostate, std::string_view, bool, std::int64_t, std::uint64_t, double,
                                const Error*, const TypeName*>;
  const FmtValue& value() const { return v_; }

 private:
  FmtValue v_;
};

struct Formatted {
  std::string text;
  std::optional<Error> wrapped;  // the argument of the first %w
};

Formatted FormatArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A))).text;
}

// A new error with the formatted text; with %w it wraps that argument.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  Formatted f = FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
  if (f.wrapped) return Error::Wrap(std::move(f.text), *f.wrapped);
  return Error(std::move(f.text));
}

// A double-quoted text with backslash escapes for quotes, backslashes, control
// characters, non-printable characters and invalid UTF-8 bytes.
std::string Quote(std::string_view s);

}  // namespace platform
