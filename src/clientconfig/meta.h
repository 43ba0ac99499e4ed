// The standard Kubernetes type, object and list metadata that every ClientConfig
// document carries. Plain value types: copying one is a deep copy, and absent
// (std::nullopt) stays distinct from empty through a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/timefmt.h"

namespace clientconfig {

// The login-config API group; every apiVersion text of these records starts with it.
inline constexpr char ClientConfigGroup[] = "authentication.kestrel.dev";

namespace meta {

// Documents hold their times with second precision, in UTC.
using platform::Time;

using StringMap = std::map<std::string, std::string>;

struct TypeMeta {
  std::string Kind;
  std::string APIVersion;

  bool operator==(const TypeMeta&) const = default;
};

struct OwnerReference {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  std::string UID;
  std::optional<bool> Controller;
  std::optional<bool> BlockOwnerDeletion;

  bool operator==(const OwnerReference&) const = default;
};

struct ManagedFieldsEntry {
  std::string Manager;
  std::string Operation;
  std::string APIVersion;
  std::optional<meta::Time> Time;
  std::string FieldsType;
  // The field set is an opaque JSON object to us; it is kept as read.
  std::optional<nlohmann::json> FieldsV1;
  std::string Subresource;

  bool operator==(const ManagedFieldsEntry&) const = default;
};

struct ObjectMeta {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string SelfLink;
  std::string UID;
  std::string ResourceVersion;
  std::int64_t Generation = 0;
  std::optional<Time> CreationTimestamp;  // nullopt: the zero time, written as null
  std::optional<Time> DeletionTimestamp;
  std::optional<std::int64_t> DeletionGracePeriodSeconds;
  std::optional<StringMap> Labels;
  std::optional<StringMap> Annotations;
  std::optional<std::vector<OwnerReference>> OwnerReferences;
  std::optional<std::vector<std::string>> Finalizers;
  std::optional<std::vector<ManagedFieldsEntry>> ManagedFields;

  bool operator==(const ObjectMeta&) const = default;
};

struct ListMeta {
  std::string SelfLink;
  std::string ResourceVersion;
  std::string Continue;
  std::optional<std::int64_t> RemainingItemCount;

  bool operator==(const ListMeta&) const = default;
};

// A list resource of `Item` records.
template <typename Item>
struct List : TypeMeta {
  meta::ListMeta ListMeta;
  std::optional<std::vector<Item>> Items;

  bool operator==(const List&) const = default;
};

// The apiVersion text of a version of a group: "group/version", or the version
// alone for the empty group.
std::string APIVersionOf(std::string_view group, std::string_view version);

}  // namespace meta
}  // namespace clientconfig
