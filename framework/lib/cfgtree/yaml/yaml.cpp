/*
 * Turns YAML text into a lang::Value and from there into a configuration tree. Decoding takes two
 * passes: parser pulls libyaml events and builds an owned node tree for the first document, then
 * decoder walks that tree, gives plain scalars their types and expands aliases and merges. The
 * decoder and the anchor table hold bare pointers into the tree, so the tree must outlive the
 * decoding. Both passes report errors by throwing yamlError, which decode() catches and returns as
 * a lang::error. NewConfig passes the decoded value to Config::NewFrom, and NewConfigWithFile
 * reads the file first and adds its path as metadata.
 */
#include "framework/lib/cfgtree/yaml/yaml.h"

#include <yaml.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/parse/number.h"

namespace framework::lib::cfgtree::yaml {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
const std::string kStrTag = "tag:yaml.org,2002:str";
const std::string kIntTag = "tag:yaml.org,2002:int";
const std::string kFloatTag = "tag:yaml.org,2002:float";
const std::string kBoolTag = "tag:yaml.org,2002:bool";
const std::string kNullTag = "tag:yaml.org,2002:null";
const std::string kBinaryTag = "tag:yaml.org,2002:binary";
const std::string kMergeTag = "tag:yaml.org,2002:merge";

// Bounds the recursion of both passes. The decoder needs its own check because following aliases
// can take it deeper than the nesting in the text.
constexpr int kMaxDepth = 10000;
// The budget for nodes decoded through aliases is the larger of this floor and ten times the
// parsed nodes: 500 nodes give 100000, 20000 nodes give 200000. It stops small documents whose
// nested aliases multiply into huge values.
constexpr size_t kMinAliasNodes = 100000;
constexpr size_t kAliasNodesPerNode = 10;

// Carries one decoding error out of the recursive builders to decode().
struct yamlError {
  lang::error err;
};

[[noreturn]] void failf(std::string text) { throw yamlError{lang::NewError("yaml: " + text)}; }

// "!!int" for a core tag, any other tag whole.
std::string shortTag(std::string_view tag) {
  if (tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
  return std::string(tag);
}

// ---- node tree ------------------------------------------------------------------------------

enum nodeKind : int { documentNode = 1, mappingNode = 2, sequenceNode = 4, scalarNode = 8, aliasNode = 16 };

struct node {
  int kind = 0;
  int line = 0;
  int column = 0;
  std::string tag;
  std::string value;
  // The scalar with its quotes put back around it, or the same as value when it was not quoted;
  // mapping keys are taken from here.
  std::string originalValue;
  // True for a plain scalar without a tag, whose type is then derived from its text. Quoted
  // scalars have it false and stay strings.
  bool implicit = false;
  std::vector<std::unique_ptr<node>> children;
  // Bare pointers to nodes owned through children, valid as long as the document node lives.
  std::map<std::string, node*> anchors;  // document nodes only
};

// One libyaml event, released when it goes out of scope.
struct event {
  yaml_event_t e{};
  // Set after yaml_parser_parse succeeds, so the destructor does not release an event that was
  // never filled in.
  bool valid = false;
  ~event() {
    if (valid) yaml_event_delete(&e);
  }
};

class parser {
 public:
  // libyaml keeps a pointer to the input instead of copying it, so the text is held in text_ for
  // the parser's lifetime. Empty input is replaced by a single newline.
  explicit parser(std::string_view text) : text_(text.empty() ? std::string("\n") : std::string(text)) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
  }
  ~parser() { yaml_parser_delete(&p_); }
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // The first document, or null for a stream without one.
  std::unique_ptr<node> parse() {
    // libyaml delivers a stream start, then either the stream end or a document start, the root
    // node's events and a document end. Each check below holds the parser to that order.
    next();
    if (ev_->e.type != YAML_STREAM_START_EVENT) fail();
    next();
    if (ev_->e.type == YAML_STREAM_END_EVENT) return nullptr;
    if (ev_->e.type != YAML_DOCUMENT_START_EVENT) fail();
    auto doc = std::make_unique<node>();
    doc->kind = documentNode;
    setPosition(*doc);
    // Must be set before parseNode runs, because anchor() writes into this node's table.
    doc_ = doc.get();
    next();
    doc->children.push_back(parseNode(0));
    next();
    if (ev_->e.type != YAML_DOCUMENT_END_EVENT) fail();
    // The event after the document is read; the rest of the stream is not.
    next();
    return doc;
  }

  size_t nodeCount() const { return nodes_; }

 private:
  void next() {
    // Replacing the pointer destroys the previous event, so references into it end here.
    ev_ = std::make_unique<event>();
    if (!yaml_parser_parse(&p_, &ev_->e)) fail();
    ev_->valid = true;
  }

  [[noreturn]] void fail() {
    // Prefers the mark of the problem itself and falls back to the mark of its context. A line of
    // 0 counts as unknown and leaves the prefix out.
    size_t line = p_.problem_mark.line != 0 ? p_.problem_mark.line : p_.context_mark.line;
    std::string where = line != 0 ? lang::Sprintf("line %d: ", line) : std::string();
    std::string msg = p_.problem != nullptr ? std::string(p_.problem) : std::string("unknown problem parsing YAML content");
    throw yamlError{lang::NewError(where + msg)};
  }

  void setPosition(node& n) const {
    n.line = static_cast<int>(ev_->e.start_mark.line);
    n.column = static_cast<int>(ev_->e.start_mark.column);
  }

  void anchor(node* n, const yaml_char_t* name) {
    if (name != nullptr) doc_->anchors[reinterpret_cast<const char*>(name)] = n;
  }

  static std::string text(const yaml_char_t* s) { return s == nullptr ? std::string() : reinterpret_cast<const char*>(s); }

  // Builds the node of the current event (and of the events that belong to it).
  std::unique_ptr<node> parseNode(int depth) {
    if (depth > kMaxDepth) failf(lang::Sprintf("exceeded max depth of %d", kMaxDepth));
    // Counts nodes for the decoder's alias budget; an alias counts as one node here, whatever it
    // expands to.
    nodes_++;
    auto n = std::make_unique<node>();
    setPosition(*n);
    // Refers into the current event, which the next call of next() destroys, so the collection
    // cases read tag and anchor before they advance.
    yaml_event_t& e = ev_->e;
    switch (e.type) {
      case YAML_ALIAS_EVENT:
        n->kind = aliasNode;
        n->value = text(e.data.alias.anchor);
        return n;
      case YAML_SCALAR_EVENT: {
        n->kind = scalarNode;
        // Uses the given length, so a scalar that contains a NUL character is kept whole.
        n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n->tag = text(e.data.scalar.tag);
        n->implicit = e.data.scalar.plain_implicit != 0;
        if (e.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) {
          n->originalValue = "\"" + n->value + "\"";
        } else if (e.data.scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE) {
          n->originalValue = "'" + n->value + "'";
        } else {
          n->originalValue = n->value;
        }
        anchor(n.get(), e.data.scalar.anchor);
        return n;
      }
      case YAML_SEQUENCE_START_EVENT:
        n->kind = sequenceNode;
        n->tag = text(e.data.sequence_start.tag);
        // Registered before the children are parsed, so an alias inside the sequence can already
        // name it. The decoder reports such a loop when it expands the alias.
        anchor(n.get(), e.data.sequence_start.anchor);
        for (next(); ev_->e.type != YAML_SEQUENCE_END_EVENT; next()) n->children.push_back(parseNode(depth + 1));
        return n;
      case YAML_MAPPING_START_EVENT:
        n->kind = mappingNode;
        n->tag = text(e.data.mapping_start.tag);
        anchor(n.get(), e.data.mapping_start.anchor);
        // Keys and values are appended in turn, so children holds pairs: even positions are keys,
        // odd ones their values.
        for (next(); ev_->e.type != YAML_MAPPING_END_EVENT; next()) n->children.push_back(parseNode(depth + 1));
        return n;
      default:
        throw yamlError{lang::NewError(lang::Sprintf("yaml: attempted to parse unknown event: %d", e.type))};
    }
  }

  std::string text_;
  yaml_parser_t p_{};
  std::unique_ptr<event> ev_;
  node* doc_ = nullptr;
  size_t nodes_ = 0;
};

// ---- resolution -------------------------------------------------------------------------------

struct resolveMapItem {
  lang::Value value;
  std::string tag;
};

// Classifies a plain scalar by its first character: D for digits, S for signs, a dot for itself
// and M for letters that may start a word in resolveMap(). A zero entry means the text is a string
// without further tests, as for abc.
const std::array<char, 256>& resolveTable() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> t{};
    for (char c = '0'; c <= '9'; c++) t[static_cast<unsigned char>(c)] = 'D';
    t['+'] = 'S';
    t['-'] = 'S';
    t['.'] = '.';
    for (char c : std::string_view("yYnNtTfFoO~")) t[static_cast<unsigned char>(c)] = 'M';
    return t;
  }();
  return table;
}

