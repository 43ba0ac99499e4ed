// The document model: nodes, reading values out of them, and the JSON bridge.
#include "platform/yaml/yaml.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/yaml/internal/yaml_scalar.h"

namespace platform::yaml {

namespace {

Error CannotRead(const Node& n, std::string_view into) {
  std::string what = n.IsScalar() ? Sprintf("%s `%s`", TypeName(n.type()), n.text()) : std::string(TypeName(n.type()));
  return Error(Sprintf("yaml: %scannot unmarshal %s into %s", Where(n.line()), what, into));
}

}  // namespace

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kNull:
      return "!!null";
    case Type::kBool:
      return "!!bool";
    case Type::kInt:
      return "!!int";
    case Type::kFloat:
      return "!!float";
    case Type::kStr:
      return "!!str";
    case Type::kSeq:
      return "!!seq";
    case Type::kMap:
      return "!!map";
  }
  // The switch covers the whole enum; this return serves only a value outside it.
  return "!!str";
}

std::string Where(int line) { return line > 0 ? Sprintf("line %d: ", line) : std::string(); }

// ---------------------------------------------------------------------------------
// Node.

Node::Node() = default;
// Kind and type are stored as given, so the factories must pass a matching pair: value reads go by
// type_, container access by kind_.
Node::Node(Kind kind, Type type) : kind_(kind), type_(type) {}

Node Node::Null() { return Node(); }

Node Node::Text(std::string text) {
  // The type is set directly instead of being resolved, which is why "10" stays text here.
  Node n(Kind::kScalar, Type::kStr);
  n.text_ = std::move(text);
  return n;
}

// A node has no numeric member: the number lives as its digits, and AsInt parses them again on
// each call.
Node Node::Int(std::int64_t value) {
  Node n(Kind::kScalar, Type::kInt);
  n.style_ = Style::kPlain;
  n.text_ = std::to_string(value);
  return n;
}

Node Node::Bool(bool value) {
  Node n(Kind::kScalar, Type::kBool);
  n.style_ = Style::kPlain;
  n.text_ = value ? "true" : "false";
  return n;
}

Node Node::Float(double value) {
  Node n(Kind::kScalar, Type::kFloat);
  n.style_ = Style::kPlain;
  // The YAML form keeps a "." in the text, so 1.0 does not read back as the integer 1.
  n.text_ = FormatFloat(value, true);
  return n;
}

Node Node::Scalar(std::string text, Style style, std::string tag) {
  // The non-specific tag "!" only says "do not resolve": the scalar is text.
  if (tag == "!") {
    tag.clear();
    // Left plain, `! 10` would resolve to an integer; with kAny it stays the text "10".
    if (style == Style::kPlain) style = Style::kAny;
  }
  // The type has to be worked out before text and tag are moved from below.
  Type type = ResolveScalar(text, style, tag);
  Node n(type == Type::kNull ? Kind::kNull : Kind::kScalar, type);
  n.style_ = style;
  // A null drops its spelling, so two nulls written differently compare equal if their tags match.
  if (type != Type::kNull) n.text_ = std::move(text);
  n.tag_ = std::move(tag);
  return n;
}

Node Node::Sequence() { return Sequence(std::vector<Node>()); }

Node Node::Sequence(std::vector<Node> items) {
  Node n(Kind::kSequence, Type::kSeq);
  n.items_ = std::move(items);
  return n;
}

Node Node::Mapping() { return Mapping(std::vector<Entry>()); }

Node Node::Mapping(std::vector<Entry> entries) {
  Node n(Kind::kMapping, Type::kMap);
  // Duplicate keys are not checked: Find would return the first of them, while the JSON bridge
  // keeps the last value.
  n.entries_ = std::move(entries);
  return n;
}

