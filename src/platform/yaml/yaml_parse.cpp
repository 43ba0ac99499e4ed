// Reading YAML documents into the document model, over libyaml's parser events.
#include "platform/yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/base/format.h"
#include "platform/yaml/internal/yaml_scalar.h"

namespace platform::yaml {

namespace {

// Deeper documents are refused: copying, comparing and writing a tree recurse, and no
// configuration comes anywhere near this.
constexpr int kMaxDepth = 1000;

}  // namespace

// Turns libyaml's flat event stream into Node trees, using an explicit stack instead of recursion.
// A start event pushes a Frame, an end event pops it, and Add hands the finished node to the frame
// now on top, or to root_ when the stack is empty. One Builder serves a whole stream: each call to
// Next continues where the previous document ended.
class Builder {
 public:
  // libyaml reads the text in place and input_ is only a view, so the caller's buffer must outlive
  // the Builder.
  explicit Builder(std::string_view text) : input_(text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }
  // parser_ owns buffers that the destructor frees, and a copy would free them a second time.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The next document, or nullopt at the end of the stream.
  Result<std::optional<Node>> Next();

 private:
  // A collection being built, with what it holds so far.
  struct Frame {
    Node node;
    // Starts at one for the collection itself. In `[[a]]` the scalar has count 1 and height 1, the
    // inner sequence 2 and 2, the outer one 3 and 3.
    size_t count = 1;  // nodes in the subtree
    int height = 1;    // levels in the subtree
    size_t bytes = 0;  // text in the subtree, keys included
    std::string anchor;
    // Keys and values of a mapping arrive as one alternating run of nodes; this tells which of the
    // two comes next.
    bool has_key = false;
    bool key_is_merge = false;
    std::string key;
    // Index of keys once a mapping grows large, so duplicates stay cheap to find.
    std::unordered_map<std::string, size_t> index;
  };
  // A finished subtree kept for later aliases. Its totals are stored with it so that the limits
  // can be tested before the tree is copied.
  struct Anchored {
    Node node;
    size_t count;
    int height;
    size_t bytes;
  };
  // A finished node on its way to its parent, carrying its totals so that Add need not walk the
  // subtree.
  struct Done {
    Node node;
    size_t count;
    int height;
    bool merge_key;  // a plain "<<"
    size_t bytes;
  };

  Error ParserError() const;
  Error ErrorAt(int line, std::string_view message) const { return Error(Sprintf("yaml: %s%s", Where(line), message)); }
  Result<> Add(Done done, int line);
  Result<> AddToMapping(Frame& f, Done done, int line);
  Result<> Merge(Frame& f, const Node& value, int line);
  // Stores a copy, so it has to run before Add moves the node away. A reused anchor name replaces
  // the earlier node for the aliases that follow.
  void Remember(const std::string& anchor, const Done& done) {
    if (!anchor.empty()) anchors_.insert_or_assign(anchor, Anchored{done.node, done.count, done.height, done.bytes});
  }
  static void PutEntry(Frame& f, std::string key, Node value, bool replace);

  yaml_parser_t parser_;
  std::string_view input_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<Node> root_;
  // These three counters run over the whole stream and are not reset per document, so all its
  // documents share one aliasing allowance.
  size_t events_ = 0;
  size_t expanded_nodes_ = 0;
  size_t expanded_bytes_ = 0;
  bool stream_ended_ = false;
};

Error Builder::ParserError() const {
  const char* problem = parser_.problem != nullptr ? parser_.problem : "unknown problem parsing YAML content";
  int line = 0;
  if (parser_.error == YAML_READER_ERROR) {
    size_t off = std::min(parser_.problem_offset, input_.size());
    line = 1 + static_cast<int>(std::count(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(off), '\n'));
  } else {
    line = static_cast<int>(parser_.problem_mark.line) + 1;
  }
  return ErrorAt(line, problem);
}

void Builder::PutEntry(Frame& f, std::string key, Node value, bool replace) {
  std::vector<Entry>& list = f.node.entries_;
  constexpr size_t kIndexFrom = 16;
  size_t found = list.size();
  // The index is either empty, which means a linear search, or covers every entry in the list.
  // `found` stays at list.size() when the key is new.
  if (!f.index.empty()) {
    auto it = f.index.find(key);
    if (it != f.index.end()) found = it->second;
  } else {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].key == key) {
        found = i;
        break;
      }
    }
  }
  if (found < list.size()) {
    if (replace) list[found].value = std::move(value);
    return;
  }
  // Must come before the push: the key is still intact here, and list.size() is the position it is
  // about to take.
  if (!f.index.empty()) f.index.emplace(key, list.size());
  list.push_back(Entry{std::move(key), std::move(value)});
  // The sixteenth entry triggers indexing of the whole list. Entries are not removed or reordered
  // here, so the stored positions stay valid.
  if (f.index.empty() && list.size() >= kIndexFrom) {
    for (size_t i = 0; i < list.size(); ++i) f.index.emplace(list[i].key, i);
  }
}

