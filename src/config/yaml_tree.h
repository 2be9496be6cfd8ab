// The first document of a YAML stream as a tree of nodes with line numbers,
// built from libyaml's event parser. Aliases point at their anchored node;
// nothing is expanded here.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

enum class YamlKind { kScalar, kSequence, kMapping, kAlias };

struct YamlNode {
  YamlKind kind = YamlKind::kScalar;
  int line = 0;                           // counted from 1
  std::string tag;                        // as written, in short form ("!!int"); empty when none
  std::string value;                      // scalar text; for an alias, the anchor name
  bool quoted = false;                    // quoted, literal or folded scalar
  std::string anchor;                     // anchor declared on this node, if any
  std::vector<const YamlNode*> children;  // items; or keys and values alternating
  const YamlNode* target = nullptr;       // an alias's anchored node
};

class YamlDocument {
 public:
  // Reads up to the end of the first document. Later documents are not
  // scanned beyond what the parser looks ahead to finish the first.
  MaybeError parse(std::string_view raw);

  // The document's root; null when the input holds no document.
  const YamlNode* root() const { return root_; }
  size_t nodeCount() const { return nodes_.size(); }

 private:
  std::deque<YamlNode> nodes_;  // stable addresses; no recursive teardown
  const YamlNode* root_ = nullptr;
};
