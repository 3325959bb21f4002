// YAML reader over libyaml's event API. libyaml does the scanning and the
// grammar; this file turns its events into one Value with an explicit stack
// (never recursion, so hostile nesting cannot exhaust the C++ stack). The
// YAML 1.1 types of scalars are resolved by yaml_scalars.cpp.
#include "common/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/yaml_scalars.h"

namespace qorin {
namespace {

// Deeper documents are refused: destroying, copying and comparing Values
// recurses, so the depth we build must stay well inside any thread's stack.
constexpr size_t MAX_DEPTH = 512;
// Anchors and aliases copy whole subtrees; a few lines of aliases to aliases
// ("billion laughs") would otherwise grow without bound. The budget is in
// approximate bytes: NODE_COST per node plus the bytes of each scalar.
constexpr size_t MAX_COPY_COST = size_t{16} << 20;
constexpr size_t NODE_COST = 64;

constexpr std::string_view TAG_STR = "tag:yaml.org,2002:str";
constexpr std::string_view TAG_INT = "tag:yaml.org,2002:int";
constexpr std::string_view TAG_FLOAT = "tag:yaml.org,2002:float";
constexpr std::string_view TAG_BOOL = "tag:yaml.org,2002:bool";
constexpr std::string_view TAG_NULL = "tag:yaml.org,2002:null";
constexpr std::string_view TAG_MAP = "tag:yaml.org,2002:map";
constexpr std::string_view TAG_SEQ = "tag:yaml.org,2002:seq";
constexpr std::string_view TAG_MERGE = "tag:yaml.org,2002:merge";
constexpr std::string_view TAG_TIMESTAMP = "tag:yaml.org,2002:timestamp";
constexpr std::string_view TAG_BINARY = "tag:yaml.org,2002:binary";
constexpr std::string_view TAG_SET = "tag:yaml.org,2002:set";
constexpr std::string_view TAG_OMAP = "tag:yaml.org,2002:omap";

using yaml_detail::decode_base64;
using yaml_detail::loose_float;
using yaml_detail::match_bool;
using yaml_detail::match_float;
using yaml_detail::match_int;
using yaml_detail::resolve_plain;
using yaml_detail::Typed;
using yaml_detail::valid_timestamp;

// ---- the event walker ----

enum class NodeKind { Scalar, Sequence, Mapping };

const char* kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::Scalar:
      return "scalar";
    case NodeKind::Sequence:
      return "sequence";
    case NodeKind::Mapping:
      return "mapping";
  }
  return "node";
}

// The kind of node a standard tag constructs; nullopt for any other tag.
std::optional<NodeKind> tag_kind(std::string_view tag) {
  if (tag == TAG_STR || tag == TAG_INT || tag == TAG_FLOAT || tag == TAG_BOOL || tag == TAG_NULL ||
      tag == TAG_TIMESTAMP || tag == TAG_BINARY) {
    return NodeKind::Scalar;
  }
  if (tag == TAG_SEQ || tag == TAG_OMAP) return NodeKind::Sequence;
  if (tag == TAG_MAP || tag == TAG_SET) return NodeKind::Mapping;
  return std::nullopt;
}

std::string position(const yaml_mark_t& mark) {
  return "(line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ")";
}

std::string_view text_of(const yaml_char_t* p) {
  return p ? std::string_view(reinterpret_cast<const char*>(p)) : std::string_view();
}

struct Frame {
  bool is_map = false;
  // !!set (a mapping whose values become null) or !!omap (a list of
  // one-pair mappings).
  bool is_set = false;
  bool is_omap = false;
  Value value;  // a List or a Mapping being filled
  std::string anchor;
  yaml_mark_t start{};
  size_t cost = NODE_COST;
  // Levels of the deepest child placed so far, aliased copies included.
  size_t child_height = 0;
  // Mapping state: the key read and waiting for its value.
  bool has_key = false;
  bool key_is_merge = false;
  Value key;
  // Values given to "<<", in the order written.
  std::vector<Value> merges;
};