Result<> Builder::Merge(Frame& f, const Node& value, int line) {
  auto merge_one = [&](const Node& m) {
    for (const Entry& e : m.entries()) PutEntry(f, e.key, e.value, /*replace=*/false);
  };
  if (value.IsMapping()) {
    merge_one(value);
    return {};
  }
  // All items are checked before any is merged. An empty sequence passes the check and adds
  // nothing.
  if (value.IsSequence() &&
      std::all_of(value.items().begin(), value.items().end(), [](const Node& n) { return n.IsMapping(); })) {
    // Earlier mappings win: keys already present are never replaced by a merge.
    for (const Node& m : value.items()) merge_one(m);
    return {};
  }
  return ErrorAt(line, "map merge requires map or sequence of maps as the value");
}

Result<> Builder::AddToMapping(Frame& f, Done done, int line) {
  // Scalars written directly as keys are taken in Next, so a key that gets here came from an alias
  // or is a collection, and collections are refused.
  if (!f.has_key) {
    if (!done.node.IsScalar() && !done.node.IsNull()) return ErrorAt(line, "mapping keys must be scalars");
    f.has_key = true;
    f.key_is_merge = done.merge_key;
    f.key = done.node.IsNull() ? std::string("null") : std::move(done.node.text_);
    return {};
  }
  f.has_key = false;
  // The merge key itself is not stored; only the entries of its value end up in the mapping.
  if (f.key_is_merge) return Merge(f, done.node, line);
  // A repeated key keeps its first place and takes the later value, as a reader that
  // fills a map would see it; explicit keys also override merged ones.
  PutEntry(f, std::move(f.key), std::move(done.node), /*replace=*/true);
  f.key.clear();
  return {};
}

Result<> Builder::Add(Done done, int line) {
  if (stack_.empty()) {
    root_ = std::move(done.node);
    return {};
  }
  Frame& f = stack_.back();
  // Totals are added before a repeated key or a merge is settled, so they can overstate what a
  // mapping finally keeps.
  f.count += done.count;
  f.bytes += done.bytes;
  f.height = std::max(f.height, done.height + 1);
  if (f.node.kind_ == Kind::kSequence) {
    f.node.items_.push_back(std::move(done.node));
    return {};
  }
  return AddToMapping(f, std::move(done), line);
}