// Exact spellings with a fixed value; other capitalisations such as yEs are not listed and stay
// strings. Built on first use and never destroyed.
const std::map<std::string, resolveMapItem, std::less<>>& resolveMap() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, resolveMapItem, std::less<>>();
    auto add = [&](std::initializer_list<const char*> texts, const lang::Value& v, const std::string& tag) {
      for (const char* s : texts) (*out)[s] = resolveMapItem{v, tag};
    };
    add({"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}, lang::Value(true), kBoolTag);
    add({"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}, lang::Value(false), kBoolTag);
    add({"", "~", "null", "Null", "NULL"}, lang::Value(), kNullTag);
    add({".nan", ".NaN", ".NAN"}, lang::Value(std::numeric_limits<double>::quiet_NaN()), kFloatTag);
    add({".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}, lang::Value(std::numeric_limits<double>::infinity()),
        kFloatTag);
    add({"-.inf", "-.Inf", "-.INF"}, lang::Value(-std::numeric_limits<double>::infinity()), kFloatTag);
    add({"<<"}, lang::Value("<<"), kMergeTag);
    return out;
  }();
  return *m;
}

// Tags whose text goes through type resolution, including no tag at all. Others, such as binary or
// an application's own tag, are returned by resolveText with the text unchanged.
bool resolvableTag(std::string_view tag) {
  return tag.empty() || tag == kIntTag || tag == kStrTag || tag == kBoolTag || tag == kNullTag || tag == kFloatTag;
}

// A float in decimal or hexadecimal-mantissa notation (no inf/nan words).
bool readFloat(std::string_view s, double& out) {
  // The letters i and n occur in inf and nan but not in a decimal or hexadecimal number. Rejecting
  // them leaves +inf a string, while +.inf gets its value from resolveMap().
  for (char c : s) {
    const char l = lang::ToLowerASCII(c);
    if (l == 'i' || l == 'n') return false;
  }
  auto f = parse::ParseFloat(s);
  if (!f) return false;
  out = *f;
  return true;
}

struct resolved {
  std::string tag;
  lang::Value value;
};

resolved resolveText(const std::string& tag, const std::string& in) {
  if (!resolvableTag(tag)) return {tag, lang::Value(in)};
  // The string result stands unless a later step recognises the text.
  resolved r{kStrTag, lang::Value(in)};
  // Empty text gets a nonzero hint so that it reaches the table lookup, where it is listed as
  // null.
  const char hint = in.empty() ? 'N' : resolveTable()[static_cast<unsigned char>(in[0])];
  if (hint != 0 && tag != kStrTag) {
    const auto& m = resolveMap();
    if (auto it = m.find(in); it != m.end()) {
      r = {it->second.tag, it->second.value};
    } else if (hint == '.') {
      double f = 0;
      if (readFloat(in, f)) r = {kFloatTag, lang::Value(f)};
    } else if (hint == 'D' || hint == 'S') {
      std::string plain;
      // Underscores may group digits, so 1_000 is read as 1000. If no number parser accepts the
      // rest, the result keeps the text with its underscores.
      std::copy_if(in.begin(), in.end(), std::back_inserter(plain), [](char c) { return c != '_'; });
      double f = 0;
      // Integers are tried before floats so that 1 stays an integer. The unsigned attempt catches
      // values too large for the signed one.
      if (auto i = parse::ParseInt(plain)) {
        r = {kIntTag, lang::Value::Int(*i)};
      } else if (auto u = parse::ParseUint(plain)) {
        r = {kIntTag, lang::Value::Uint64(*u)};
      } else if (readFloat(plain, f)) {
        r = {kFloatTag, lang::Value(f)};
      }
    }
  }
  // An explicit tag must match the type found: !!int abc resolves to a string and fails with
  // cannot decode !!str `abc` as a !!int.
  if (!tag.empty() && tag != r.tag && tag != kStrTag) {
    failf(lang::Sprintf("cannot decode %s `%s` as a %s", shortTag(r.tag), in, shortTag(tag)));
  }
  return r;
}

// ---- decoding -----------------------------------------------------------------------------------

class decoder {
 public:
  decoder(const node* doc, size_t documentNodes)
      : doc_(doc), aliasLimit_(std::max(kMinAliasNodes, kAliasNodesPerNode * documentNodes)) {}

  lang::Value unmarshal(const node* n, int depth) {
    if (depth > kMaxDepth) failf(lang::Sprintf("exceeded max depth of %d", kMaxDepth));
    // Counts nodes decoded while at least one alias is being expanded. The total is not reset
    // between aliases, so many small expansions use up the same budget as a large one.
    if (aliasDepth_ > 0 && ++aliasNodes_ > aliasLimit_) failf("document contains excessive aliasing");
    switch (n->kind) {
      case documentNode:
        return n->children.empty() ? lang::Value() : unmarshal(n->children[0].get(), depth + 1);
      case aliasNode:
        return alias(n, depth);
      case scalarNode:
        return scalar(n);
      case sequenceNode: {
        lang::List items;
        items.reserve(n->children.size());
        for (const auto& c : n->children) items.push_back(unmarshal(c.get(), depth + 1));
        return lang::Value(std::move(items));
      }
      case mappingNode: {
        lang::Map m;
        mappingInto(n, m, depth);
        return lang::Value(std::move(m));
      }
      default:
        failf(lang::Sprintf("cannot decode node of kind %d", n->kind));
    }
  }

 private:
  const node* anchored(const node* a) const {
    auto it = doc_->anchors.find(a->value);
    if (it == doc_->anchors.end()) failf(lang::Sprintf("unknown anchor '%s' referenced", a->value));
    return it->second;
  }

  // Decodes the anchored node of `a` with `fn`, guarding against recursion.
  template <class Fn>
  auto throughAlias(const node* a, Fn fn) {
    const node* target = anchored(a);
    // Holds the names being expanded right now, not those already seen. Using an anchor twice side
    // by side is fine; meeting it again inside its own expansion, as in &a [*a], is an error.
    if (aliases_.contains(a->value)) failf(lang::Sprintf("anchor '%s' value contains itself", a->value));
    aliases_.insert(a->value);
    aliasDepth_++;
    // Runs on return and also when fn throws, so the name and the depth are restored on both
    // paths.
    lang::Cleanup restore([this, name = a->value] {
      aliasDepth_--;
      aliases_.erase(name);
    });
    return fn(target);
  }

  lang::Value alias(const node* n, int depth) {
    return throughAlias(n, [&](const node* target) { return unmarshal(target, depth + 1); });
  }

  lang::Value scalar(const node* n) {
    lang::Value v;
    // A quoted scalar without a tag skips resolution, so "8080" stays a string while a plain 8080
    // becomes a number.
    if (n->tag.empty() && !n->implicit) {
      v = lang::Value(n->value);
    } else {
      resolved r = resolveText(n->tag, n->value);
      // resolveText passes binary text through untouched, and it is decoded into raw bytes here.
      if (r.tag == kBinaryTag) {
        std::string bytes;
        if (!lang::DecodeBase64(r.value.AsString(), bytes)) failf("!!binary value contains invalid base64 data");
        v = lang::Value(std::move(bytes));
      } else {
        v = std::move(r.value);
      }
    }
    return v;
  }

  // A quoted << without the merge tag is an ordinary key.
  static bool isMerge(const node* key) {
    return key->kind == scalarNode && key->value == "<<" && (key->implicit || key->tag == kMergeTag);
  }

  [[noreturn]] static void failWantMap() { failf("map merge requires map or sequence of maps as the value"); }

  void mappingInto(const node* n, lang::Map& out, int depth) {
    // Pairs are applied in document order into the same map, so a repeated key keeps its last
    // value and a key written after a merge replaces the merged one.
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      const node* key = n->children[i].get();
      const node* value = n->children[i + 1].get();
      if (isMerge(key)) {
        merge(value, out, depth);
        continue;
      }
      // The decoded key serves to reject lists and maps. The stored key is the scalar's spelling,
      // so a plain yes stays yes and does not become true.
      lang::Value k = unmarshal(key, depth + 1);
      if (k.IsList() || k.IsMapLike()) failf(lang::Sprintf("invalid map key: %#v", k));
      // An alias names the key its anchored scalar spells.
      const node* spelled = key->kind == aliasNode ? anchored(key) : key;
      out[spelled->originalValue] = unmarshal(value, depth + 1);
    }
  }

  // Decodes a mapping, or an alias of one, into `out`.
  void mapInto(const node* n, lang::Map& out, int depth) {
    if (n->kind == mappingNode) {
      mappingInto(n, out, depth + 1);
      return;
    }
    // Merging through an alias uses the same recursion guard as a plain alias, so an anchored map
    // that merges itself is reported instead of looping.
    throughAlias(n, [&](const node* target) {
      if (target->kind != mappingNode) failWantMap();
      mappingInto(target, out, depth + 1);
      return 0;
    });
  }

  bool isMapOrAliasOfMap(const node* n) const {
    if (n->kind == mappingNode) return true;
    if (n->kind != aliasNode) return false;
    auto it = doc_->anchors.find(n->value);
    return it == doc_->anchors.end() || it->second->kind == mappingNode;  // a missing anchor fails later
  }

  void merge(const node* n, lang::Map& out, int depth) {
    switch (n->kind) {
      case mappingNode:
      case aliasNode:
        // Checked before anything is decoded, so merging a scalar or a list alias gives the merge
        // error.
        if (!isMapOrAliasOfMap(n)) failWantMap();
        mapInto(n, out, depth);
        return;
      case sequenceNode:
        // Earlier items win: apply from the last to the first.
        for (size_t i = n->children.size(); i-- > 0;) {
          const node* item = n->children[i].get();
          if (!isMapOrAliasOfMap(item)) failWantMap();
          mapInto(item, out, depth);
        }
        return;
      default:
        failWantMap();
    }
  }

  const node* doc_;
  std::set<std::string> aliases_;
  int aliasDepth_ = 0;
  size_t aliasNodes_ = 0;
  size_t aliasLimit_;
};

std::string errnoText(int e) {
  std::string reason = std::strerror(e);
  // Turns strerror's No such file or directory into no such file or directory.
  if (!reason.empty()) reason[0] = lang::ToLowerASCII(reason[0]);
  return reason;
}

// The whole file, with Go's error texts ("open <path>: <reason>", "read <path>: <reason>").
lang::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lang::Fail(lang::NewError("open " + path + ": " + errnoText(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int e = errno;
      ::close(fd);
      return lang::Fail(lang::NewError("read " + path + ": " + errnoText(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// Returns null on success. A stream without a document yields a null value and counts as success;
// on an error out keeps its previous value, because it is assigned only after decoding has
// finished.
lang::error decode(std::string_view text, lang::Value& out) {
  try {
    parser p(text);
    std::unique_ptr<node> doc = p.parse();
    if (!doc) {
      out = lang::Value();
      return nullptr;
    }
    // The node count is final once parse() has returned, and the decoder sizes its alias budget
    // from it.
    decoder d(doc.get(), p.nodeCount());
    out = d.unmarshal(doc.get(), 0);
    return nullptr;
  } catch (const yamlError& e) {
    return e.err;
  }
}

lang::Result<ConfigPtr> NewConfig(std::string_view text, const Options& opts) {
  lang::Value v;
  if (lang::error err = decode(text, v)) return lang::Fail(err);
  return Config::NewFrom(v, opts);
}

lang::Result<ConfigPtr> NewConfigWithFile(const std::string& path, const Options& opts) {
  auto text = readFile(path);
  if (!text) return lang::Fail(text.error());
  Options all;
  all.reserve(opts.size() + 1);
  // The path goes in ahead of the caller's options, whose own order is kept.
  all.push_back(MetaData(path));
  all.insert(all.end(), opts.begin(), opts.end());
  return NewConfig(*text, all);
}

}  // namespace framework::lib::cfgtree::yaml
