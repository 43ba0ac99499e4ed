// A small YAML document model: what configuration readers and the kubeconfig writer
// need to read leniently, edit entries in place and write canonical block YAML.
//
// Reading follows the YAML 1.1 rules Kubernetes tools apply, because kubectl reads the
// same files we write: plain `yes`/`on` are booleans, `0777` is octal, `1_000` is an
// integer. Quoted scalars, block scalars and scalars tagged !!str are always text.
//
// Writing is canonical rather than faithful to the source layout: block style, mapping
// values indented by two, sequences in mappings not indented, empty collections as []
// and {}, null as null, no line folding, UTF-8 as is, keys in the node's order. Text is
// written plain only when it reads back as the same text under both YAML 1.1 and 1.2,
// so files we write mean the same thing to every reader; otherwise it is double-quoted
// (empty text as ""), or written as a literal block when it spans lines and needs no
// indentation or chomping hints. Numbers, booleans and explicit tags that came from a
// document are written back as they were. Comments, anchors and the source's quoting
// are not kept.
//
// Nodes are plain values: copying a node copies the whole tree.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::yaml {

enum class Kind { kNull, kScalar, kSequence, kMapping };

// How a scalar was written in its document. kAny: built in code, no preference.
enum class Style { kAny, kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// What a node resolves to (the YAML core types).
enum class Type { kNull, kBool, kInt, kFloat, kStr, kSeq, kMap };

// "!!null", "!!bool", "!!int", "!!float", "!!str", "!!seq", "!!map".
std::string_view TypeName(Type type);

class Node;
struct Entry;

class Node {
 public:
  // Null.
  Node();

  static Node Null();
  // Text: always reads back as text, whatever it looks like.
  static Node Text(std::string text);
  static Node Int(std::int64_t value);
  static Node Bool(bool value);
  static Node Float(double value);
  // A scalar as a document would hold it: a plain scalar is resolved (so `Scalar("10")`
  // is an integer), any other style is text. `tag` is the full tag
  // ("tag:yaml.org,2002:int", "!custom") or empty.
  static Node Scalar(std::string text, Style style = Style::kPlain, std::string tag = {});
  // No default arguments and no constructor defined here: clang instantiates the
  // constexpr destructor of std::vector<Entry> where they appear, and Entry is not
  // complete until after this class.
  static Node Sequence();
  static Node Sequence(std::vector<Node> items);
  // Keys are expected to be distinct, as Set keeps them.
  static Node Mapping();
  static Node Mapping(std::vector<Entry> entries);

  Kind kind() const { return kind_; }
  Type type() const { return type_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsScalar() const { return kind_ == Kind::kScalar; }
  bool IsSequence() const { return kind_ == Kind::kSequence; }
  bool IsMapping() const { return kind_ == Kind::kMapping; }

  // Scalar text as written (without quotes); empty for other kinds.
  const std::string& text() const { return text_; }
  Style style() const { return style_; }
  // The explicit tag as resolved by the parser (full form), or empty.
  const std::string& tag() const { return tag_; }
  // 1-based line in the parsed document; 0 for nodes built in code.
  int line() const { return line_; }

  // The value as text the way a lenient reader wants it: text as is, an integer as its
  // decimal digits, a boolean as "true"/"false", a float in its shortest form, null as
  // "". Fails for sequences and mappings.
  Result<std::string> AsText() const;
  // Fails unless the node is an integer that fits.
  Result<std::int64_t> AsInt() const;
  // Fails unless the node is a boolean.
  Result<bool> AsBool() const;
  // Integers and floats.
  Result<double> AsFloat() const;

  // Mapping lookup by exact key; nullptr when absent or not a mapping.
  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  // Exact key first, else the first key equal without regard to ASCII letter case.
  const Node* FindFold(std::string_view key) const;
  Node* FindFold(std::string_view key);

  // Replaces the value of `key` where it stands, or appends the pair. A null node
  // becomes an empty mapping first; any other kind is a caller defect (panic).
  Node& Set(std::string_view key, Node value);
  // Removes `key`; false when it was not there (or this is not a mapping).
  bool Remove(std::string_view key);

  // Appends to a sequence; a null node becomes an empty sequence first.
  Node& Append(Node item);

  // Items of a sequence / entries of a mapping. The const forms are empty for other
  // kinds; the mutable forms turn a null node into that kind and panic on others.
  const std::vector<Node>& items() const;
  std::vector<Node>& items();
  const std::vector<Entry>& entries() const;
  std::vector<Entry>& entries();
  // Number of items or entries; 0 for scalars and null.
  size_t size() const;

  // Same tree: kinds, types, texts, tags, keys and order. Style and position are
  // presentation and do not count.
  friend bool operator==(const Node& a, const Node& b);

 private:
  Node(Kind kind, Type type);
  friend class Builder;

  Kind kind_ = Kind::kNull;
  Type type_ = Type::kNull;
  Style style_ = Style::kAny;
  int line_ = 0;
  std::string text_;
  std::string tag_;
  std::vector<Node> items_;
  std::vector<Entry> entries_;
};

struct Entry {
  std::string key;
  Node value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// What a plain scalar with this text resolves to under the YAML 1.1 rules Kubernetes
// tools use (never kSeq or kMap).
Type ResolvePlain(std::string_view text);

// The first document of `text`; later documents are not parsed (bytes that are not
// UTF-8 still fail the text when they lie within the reader's few kilobytes of
// look-ahead). Empty or comment-only text gives a null node. Errors read "yaml: line N: <problem>".
//
// Aliases are expanded (a document that would grow far beyond its own size fails with
// "yaml: document contains excessive aliasing"), `<<` merge keys are applied (keys of
// the mapping itself win, then earlier merged mappings), a repeated key keeps its first
// place and takes the later value, and nesting deeper than 1000 levels is refused.
// Mapping keys must be scalars and are kept as written (`~:` is the key "~").
Result<Node> Parse(std::string_view text);
// Every document of `text`, in order; none for empty or comment-only text.
Result<std::vector<Node>> ParseAll(std::string_view text);

// One document in block style, ending with a newline. Fails only for text that is not
// valid UTF-8.
Result<std::string> Emit(const Node& doc);
// Documents separated by "---" lines.
Result<std::string> EmitAll(std::span<const Node> docs);

// JSON bridge. Mappings become objects (keys in document order with ordered_json);
// integers stay integers. Fails for .inf and .nan, which JSON cannot hold.
Result<nlohmann::ordered_json> ToOrderedJSON(const Node& node);
Result<nlohmann::json> ToJSON(const Node& node);
// Objects become mappings in the JSON value's own key order; strings become text.
Node FromJSON(const nlohmann::ordered_json& value);
Node FromJSON(const nlohmann::json& value);

}  // namespace platform::yaml
