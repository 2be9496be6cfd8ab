// libyaml's events into a node tree with lines, anchors and aliases, bounded in depth and size.
#include "yaml_tree.h"

#include <yaml.h>

#include <unordered_map>

namespace {

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

// Bounds on what one document may hold, far beyond any configuration (which
// nests three levels and has a few dozen nodes): a hostile file fails the
// parse early instead of costing seconds and a hundred times its size.
constexpr size_t kMaxYamlDepth = 1000;
constexpr size_t kMaxYamlNodes = 100000;

// "tag:yaml.org,2002:int" becomes "!!int"; other tags stay as they are.
std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kYamlTagPrefix)) return "!!" + std::string(tag.substr(kYamlTagPrefix.size()));
  return std::string(tag);
}

std::string text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

// libyaml reports a failed allocation as an error without a problem text;
// said as the decoder says a failed allocation of its own.
Error outOfMemory() { return Error("yaml: out of memory"); }

Error syntaxError(const yaml_parser_t& parser) {
  if (parser.error == YAML_MEMORY_ERROR) return outOfMemory();
  if (parser.problem == nullptr) return Error("yaml: unknown problem parsing YAML content");
  std::string msg = "yaml: ";
  // The reader reports byte offsets, not lines.
  if (parser.error != YAML_READER_ERROR) {
    msg += "line " + std::to_string(parser.problem_mark.line + 1) + ": ";
  }
  return Error(msg + parser.problem);
}

class Builder {
 public:
  Builder(std::deque<YamlNode>* nodes, const YamlNode** root) : nodes_(nodes), root_(root) {}

  // Handles one event; sets *done at the end of the first document.
  MaybeError onEvent(const yaml_event_t& ev, bool* done) {
    switch (ev.type) {
      case YAML_SCALAR_EVENT: {
        YamlNode* n = add(YamlKind::kScalar, ev, ev.data.scalar.anchor, ev.data.scalar.tag);
        if (n == nullptr) return tooManyNodes();
        n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        n->quoted = ev.data.scalar.style != YAML_PLAIN_SCALAR_STYLE;
        return std::nullopt;
      }
      case YAML_SEQUENCE_START_EVENT:
        return open(add(YamlKind::kSequence, ev, ev.data.sequence_start.anchor,
                        ev.data.sequence_start.tag));
      case YAML_MAPPING_START_EVENT:
        return open(
            add(YamlKind::kMapping, ev, ev.data.mapping_start.anchor, ev.data.mapping_start.tag));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) open_.pop_back();
        return std::nullopt;
      case YAML_ALIAS_EVENT: {
        std::string name = text(ev.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return Error("yaml: unknown anchor '" + name + "' referenced");
        YamlNode* n = add(YamlKind::kAlias, ev, nullptr, nullptr);
        if (n == nullptr) return tooManyNodes();
        n->value = std::move(name);
        n->target = it->second;
        return std::nullopt;
      }
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        *done = true;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

 private:
  static Error tooManyNodes() {
    return Error("yaml: document has more than " + std::to_string(kMaxYamlNodes) + " nodes");
  }

  // Null once the document holds kMaxYamlNodes.
  YamlNode* add(YamlKind kind, const yaml_event_t& ev, const yaml_char_t* anchor,
                const yaml_char_t* tag) {
    if (nodes_->size() >= kMaxYamlNodes) return nullptr;
    YamlNode& n = nodes_->emplace_back();
    n.kind = kind;
    n.line = static_cast<int>(ev.start_mark.line) + 1;
    n.tag = tag == nullptr ? std::string() : shortTag(text(tag));
    if (anchor != nullptr) {
      n.anchor = text(anchor);
      // Registered before the node is complete, so an alias inside it
      // resolves to it; the decoder reports such a cycle when it meets it.
      anchors_[n.anchor] = &n;
    }
    if (open_.empty()) {
      if (*root_ == nullptr) *root_ = &n;
    } else {
      open_.back()->children.push_back(&n);
    }
    return &n;
  }

  MaybeError open(YamlNode* n) {
    if (n == nullptr) return tooManyNodes();
    if (open_.size() >= kMaxYamlDepth) {
      return Error("yaml: exceeded max depth of " + std::to_string(kMaxYamlDepth));
    }
    open_.push_back(n);
    return std::nullopt;
  }

  std::deque<YamlNode>* nodes_;
  const YamlNode** root_;
  std::vector<YamlNode*> open_;
  std::unordered_map<std::string, YamlNode*> anchors_;
};

}  // namespace

namespace {

// Frees the parser and the current event even when a node allocation throws.
struct ParserScope {
  yaml_parser_t parser;
  yaml_event_t event;
  bool haveEvent = false;
  ~ParserScope() {
    if (haveEvent) yaml_event_delete(&event);
    yaml_parser_delete(&parser);
  }
};

}  // namespace

MaybeError YamlDocument::parse(std::string_view raw) {
  ParserScope scope;
  // Its only failure is an allocation.
  if (!yaml_parser_initialize(&scope.parser)) return outOfMemory();
  // libyaml asserts on a null input pointer, which an empty view may carry.
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* input =
      raw.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(raw.data());
  yaml_parser_set_input_string(&scope.parser, input, raw.size());
  Builder builder(&nodes_, &root_);
  for (bool done = false; !done;) {
    if (!yaml_parser_parse(&scope.parser, &scope.event)) return syntaxError(scope.parser);
    scope.haveEvent = true;
    if (MaybeError err = builder.onEvent(scope.event, &done)) return err;
    yaml_event_delete(&scope.event);
    scope.haveEvent = false;
  }
  return std::nullopt;
}