Result<std::string> Node::AsText() const {
  switch (type_) {
    case Type::kNull:
      return std::string();
    case Type::kStr:
      return text_;
    case Type::kBool:
      // The written word is normalised, so a plain `yes` comes back as "true".
      return std::string(IsTrueWord(text_) ? "true" : "false");
    case Type::kInt: {
      // ParseInteger leaves underscores to its caller. `1_000` gives "1000", and the octal `0777`
      // gives "511".
      IntValue v = ParseInteger(WithoutUnderscores(text_));
      // The type can come from an explicit tag that does not fit the text, as in `!!int abc`, so
      // parsing may still fail.
      if (!v.ok) return CannotRead(*this, "string");
      // Numbers above the int64 range are held in u, the others in i.
      return v.is_unsigned ? std::to_string(v.u) : std::to_string(v.i);
    }
    case Type::kFloat: {
      std::optional<double> d = FloatValue(*this);
      if (!d) return CannotRead(*this, "string");
      return FormatFloat(*d, false);
    }
    case Type::kSeq:
    case Type::kMap:
      break;
  }
  return CannotRead(*this, "string");
}

Result<std::int64_t> Node::AsInt() const {
  if (type_ == Type::kInt) {
    IntValue v = ParseInteger(WithoutUnderscores(text_));
    // An integer past 9223372036854775807 is refused here, although AsText can still return its
    // digits.
    if (v.ok && !v.is_unsigned) return v.i;
  }
  return CannotRead(*this, "int64");
}

Result<bool> Node::AsBool() const {
  if (type_ == Type::kBool) return IsTrueWord(text_);
  return CannotRead(*this, "bool");
}

Result<double> Node::AsFloat() const {
  // No type check is needed here, since FloatValue returns nothing for a node it cannot read as a
  // number.
  if (std::optional<double> d = FloatValue(*this)) return *d;
  return CannotRead(*this, "float64");
}

