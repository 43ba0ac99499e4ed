// The serialized form of the ClientConfig records, shared by both versions.
//
// Each record lists its fields once (key, member, whether an empty value is left
// out) in a Schema specialization; one reader and one writer walk those lists, so
// the lenient reading rules and the canonical writing rules live in one place. The
// tables of the metadata records are below; each version's are in its
// <version>_codec.h, and a whole document of any of them is read with
// DecodeDocument<R> and written with EncodeDocument.
//
// Reading works on the parsed YAML document, keys in document order: a key picks
// the field with exactly that key, else the first whose key matches it without regard
// to ASCII case; unknown keys are ignored; null or a missing key leaves a field empty;
// numbers and booleans become text where text is expected; byte strings are base64.
// Writing produces the JSON form with every mapping's keys in ascending order, which
// the YAML emitter then writes as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clientconfig/meta.h"
#include "platform/base/error.h"
#include "platform/yaml/yaml.h"

namespace clientconfig::codec {

using In = platform::yaml::Node;
using Out = nlohmann::json;

enum FieldFlags : unsigned {
  kAlways = 0,
  kOmitEmpty = 1u << 0,  // left out when empty text, false, 0, absent, or an empty list/map
  kBase64 = 1u << 1,     // a byte string, written as base64 text
};

template <typename R, typename V>
struct Field {
  std::string_view key;
  V R::*member;
  unsigned flags = kAlways;
};

template <typename R, typename V>
constexpr Field<R, V> F(std::string_view key, V R::*member, unsigned flags = kAlways) {
  return Field<R, V>{key, member, flags};
}

// Specialized for each record: `static inline const auto fields = std::make_tuple(F(...), ...);`
template <typename R>
struct Schema;

// The table of `Type`, its fields given as F(key, &T::Member[, flags]) with T standing for `Type`.
#define CLIENTCONFIG_SCHEMA(Type, ...)                              \
  template <>                                                       \
  struct Schema<Type> {                                             \
    using T = Type;                                                 \
    static inline const auto fields = std::make_tuple(__VA_ARGS__); \
  }

template <typename R>
concept Record = requires {
  Schema<R>::fields;
};

// Where in the document a value sits, for error messages; built on the stack as the
// reader descends and only turned into text when something fails.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

std::string PathText(const Path* path);
// A missing value: null, ~, or nothing at all.
inline bool IsNull(const In& node) { return node.type() == platform::yaml::Type::kNull; }
platform::Error WrongShape(const In& node, std::string_view want, const Path* path);
platform::Error BadValue(const Path* path, const platform::Error& cause);

// The text a scalar stands for where text is expected.
platform::Result<std::string> ScalarText(const In& node, const Path* path);

// RFC 3339 date-time with a time zone; fractional seconds are accepted.
platform::Result<meta::Time> ParseTime(std::string_view text);
// UTC, whole seconds: 2006-01-02T15:04:05Z.
std::string FormatTime(meta::Time t);

// ---- reading ----

platform::Result<> Decode(const In& node, std::string& out, unsigned flags, const Path* path);
platform::Result<> Decode(const In& node, bool& out, unsigned flags, const Path* path);
platform::Result<> Decode(const In& node, std::int64_t& out, unsigned flags, const Path* path);
platform::Result<> Decode(const In& node, meta::Time& out, unsigned flags, const Path* path);
platform::Result<> Decode(const In& node, nlohmann::json& out, unsigned flags, const Path* path);
platform::Result<> Decode(const In& node, std::optional<std::string>& out, unsigned flags, const Path* path);
platform::Result<> Decode(const In& node, meta::StringMap& out, unsigned flags, const Path* path);
template <typename T>
platform::Result<> Decode(const In& node, std::optional<T>& out, unsigned flags, const Path* path);
template <typename T>
platform::Result<> Decode(const In& node, std::vector<T>& out, unsigned flags, const Path* path);
template <Record R>
platform::Result<> Decode(const In& node, R& out, unsigned flags, const Path* path);

template <typename T>
platform::Result<> Decode(const In& node, std::optional<T>& out, unsigned flags, const Path* path) {
  if (IsNull(node)) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = Decode(node, value, flags, path); !r) return r;
  out = std::move(value);
  return {};
}

