// Strict decoding of a YAML document over a Config.
#include "yaml_decode.h"

#include <functional>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "format.h"
#include "yaml_scalar.h"
#include "yaml_tree.h"

namespace {

constexpr char kRootType[] = "config.Config";
constexpr char kSectionType[] = "config.vaskorySection";

// Node visits allowed per node of the document, plus a fixed allowance: far
// above what merges in an ordinary file need, far below exponential growth.
constexpr size_t kVisitsPerNode = 10;
constexpr size_t kVisitAllowance = 10000;

// A fatal error: ends decoding without the collected list.
Error fatal(const std::string& text) { return Error("yaml: " + text); }

// The value part of a type error: the text in backquotes, long ones cut.
std::string shownValue(const std::string& text) {
  if (text.size() > 10) return " `" + text.substr(0, 7) + "...`";
  return " `" + text + "`";
}

bool isMergeKey(const YamlNode* key) {
  return key->kind == YamlKind::kScalar &&
         ((key->value == "<<" && !key->quoted && key->tag.empty()) || key->tag == "!!merge");
}

const YamlNode* deref(const YamlNode* n) { return n->kind == YamlKind::kAlias ? n->target : n; }

using FieldDecoder = std::function<MaybeError(const YamlNode* value)>;
// The decoder of a record's field by key; empty when the record lacks it.
using FieldLookup = std::function<FieldDecoder(const std::string& key)>;
using KeySet = std::unordered_set<std::string>;

class Decoder {
 public:
  explicit Decoder(size_t nodeCount) : visitBudget_(kVisitAllowance + kVisitsPerNode * nodeCount) {}

  MaybeError run(const YamlNode* root, Config* into) {
    FieldLookup rootFields = [this, into](const std::string& key) -> FieldDecoder {
      if (key != "vaskory") return nullptr;
      return [this, into](const YamlNode* v) { return decodeSection(v, &into->Vaskory); };
    };
    if (MaybeError err = decodeRecord(root, kRootType, rootFields)) return err;
    if (errors_.empty()) return std::nullopt;
    if (unlisted_ > 0) errors_ += "\n  ... and " + std::to_string(unlisted_) + " more errors";
    return Error("yaml: unmarshal errors:" + std::move(errors_));
  }

 private:
  MaybeError decodeSection(const YamlNode* n, Config::Section* s) {
    FieldLookup fields = [this, s](const std::string& key) -> FieldDecoder {
      if (key == "march_interval")
        return [this, s](auto v) { return decodeInt(v, &s->MarchInterval, kClampBelowMin); };
      if (key == "generation")
        return [this, s](auto v) { return decodeInt(v, &s->Generation, kRejectBelowMin); };
      if (key == "cohort") return [this, s](auto v) { return decodeText(v, &s->Cohort); };
      if (key == "log_level") return [this, s](auto v) { return decodeText(v, &s->LogLevel); };
      if (key == "listen_addr") return [this, s](auto v) { return decodeText(v, &s->ListenAddr); };
      if (key == "blocker") return [this, s](auto v) { return decodeBool(v, &s->Blocker); };
      if (key == "oh_no") return [this, s](auto v) { return decodeBool(v, &s->OhNo); };
      return nullptr;
    };
    return decodeRecord(n, kSectionType, fields);
  }

  MaybeError visit() {
    if (visitBudget_ == 0) return fatal("document contains excessive aliasing");
    --visitBudget_;
    return std::nullopt;
  }

  // Type errors go straight into the final text, in document order: a file
  // of a hundred thousand unknown keys should not hold each message twice.
  // Past kMaxErrorText the errors are only counted: merged aliases can make
  // one key fail a million times.
  void addError(int line, const std::string& text) {
    if (errors_.size() >= kMaxErrorText) {
      ++unlisted_;
      return;
    }
    errors_ += "\n  line ";
    errors_ += std::to_string(line);
    errors_ += ": ";
    errors_ += text;
  }