struct Anchored {
  Value value;
  size_t cost;
  size_t height;  // levels of lists and mappings, 0 for a scalar
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
      // The input is UTF-8 text; a UTF-16 byte-order mark is then an error
      // rather than a switch of encoding.
      yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
  }
  ~Reader() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  ParseResult run() {
    if (!ok_) return fail("out of memory");
    while (true) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) return fail(libyaml_error());
      bool done = event.type == YAML_STREAM_END_EVENT;
      bool good = handle(event);
      yaml_event_delete(&event);
      if (!good) return fail(std::move(error_));
      if (done) break;
    }
    return {std::move(root_), {}};
  }

 private:
  static ParseResult fail(std::string error) { return {Value(), std::move(error)}; }

  bool error_at(const yaml_mark_t& mark, std::string what) {
    error_ = std::move(what) + " " + position(mark);
    return false;
  }

  std::string libyaml_error() const {
    std::string problem = parser_.problem ? parser_.problem : "unknown error";
    switch (parser_.error) {
      case YAML_MEMORY_ERROR:
        return "out of memory";
      case YAML_READER_ERROR:
        return reader_error(problem);
      default:
        break;
    }
    std::string out;
    if (parser_.context) out = std::string(parser_.context) + ", ";
    return out + problem + " " + position(parser_.problem_mark);
  }

  // Reader errors (bad UTF-8, control characters) carry a byte offset, not a mark.
  std::string reader_error(const std::string& problem) const {
    size_t offset = std::min(parser_.problem_offset, text_.size());
    size_t line = 0, column = 0;
    for (size_t i = 0; i < offset; ++i) {
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\n') {
        ++line;
        column = 0;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    yaml_mark_t mark{offset, line, column};
    std::string out = problem;
    if (parser_.problem_value != -1) {
      char hex[16];
      std::snprintf(hex, sizeof hex, " #%X", static_cast<unsigned>(parser_.problem_value));
      out += hex;
    }
    return out + " " + position(mark);
  }

  bool handle(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) {
          return error_at(ev.start_mark,
                          "expected a single document in the stream, but found another document");
        }
        return true;
      case YAML_ALIAS_EVENT:
        return on_alias(ev);
      case YAML_SCALAR_EVENT:
        return on_scalar(ev);
      case YAML_SEQUENCE_START_EVENT:
        return on_start(ev, false, ev.data.sequence_start.anchor, ev.data.sequence_start.tag);
      case YAML_MAPPING_START_EVENT:
        return on_start(ev, true, ev.data.mapping_start.anchor, ev.data.mapping_start.tag);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return on_end();
      default:
        return true;
    }
  }

  bool charge(size_t cost, const yaml_mark_t& mark) {
    copied_ += cost;
    if (copied_ > MAX_COPY_COST) {
      return error_at(mark, "document too large: anchors and aliases expand beyond " +
                                std::to_string(MAX_COPY_COST >> 20) + " MiB");
    }
    return true;
  }

  bool on_alias(const yaml_event_t& ev) {
    std::string name(text_of(ev.data.alias.anchor));
    if (open_anchors_.count(name))
      return error_at(ev.start_mark, "found recursive alias '" + name + "'");
    auto it = anchors_.find(name);
    if (it == anchors_.end())
      return error_at(ev.start_mark, "found undefined alias '" + name + "'");
    // The copy nests as deep as its anchored node, below the lists and
    // mappings open here: a chain of aliases to nested anchors would
    // otherwise build a value far deeper than any document may be written.
    size_t height = it->second.height;
    if (!stack_.empty() && stack_.back().is_map && stack_.back().has_key &&
        stack_.back().key_is_merge) {
      height -= std::min(height, merge_lift(it->second.value));
    }
    if (stack_.size() + height > MAX_DEPTH) return too_deep(ev.start_mark);
    if (!charge(it->second.cost, ev.start_mark)) return false;
    return add(Value(it->second.value), it->second.cost, it->second.height, ev.start_mark, {},
               false);
  }

  bool on_scalar(const yaml_event_t& ev) {
    const auto& sc = ev.data.scalar;
    std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
    std::string_view tag = text_of(sc.tag);
    size_t cost = NODE_COST + text.size();
    Value v;
    bool merge = false;
    if (tag.empty() || tag == "!") {
      if (tag.empty() && sc.style == YAML_PLAIN_SCALAR_STYLE) {
        merge = text == "<<";
        Typed t = resolve_plain(text);
        if (t.state == Typed::State::Failed) return error_at(ev.start_mark, t.error);
        v = std::move(t.value);
      } else {
        v = Value(std::string(text));
      }
    } else if (!tagged_scalar(tag, text, ev.start_mark, v, merge)) {
      return false;
    }
    return add(std::move(v), cost, 0, ev.start_mark, text_of(sc.anchor), merge);
  }

  bool tagged_scalar(std::string_view tag, std::string_view text, const yaml_mark_t& mark,
                     Value& out, bool& merge) {
    auto invalid = [&] {
      return error_at(mark, "invalid value for the tag '" + std::string(tag) + "'");
    };
    if (tag == TAG_STR) {
      out = Value(std::string(text));
    } else if (tag == TAG_NULL) {
      out = Value();
    } else if (tag == TAG_BOOL) {
      auto b = match_bool(text);
      if (!b) return invalid();
      out = *b;
    } else if (tag == TAG_INT) {
      Typed t = text.empty() ? Typed::no_match() : match_int(text);
      if (t.state == Typed::State::Failed) return error_at(mark, t.error);
      if (t.state == Typed::State::NoMatch) return invalid();
      out = std::move(t.value);
    } else if (tag == TAG_FLOAT) {
      Typed t = match_float(text);
      if (t.state == Typed::State::Matched) {
        out = std::move(t.value);
      } else if (auto d = loose_float(text)) {
        out = *d;
      } else {
        return invalid();
      }
    } else if (tag == TAG_TIMESTAMP) {
      if (!valid_timestamp(text)) return invalid();
      out = Value(std::string(text));
    } else if (tag == TAG_BINARY) {
      auto bytes = decode_base64(text);
      if (!bytes) return invalid();
      out = Value(std::move(*bytes));
    } else if (tag == TAG_MERGE && text == "<<") {
      out = Value(std::string(text));
      merge = true;
    } else if (auto kind = tag_kind(tag)) {
      return wrong_kind(tag, *kind, NodeKind::Scalar, mark);
    } else {
      return unknown_tag(tag, mark);
    }
    return true;
  }

  bool wrong_kind(std::string_view tag, NodeKind expected, NodeKind found,
                  const yaml_mark_t& mark) {
    return error_at(mark, std::string("expected a ") + kind_name(expected) + " for the tag '" +
                              std::string(tag) + "', but found a " + kind_name(found));
  }

  bool too_deep(const yaml_mark_t& mark) {
    return error_at(
        mark, "document nested too deeply (more than " + std::to_string(MAX_DEPTH) + " levels)");
  }

  bool unknown_tag(std::string_view tag, const yaml_mark_t& mark) {
    return error_at(mark,
                    "could not determine a constructor for the tag '" + std::string(tag) + "'");
  }

  bool on_start(const yaml_event_t& ev, bool is_map, const yaml_char_t* anchor,
                const yaml_char_t* tag_ptr) {
    std::string_view tag = text_of(tag_ptr);
    const NodeKind found = is_map ? NodeKind::Mapping : NodeKind::Sequence;
    if (!tag.empty() && tag != "!") {
      auto kind = tag_kind(tag);
      if (!kind) return unknown_tag(tag, ev.start_mark);
      if (*kind != found) return wrong_kind(tag, *kind, found, ev.start_mark);
    }
    if (stack_.size() >= MAX_DEPTH) return too_deep(ev.start_mark);
    Frame f;
    f.is_map = is_map;
    f.is_set = tag == TAG_SET;
    f.is_omap = tag == TAG_OMAP;
    f.value = is_map ? Value(Mapping()) : Value(List());
    f.anchor = std::string(text_of(anchor));
    f.start = ev.start_mark;
    if (!f.anchor.empty()) open_anchors_.insert(f.anchor);
    stack_.push_back(std::move(f));
    return true;
  }

  bool on_end() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.anchor.empty()) open_anchors_.erase(f.anchor);
    if (f.is_map && !f.merges.empty()) apply_merges(f);
    if (f.is_set) {
      // A set is its keys; a value written for one ("a: 1") is dropped.
      for (auto& entry : f.value.as_map()) entry.second = Value();
      f.child_height = 0;
    }
    return add(std::move(f.value), f.cost, f.child_height + 1, f.start, f.anchor, false);
  }

  // Merged entries' values land one level (of a list of mappings, two
  // levels) above where the merged node stands.
  static size_t merge_lift(const Value& merged) {
    if (merged.is_map()) return 1;
    return merged.is_list() ? 2 : 0;
  }

  // Merged entries come first, the explicit ones after and over them; of a
  // list of mappings, the earlier mapping wins.
  static void apply_merges(Frame& f) {
    std::vector<Mapping*> sources;
    for (Value& m : f.merges) {
      if (m.is_map()) {
        sources.push_back(&m.as_map());
      } else {
        List& list = m.as_list();
        for (size_t k = list.size(); k-- > 0;) sources.push_back(&list[k].as_map());
      }
    }
    Mapping merged;
    for (Mapping* src : sources) {
      for (auto& [k, v] : *src) merged.set(std::move(k), std::move(v));
    }
    for (auto& [k, v] : f.value.as_map()) merged.set(std::move(k), std::move(v));
    f.value = Value(std::move(merged));
  }

  // Places a finished node: as the document, a list item, a key, or a value.
  // `height` counts the levels of lists and mappings in `v` (0 for a scalar).
  bool add(Value v, size_t cost, size_t height, const yaml_mark_t& mark, std::string_view anchor,
           bool merge_key) {
    if (!anchor.empty()) {
      if (!charge(cost, mark)) return false;
      anchors_[std::string(anchor)] = Anchored{v, cost, height};
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    f.cost += cost;
    if (!f.is_map) {
      if (f.is_omap) {
        const Mapping* pair = v.map_if();
        if (!pair || pair->size() != 1) {
          return error_at(
              mark, "expected a mapping of length 1 for the tag '" + std::string(TAG_OMAP) + "'");
        }
      }
      f.child_height = std::max(f.child_height, height);
      f.value.as_list().push_back(std::move(v));
      return true;
    }
    if (!f.has_key) {
      if (v.is_list() || v.is_map()) return error_at(mark, "found unhashable key");
      f.key = std::move(v);
      f.key_is_merge = merge_key;
      f.has_key = true;
      return true;
    }
    f.has_key = false;
    if (f.key_is_merge) {
      bool mergeable = v.is_map();
      if (const List* list = v.list_if()) {
        mergeable = true;
        for (const Value& item : *list) mergeable = mergeable && item.is_map();
      }
      if (!mergeable) return error_at(mark, "expected a mapping or list of mappings for merging");
      const size_t lift = merge_lift(v);
      f.child_height = std::max(f.child_height, height > lift ? height - lift : 0);
      f.merges.push_back(std::move(v));
      return true;
    }
    f.child_height = std::max(f.child_height, height);
    f.value.as_map().set(std::move(f.key), std::move(v));
    return true;
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  bool ok_ = false;
  std::string error_;
  int documents_ = 0;
  Value root_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::unordered_set<std::string> open_anchors_;
  size_t copied_ = 0;
};

}  // namespace

ParseResult parse_yaml(std::string_view text) {
  // Editors on some systems save UTF-8 files with a byte-order mark. YAML
  // allows one at the start of the stream, but libyaml only skips it when it
  // detects the encoding itself, and we fix the encoding to UTF-8.
  constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  Reader reader(text);
  return reader.run();
}

}  // namespace qorin