template <typename T>
platform::Result<> Decode(const In& node, std::vector<T>& out, unsigned flags, const Path* path) {
  if (!node.IsSequence()) return WrongShape(node, "a list", path);
  out.clear();
  out.reserve(node.size());
  std::size_t i = 0;
  for (const In& item : node.items()) {
    Path here{path, {}, i++, true};
    T value{};
    if (auto r = Decode(item, value, flags, &here); !r) return r;
    out.push_back(std::move(value));
  }
  return {};
}

namespace detail {

template <typename Tuple, typename Fn, std::size_t... I>
platform::Result<> VisitAt(const Tuple& fields, std::size_t at, Fn&& fn, std::index_sequence<I...>) {
  platform::Result<> result;
  (void)((I == at ? (result = fn(std::get<I>(fields)), true) : false) || ...);
  return result;
}

template <typename Tuple>
std::vector<std::string_view> Keys(const Tuple& fields) {
  return std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; }, fields);
}

// The field a document key selects: the exact key, else the first ASCII-case-insensitive match.
std::optional<std::size_t> Select(const std::vector<std::string_view>& keys, std::string_view key);

}  // namespace detail

template <Record R>
platform::Result<> Decode(const In& node, R& out, unsigned, const Path* path) {
  if (IsNull(node)) return {};
  if (!node.IsMapping()) return WrongShape(node, "a mapping", path);
  const auto& fields = Schema<R>::fields;
  static const std::vector<std::string_view> keys = detail::Keys(fields);
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  for (const platform::yaml::Entry& entry : node.entries()) {
    std::optional<std::size_t> at = detail::Select(keys, entry.key);
    if (!at) continue;
    Path here{path, keys[*at]};
    auto r = detail::VisitAt(
        fields, *at,
        [&](const auto& f) -> platform::Result<> { return Decode(entry.value, out.*(f.member), f.flags, &here); },
        std::make_index_sequence<n>{});
    if (!r) return r;
  }
  return {};
}

// Reads a whole record from a parsed document.
template <Record R>
platform::Result<R> DecodeDocument(const In& node) {
  R out{};
  if (auto r = Decode(node, out, kAlways, nullptr); !r) return r.error();
  return out;
}

// ---- writing ----

Out Encode(const std::string& v, unsigned flags);
Out Encode(bool v, unsigned flags);
Out Encode(std::int64_t v, unsigned flags);
Out Encode(const meta::Time& v, unsigned flags);
Out Encode(const nlohmann::json& v, unsigned flags);
Out Encode(const std::optional<std::string>& v, unsigned flags);
Out Encode(const meta::StringMap& v, unsigned flags);
template <typename T>
Out Encode(const std::optional<T>& v, unsigned flags);
template <typename T>
Out Encode(const std::vector<T>& v, unsigned flags);
template <Record R>
Out Encode(const R& v, unsigned flags);

template <typename T>
Out Encode(const std::optional<T>& v, unsigned flags) {
  if (!v) return Out(nullptr);
  return Encode(*v, flags);
}

template <typename T>
Out Encode(const std::vector<T>& v, unsigned flags) {
  Out list = Out::array();
  for (const T& item : v) list.push_back(Encode(item, flags));
  return list;
}

template <typename V>
bool IsEmpty(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<V, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return v == 0;
  } else if constexpr (std::is_same_v<V, std::optional<nlohmann::json>>) {
    return !v;
  } else if constexpr (requires {
                         v.has_value();
                         v->empty();
                       }) {
    return !v || v->empty();  // absent or empty list, map or byte string
  } else if constexpr (requires { v.has_value(); }) {
    return !v;
  } else {
    return false;  // a record held by value is always written
  }
}