  void typeError(const YamlNode* n, const std::string& tag, const char* type) {
    std::string value = n->kind == YamlKind::kScalar ? shownValue(n->value) : "";
    addError(n->line, "cannot unmarshal " + tag + value + " into " + type);
  }

  // Resolves a scalar, or records a type error for a collection (false).
  MaybeError scalarOf(const YamlNode* n, const char* type, ScalarValue* v, bool* ok) {
    *ok = false;
    if (MaybeError err = visit()) return err;
    if (n->kind != YamlKind::kScalar) {
      typeError(n, n->kind == YamlKind::kMapping ? "!!map" : "!!seq", type);
      return std::nullopt;
    }
    if (MaybeError err = resolveScalar(n->value, n->tag, n->quoted, v)) {
      return fatal(err->message());
    }
    *ok = true;
    return std::nullopt;
  }

  MaybeError decodeRecord(const YamlNode* n, const char* type, const FieldLookup& fields) {
    n = deref(n);
    if (n->kind == YamlKind::kMapping) return decodeMapping(n, type, fields, nullptr);
    ScalarValue v;
    bool ok;
    if (MaybeError err = scalarOf(n, type, &v, &ok)) return err;
    if (ok && v.tag != "!!null") typeError(n, v.tag, type);
    return std::nullopt;
  }

  // What a value below the signed 64-bit minimum gives: the minimum itself
  // (the interval's range check then names it), or a type error (a
  // generation is published as given, so it must not silently change).
  enum BelowMin { kClampBelowMin, kRejectBelowMin };

  MaybeError decodeInt(const YamlNode* n, int64_t* out, BelowMin belowMin) {
    n = deref(n);
    ScalarValue v;
    bool ok;
    if (MaybeError err = scalarOf(n, "int64", &v, &ok)) return err;
    if (!ok || v.tag == "!!null") return std::nullopt;
    if (v.tag == "!!int" && v.range == ScalarValue::Range::kFits) {
      *out = v.integer;
    } else if (v.tag == "!!float" && v.floating >= -0x1p63 && v.floating < 0x1p63) {
      *out = static_cast<int64_t>(v.floating);  // truncates toward zero
    } else if (belowMin == kClampBelowMin &&
               ((v.tag == "!!int" && v.range == ScalarValue::Range::kBelowMin) ||
                (v.tag == "!!float" && v.floating < -0x1p63))) {
      *out = std::numeric_limits<int64_t>::min();
    } else {
      // Out of range either way (below the minimum included), infinities and NaN too.
      typeError(n, v.tag, "int64");
    }
    return std::nullopt;
  }

  MaybeError decodeBool(const YamlNode* n, bool* out) {
    n = deref(n);
    ScalarValue v;
    bool ok;
    if (MaybeError err = scalarOf(n, "bool", &v, &ok)) return err;
    if (!ok || v.tag == "!!null") return std::nullopt;
    bool word;
    if (v.tag == "!!bool") {
      *out = v.boolean;
    } else if (v.tag == "!!str" && legacyBool(n->value, &word)) {
      *out = word;
    } else {
      typeError(n, v.tag, "bool");
    }
    return std::nullopt;
  }

  MaybeError decodeText(const YamlNode* n, std::string* out) {
    n = deref(n);
    ScalarValue v;
    bool ok;
    if (MaybeError err = scalarOf(n, "string", &v, &ok)) return err;
    if (ok && v.tag != "!!null") *out = n->value;
    return std::nullopt;
  }

  // Keys named directly in a mapping; they win over merged ones.
  static KeySet explicitKeys(const YamlNode* map) {
    KeySet keys;
    for (size_t i = 0; i + 1 < map->children.size(); i += 2) {
      const YamlNode* k = deref(map->children[i]);
      if (k->kind == YamlKind::kScalar && !isMergeKey(map->children[i])) keys.insert(k->value);
    }
    return keys;
  }