Result<std::optional<Node>> Builder::Next() {
  if (stream_ended_) return std::optional<Node>();
  root_.reset();
  bool in_document = false;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser_, &ev)) return ParserError();
    // Frees the event on every way out of this iteration, including the error returns. The event's
    // strings die with it, which is why they are copied into std::string below.
    std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> guard(&ev, yaml_event_delete);
    ++events_;
    // libyaml counts lines from zero.
    int line = static_cast<int>(ev.start_mark.line) + 1;
    auto anchor_of = [](const yaml_char_t* a) {
      return a != nullptr ? std::string(reinterpret_cast<const char*>(a)) : std::string();
    };
    auto tag_of = [](const yaml_char_t* t) {
      return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        stream_ended_ = true;
        return std::optional<Node>();
      case YAML_DOCUMENT_START_EVENT:
        in_document = true;
        // Anchors belong to one document; an alias to an anchor of an earlier one is unknown.
        anchors_.clear();
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (in_document) return std::optional<Node>(root_ ? std::move(*root_) : Node());
        break;
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.data.scalar;
        Style style = Style::kPlain;
        switch (s.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            style = Style::kSingleQuoted;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            style = Style::kDoubleQuoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            style = Style::kLiteral;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            style = Style::kFolded;
            break;
          default:
            break;
        }
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        std::string tag = tag_of(s.tag);
        std::string anchor = anchor_of(s.anchor);
        // A quoted "<<" is an ordinary key.
        bool merge_key = style == Style::kPlain && (tag.empty() || tag == kTagMerge) && text == "<<";
        if (!stack_.empty() && stack_.back().node.kind_ == Kind::kMapping && !stack_.back().has_key) {
          // Keys are kept as written: `~:` stays "~", `yes:` stays "yes".
          Frame& f = stack_.back();
          // Copies text instead of moving it, because the size and the key are still taken from it
          // below.
          if (!anchor.empty()) Remember(anchor, Done{Node::Scalar(text, style, tag), 1, 1, false, text.size()});
          f.count += 1;
          f.bytes += text.size();
          f.has_key = true;
          f.key_is_merge = merge_key;
          f.key = std::move(text);
          break;
        }
        Node n = Node::Scalar(std::move(text), style, std::move(tag));
        n.line_ = line;
        size_t bytes = n.text().size();
        Done done{std::move(n), 1, 1, merge_key, bytes};
        // A scalar takes up a level too: inside 1000 open collections it would be level 1001 and
        // is refused.
        if (stack_.size() + 1 > kMaxDepth) return ErrorAt(line, Sprintf("exceeded max depth of %d", kMaxDepth));
        Remember(anchor, done);
        if (auto r = Add(std::move(done), line); !r) return r.error();
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = anchor_of(ev.data.alias.anchor);
        auto it = anchors_.find(name);
        // A collection is remembered only at its end event, so an alias inside its own anchor does
        // not find it and no cycle can form.
        if (it == anchors_.end()) return ErrorAt(line, Sprintf("unknown anchor '%s' referenced", name));
        const Anchored& a = it->second;
        if (static_cast<int>(stack_.size()) + a.height > kMaxDepth) {
          return ErrorAt(line, Sprintf("exceeded max depth of %d", kMaxDepth));
        }
        // Expanding aliases copies trees; a small document must not grow without bound.
        expanded_nodes_ += a.count;
        expanded_bytes_ += a.bytes;
        // Tested before the copy is made. a.count already includes aliases expanded inside the
        // anchor, so nested aliasing adds up at its full size. After 2000 events the node limit is
        // 120000, and the alias that takes the total past it fails.
        if (expanded_nodes_ > 100000 + 10 * events_ || expanded_bytes_ > (16u << 20) + 10 * input_.size()) {
          return Error("yaml: document contains excessive aliasing");
        }
        Node copy = a.node;
        // A scalar reports the line of the alias, while a collection keeps the line where it was
        // written.
        if (copy.IsScalar() || copy.IsNull()) copy.line_ = line;
        Done done{std::move(copy), a.count, a.height, false, a.bytes};
        if (auto r = Add(std::move(done), line); !r) return r.error();
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack_.size() + 1 > kMaxDepth) return ErrorAt(line, Sprintf("exceeded max depth of %d", kMaxDepth));
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        Frame f;
        f.node = seq ? Node::Sequence() : Node::Mapping();
        f.node.line_ = line;
        f.node.style_ = Style::kAny;
        f.node.tag_ = tag_of(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        f.anchor = anchor_of(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        stack_.push_back(std::move(f));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The frame leaves the stack first, so that Add sees the parent on top.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Done done{std::move(f.node), f.count, f.height, false, f.bytes};
        Remember(f.anchor, done);
        // Read before done is moved into Add. Errors then point at the start of the collection,
        // not its end.
        int start = done.node.line_;
        if (auto r = Add(std::move(done), start); !r) return r.error();
        break;
      }
    }
  }
}

Result<Node> Parse(std::string_view text) {
  // Reads the first document only; later ones are not parsed, so errors in them go unnoticed. An
  // empty stream gives a default Node.
  Builder b(text);
  Result<std::optional<Node>> doc = b.Next();
  if (!doc) return doc.error();
  return doc->has_value() ? std::move(**doc) : Node();
}

Result<std::vector<Node>> ParseAll(std::string_view text) {
  Builder b(text);
  std::vector<Node> docs;
  for (;;) {
    Result<std::optional<Node>> doc = b.Next();
    // One bad document fails the whole call, and the documents already read are dropped.
    if (!doc) return doc.error();
    if (!doc->has_value()) return docs;
    docs.push_back(std::move(**doc));
  }
}

}  // namespace platform::yaml