const Node* Node::Find(std::string_view key) const {
  // A linear scan, as the vector keeps the mapping's order and has no index. The returned pointer
  // reaches into it, so adding or removing entries can leave that pointer dangling.
  for (const Entry& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// as_const selects the const overload; without it this function would call itself forever. Casting
// const away is fine because *this is not const.
Node* Node::Find(std::string_view key) { return const_cast<Node*>(std::as_const(*this).Find(key)); }

const Node* Node::FindFold(std::string_view key) const {
  // The exact pass runs over all entries first, so with keys `Name` and `name`, looking up "name"
  // finds the second.
  if (const Node* exact = Find(key)) return exact;
  for (const Entry& e : entries_) {
    if (EqualFold(e.key, key)) return &e.value;
  }
  return nullptr;
}

Node* Node::FindFold(std::string_view key) { return const_cast<Node*>(std::as_const(*this).FindFold(key)); }

Node& Node::Set(std::string_view key, Node value) {
  // This call turns a null node into a mapping and panics on other kinds, so it must come before
  // the search.
  std::vector<Entry>& list = entries();
  for (Entry& e : list) {
    if (e.key == key) {
      e.value = std::move(value);
      return e.value;
    }
  }
  list.push_back(Entry{std::string(key), std::move(value)});
  // The reference holds only until the list next grows or loses an entry.
  return list.back().value;
}

bool Node::Remove(std::string_view key) {
  // Uses entries_ rather than entries(), so a null node stays null and a scalar gives false
  // instead of a panic.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

Node& Node::Append(Node item) {
  std::vector<Node>& list = items();
  list.push_back(std::move(item));
  return list.back();
}

const std::vector<Node>& Node::items() const { return items_; }

std::vector<Node>& Node::items() {
  // The whole node is replaced, so the tag, style and line of the former null are lost too.
  if (kind_ == Kind::kNull) *this = Sequence();
  if (kind_ != Kind::kSequence) Panic(Sprintf("yaml: sequence access on a %s node", TypeName(type_)));
  return items_;
}

const std::vector<Entry>& Node::entries() const { return entries_; }

std::vector<Entry>& Node::entries() {
  // As with items(), the null's tag, style and line go away with it.
  if (kind_ == Kind::kNull) *this = Mapping();
  if (kind_ != Kind::kMapping) Panic(Sprintf("yaml: mapping access on a %s node", TypeName(type_)));
  return entries_;
}

size_t Node::size() const {
  // The writer relies on scalars and null counting as 0: size() > 0 is its test for a collection
  // that needs a block.
  if (kind_ == Kind::kSequence) return items_.size();
  if (kind_ == Kind::kMapping) return entries_.size();
  return 0;
}

bool operator==(const Node& a, const Node& b) {
  // Texts are compared as written, not by value, so `0x10` and `16` differ though both are 16.
  // Items and entries compare recursively.
  return a.kind_ == b.kind_ && a.type_ == b.type_ && a.text_ == b.text_ && a.tag_ == b.tag_ && a.items_ == b.items_ &&
         a.entries_ == b.entries_;
}

// ---------------------------------------------------------------------------------
// JSON bridge.

namespace {

// One template serves both JSON types; ordered_json keeps the mapping's key order, while json
// sorts its keys. Each break in the switch leads to the shared error at the end.
template <typename Json>
Result<Json> ToJSONValue(const Node& n) {
  switch (n.type()) {
    case Type::kNull:
      return Json(nullptr);
    case Type::kBool:
      return Json(IsTrueWord(n.text()));
    case Type::kInt: {
      IntValue v = ParseInteger(WithoutUnderscores(n.text()));
      if (!v.ok) break;
      return v.is_unsigned ? Json(v.u) : Json(v.i);
    }
    case Type::kFloat: {
      std::optional<double> d = FloatValue(n);
      // The library would write an infinity or NaN as null, silently changing the value, so it is
      // refused here.
      if (!d || !std::isfinite(*d)) break;
      return Json(*d);
    }
    case Type::kStr:
      return Json(n.text());
    case Type::kSeq: {
      Json arr = Json::array();
      for (const Node& item : n.items()) {
        Result<Json> v = ToJSONValue<Json>(item);
        // The first failure ends the whole conversion, and its message carries the line of the
        // inner node, not of this sequence.
        if (!v) return v.error();
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case Type::kMap: {
      // Starting from an explicit object makes an empty mapping {} rather than null.
      Json obj = Json::object();
      for (const Entry& e : n.entries()) {
        Result<Json> v = ToJSONValue<Json>(e.value);
        if (!v) return v.error();
        obj[e.key] = std::move(*v);
      }
      return obj;
    }
  }
  return Error(Sprintf("yaml: %scannot represent %s `%s` in JSON", Where(n.line()), TypeName(n.type()), n.text()));
}

template <typename Json>
Node FromJSONValue(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Node();
    case nlohmann::json::value_t::boolean:
      return Node::Bool(v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Node::Int(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.template get<std::uint64_t>();
      // The library's parser stores non-negative integers as unsigned, so an ordinary 5 arrives
      // here and becomes an Int node.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Node::Int(static_cast<std::int64_t>(u));
      }
      // 9223372036854775808 does not fit Node::Int, so its digits go in as a plain scalar and are
      // resolved like document text.
      return Node::Scalar(std::to_string(u));
    }
    case nlohmann::json::value_t::number_float:
      return Node::Float(v.template get<double>());
    case nlohmann::json::value_t::string:
      return Node::Text(v.template get<std::string>());
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      // Raw bytes have no JSON or YAML text form, so they become base64 text; converting back
      // gives a string, not binary.
      return Node::Text(base64::StdEncode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
    }
    case nlohmann::json::value_t::array: {
      Node seq = Node::Sequence();
      seq.items().reserve(v.size());
      for (const auto& item : v) seq.items().push_back(FromJSONValue(item));
      return seq;
    }
    case nlohmann::json::value_t::object: {
      Node map = Node::Mapping();
      map.entries().reserve(v.size());
      // Keys of a JSON object are already distinct, so entries are appended directly; Set would
      // search the whole list for each one.
      for (auto it = v.begin(); it != v.end(); ++it)
        map.entries().push_back(Entry{it.key(), FromJSONValue(it.value())});
      return map;
    }
  }
  return Node();
}

}  // namespace

Result<nlohmann::ordered_json> ToOrderedJSON(const Node& node) { return ToJSONValue<nlohmann::ordered_json>(node); }
Result<nlohmann::json> ToJSON(const Node& node) { return ToJSONValue<nlohmann::json>(node); }
Node FromJSON(const nlohmann::ordered_json& value) { return FromJSONValue(value); }
Node FromJSON(const nlohmann::json& value) { return FromJSONValue(value); }

}  // namespace platform::yaml