  // mergeSkip is set while decoding merged mappings: keys already set by the
  // mapping that merges, or by an earlier merged one, are left alone.
  MaybeError decodeMapping(const YamlNode* map, const char* type, const FieldLookup& fields,
                           KeySet* mergeSkip) {
    // Reaching a mapping that is still being decoded means an alias cycle.
    if (!busy_.insert(map).second) {
      return fatal("anchor '" + map->anchor + "' value contains itself");
    }
    // Each merge level recurses; a long chain of merged aliases must end in
    // an error, not in an exhausted stack.
    if (busy_.size() > kMaxMergeDepth) {
      busy_.erase(map);
      return fatal("document contains excessive aliasing");
    }
    struct Release {
      std::unordered_set<const YamlNode*>* busy;
      const YamlNode* map;
      ~Release() { busy->erase(map); }
    } release{&busy_, map};
    std::unordered_map<std::string, int> seen;
    std::optional<KeySet> ownKeys;
    for (size_t i = 0; i + 1 < map->children.size(); i += 2) {
      const YamlNode* keyNode = map->children[i];
      const YamlNode* value = map->children[i + 1];
      if (isMergeKey(keyNode)) {
        if (mergeSkip == nullptr && !ownKeys) ownKeys = explicitKeys(map);
        if (MaybeError err = merge(value, type, fields, mergeSkip ? mergeSkip : &*ownKeys)) {
          return err;
        }
        continue;
      }
      const YamlNode* key = deref(keyNode);
      ScalarValue k;
      bool ok;
      if (MaybeError err = scalarOf(key, "string", &k, &ok)) return err;
      if (!ok || k.tag == "!!null") continue;
      auto [first, fresh] = seen.emplace(key->value, keyNode->line);
      if (!fresh) {
        addError(keyNode->line, "mapping key " + quote(key->value) + " already defined at line " +
                                    std::to_string(first->second));
        continue;
      }
      if (mergeSkip != nullptr && !mergeSkip->insert(key->value).second) continue;
      FieldDecoder field = fields(key->value);
      if (!field) {
        addError(keyNode->line, "field " + key->value + " not found in type " + type);
        continue;
      }
      if (MaybeError err = field(value)) return err;
    }
    return std::nullopt;
  }

  MaybeError merge(const YamlNode* value, const char* type, const FieldLookup& fields,
                   KeySet* skip) {
    const YamlNode* v = deref(value);
    if (v->kind == YamlKind::kMapping) return mergeOne(v, type, fields, skip);
    if (v->kind != YamlKind::kSequence) {
      return fatal("map merge requires map or sequence of maps as the value");
    }
    for (const YamlNode* item : v->children) {
      const YamlNode* m = deref(item);
      if (m->kind != YamlKind::kMapping) {
        return fatal("map merge requires map or sequence of maps as the value");
      }
      if (MaybeError err = mergeOne(m, type, fields, skip)) return err;
    }
    return std::nullopt;
  }

  MaybeError mergeOne(const YamlNode* map, const char* type, const FieldLookup& fields,
                      KeySet* skip) {
    if (MaybeError err = visit()) return err;
    return decodeMapping(map, type, fields, skip);
  }

  // Far deeper than any hand-written file nests merges, far below what the
  // stack can take.
  static constexpr size_t kMaxMergeDepth = 1000;

  size_t visitBudget_;
  std::unordered_set<const YamlNode*> busy_;  // mappings being decoded
  static constexpr size_t kMaxErrorText = 1 << 20;
  size_t unlisted_ = 0;  // errors past kMaxErrorText
  std::string errors_;   // "\n  " before each entry
};

}  // namespace

MaybeError decodeStrict(std::string_view raw, Config* into) {
  try {
    YamlDocument doc;
    if (MaybeError err = doc.parse(raw)) return err;
    if (doc.root() == nullptr) return std::nullopt;
    return Decoder(doc.nodeCount()).run(doc.root(), into);
  } catch (const std::bad_alloc&) {
    return Error("yaml: out of memory");
  }
}