template <Record R>
Out Encode(const R& v, unsigned) {
  Out object = Out::object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = v.*(field.member);
          if ((field.flags & kOmitEmpty) && IsEmpty(value)) return;
          object[std::string(field.key)] = Encode(value, field.flags);
        };
        (one(f), ...);
      },
      Schema<R>::fields);
  return object;
}

// Writes a whole record in its JSON form.
template <Record R>
Out EncodeDocument(const R& v) {
  return Encode(v, kAlways);
}

// ---- the metadata records every version shares ----

CLIENTCONFIG_SCHEMA(meta::TypeMeta, F("kind", &T::Kind, kOmitEmpty), F("apiVersion", &T::APIVersion, kOmitEmpty));
CLIENTCONFIG_SCHEMA(meta::OwnerReference, F("apiVersion", &T::APIVersion), F("kind", &T::Kind), F("name", &T::Name),
                    F("uid", &T::UID), F("controller", &T::Controller, kOmitEmpty),
                    F("blockOwnerDeletion", &T::BlockOwnerDeletion, kOmitEmpty));
CLIENTCONFIG_SCHEMA(meta::ManagedFieldsEntry, F("manager", &T::Manager, kOmitEmpty),
                    F("operation", &T::Operation, kOmitEmpty), F("apiVersion", &T::APIVersion, kOmitEmpty),
                    F("time", &T::Time, kOmitEmpty), F("fieldsType", &T::FieldsType, kOmitEmpty),
                    F("fieldsV1", &T::FieldsV1, kOmitEmpty), F("subresource", &T::Subresource, kOmitEmpty));
CLIENTCONFIG_SCHEMA(meta::ObjectMeta, F("name", &T::Name, kOmitEmpty), F("generateName", &T::GenerateName, kOmitEmpty),
                    F("namespace", &T::Namespace, kOmitEmpty), F("selfLink", &T::SelfLink, kOmitEmpty),
                    F("uid", &T::UID, kOmitEmpty), F("resourceVersion", &T::ResourceVersion, kOmitEmpty),
                    F("generation", &T::Generation, kOmitEmpty),
                    // The creation time is a value, not a reference: it is always written, null when unset.
                    F("creationTimestamp", &T::CreationTimestamp),
                    F("deletionTimestamp", &T::DeletionTimestamp, kOmitEmpty),
                    F("deletionGracePeriodSeconds", &T::DeletionGracePeriodSeconds, kOmitEmpty),
                    F("labels", &T::Labels, kOmitEmpty), F("annotations", &T::Annotations, kOmitEmpty),
                    F("ownerReferences", &T::OwnerReferences, kOmitEmpty), F("finalizers", &T::Finalizers, kOmitEmpty),
                    F("managedFields", &T::ManagedFields, kOmitEmpty));
CLIENTCONFIG_SCHEMA(meta::ListMeta, F("selfLink", &T::SelfLink, kOmitEmpty),
                    F("resourceVersion", &T::ResourceVersion, kOmitEmpty), F("continue", &T::Continue, kOmitEmpty),
                    F("remainingItemCount", &T::RemainingItemCount, kOmitEmpty));

// ---- the documents, alike in every version ----

// The table of a version's ClientConfig:
// `template <> struct Schema<V::ClientConfig> : ConfigSchema<V::ClientConfig> {};`.
template <typename C>
struct ConfigSchema {
  static inline const auto fields =
      std::make_tuple(F("kind", &C::Kind, kOmitEmpty), F("apiVersion", &C::APIVersion, kOmitEmpty),
                      F("metadata", &C::ObjectMeta), F("spec", &C::Spec), F("status", &C::Status));
};

template <typename Item>
struct Schema<meta::List<Item>> {
  using T = meta::List<Item>;
  static inline const auto fields =
      std::make_tuple(F("kind", &T::Kind, kOmitEmpty), F("apiVersion", &T::APIVersion, kOmitEmpty),
                      F("metadata", &T::ListMeta), F("items", &T::Items));
};

}  // namespace clientconfig::codec
