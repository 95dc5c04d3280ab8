// File: config.h
// The configuration tree: a tree of typed values (null, bool, signed and
// unsigned 64-bit integers, floats, texts, sub-trees and dynamic values that
// are computed when read) with paths, typed getters and setters, merging of
// program values and `$[[...]]` references resolved through resolvers.
//
//   auto cfg = cfgtree::Config::NewFrom(value, {cfgtree::PathSep("."), cfgtree::VarExp});
//   if (!cfg) return cfg.error();
//   auto port = (*cfg)->Int("server.port", -1, {cfgtree::PathSep(".")});
//   lang::error err = (*cfg)->Merge(other, {cfgtree::PathSep("."), cfgtree::AppendHandling});
//
// Every value and tree records its place (parent and key or position) so that
// errors name the full path of the offending value, and refers to the
// metadata (`Meta`, e.g. the file name) of the source it came from.
//
// Ownership: trees are held by std::shared_ptr; a tree owns its values and
// sub-trees, and parents are referenced weakly, so a sub-tree taken out of a
// larger tree stays valid on its own (its paths then stop where the released
// ancestors were).
// Threads: the library takes no locks. Reading operations (getters, Has,
// paths, FlattenedKeys) may run on several threads at once; setters, Remove
// and Merge need exclusive access, which the caller provides.
//
// Every method takes a list of options (see the option constructors below);
// each call builds its own options record from the defaults and the list, in
// order. The default path separator is empty: every name is one key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/lib/cfgtree/parse/parse.h"

namespace framework::lib::cfgtree {

namespace lang = framework::core::lang;

class Config;
class value;
struct options;

using ConfigPtr = std::shared_ptr<Config>;
using valuePtr = std::shared_ptr<value>;

// Where the values came from; shared by all values created under one options record.
struct Meta {
  std::string Source;
};

// An option changes the options record of one call.
using Option = std::function<void(options&)>;
using Options = std::vector<Option>;

// What a resolver answers for a reference: the text and the parse settings
// to read it with.
struct Resolved {
  std::string text;
  parse::Config config;
};
// Resolves a reference's path text ("a.b" for `$[[a.b]]`). Resolvers are
// asked from the one added last to the first; the first that answers without
// error decides.
using Resolver = std::function<lang::Result<Resolved>(const std::string& name)>;

// ---- options ----------------------------------------------------------------

// Sets the path separator ("." makes "a.b.0" the key a, the key b, position 0).
Option PathSep(std::string sep);
// Gives every value created under these options the metadata {Source: source}
// (one record, made now, shared by every call the option is used with).
Option MetaData(std::string source);
// Appends a resolver.
Option Resolve(Resolver resolver);
// Parse settings for the text of spliced values (default: StructuredParseConfig).
Option DefaultParseConfig(parse::Config config);
// Strings entering a tree are parsed for `$[[...]]` references.
void VarExp(options& o);
// Appends a resolver answering "$[[" + name + "]]" with LiteralParseConfig, so
// references no other resolver answers stay as written.
void ResolveNOOP(options& o);
// References evaluate to their own text "$[[name]]" instead of being resolved.
void NoResolve(options& o);
// Array handling of merges: replace, append, prepend.
void ReplaceHandling(options& o);
void AppendHandling(options& o);
void PrependHandling(options& o);
// Value handling for the values at the given paths (and below them); an
// element "**" matches any number of levels ("**.processors"). Dotted paths
// are split with the separator in force when the option is applied, so a
// PathSep option must come earlier in the list.
Option FieldMergeHandling(std::vector<std::string> paths);
Option FieldReplaceHandling(std::vector<std::string> paths);
Option FieldAppendHandling(std::vector<std::string> paths);
Option FieldPrependHandling(std::vector<std::string> paths);

// ---- tree ---------------------------------------------------------------------

// Where a value or tree sits: its parent tree and its key or position.
struct context {
  std::weak_ptr<Config> parent;
  std::string field;

  bool empty() const { return parent.expired(); }
  ConfigPtr getParent() const { return parent.lock(); }
  // The path from the outermost ancestor, elements joined with `sep`.
  std::string path(std::string_view sep) const;
  std::string pathOf(std::string_view field, std::string_view sep) const;
};

// The contents of one tree: a dictionary part and an array part, each
// absent until first set (an absent and a present empty array part differ).
struct fields {
  std::optional<std::map<std::string, valuePtr, std::less<>>> d;
  std::optional<std::vector<valuePtr>> a;

  valuePtr get(std::string_view name) const;
  bool del(std::string_view name);
  bool delAt(int64_t i);
  void set(std::string_view name, valuePtr v);
  void setAt(int64_t i, const ConfigPtr& parent, valuePtr v);
  void append(const ConfigPtr& parent, const std::vector<valuePtr>& values);
  size_t arrayLen() const { return a ? a->size() : 0; }
  size_t dictLen() const { return d ? d->size() : 0; }
};

class Config : public std::enable_shared_from_this<Config> {
  struct Private {};

 public:
  explicit Config(Private) {}
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // An empty tree without place or metadata.
  static ConfigPtr New();
  // New() followed by Merge(from, opts).
  static lang::Result<ConfigPtr> NewFrom(const lang::Value& from, const Options& opts = {});
  static lang::Result<ConfigPtr> NewFrom(const ConfigPtr& from, const Options& opts = {});

  bool IsDict() const { return fields_.d.has_value(); }
  bool IsArray() const { return fields_.a.has_value(); }
  // Keys of the dictionary part (empty when there is none).
  std::vector<std::string> GetFields() const;
  // Whether the dictionary part has exactly this key (not parsed as a path).
  bool HasField(std::string_view name) const;
  std::string Path(std::string_view sep) const;
  std::string PathOf(std::string_view field, std::string_view sep) const;
  // The enclosing tree, or null for a root.
  ConfigPtr Parent() const;
  // Sorted paths of all leaves (separator "." unless PathSep gives one).
  lang::Result<std::vector<std::string>> FlattenedKeys(const Options& opts = {}) const;

  // Paths: `name` is parsed with the separator; `idx` >= 0 adds a position
  // after it (-1: none); an empty name with idx addresses a position.
  lang::Result<bool> Has(std::string_view name, int64_t idx, const Options& opts = {}) const;
  lang::Result<bool> Remove(std::string_view name, int64_t idx, const Options& opts = {});
  // Length of the entry `name` (a list: its length; object or scalar: 1;
  // null: 0); for the empty name the array length plus the key count.
  lang::Result<int64_t> CountField(std::string_view name, const Options& opts = {}) const;

  lang::Result<bool> Bool(std::string_view name, int64_t idx, const Options& opts = {}) const;
  lang::Result<std::string> String(std::string_view name, int64_t idx, const Options& opts = {}) const;
  lang::Result<int64_t> Int(std::string_view name, int64_t idx, const Options& opts = {}) const;
  lang::Result<uint64_t> Uint(std::string_view name, int64_t idx, const Options& opts = {}) const;
  lang::Result<double> Float(std::string_view name, int64_t idx, const Options& opts = {}) const;
  lang::Result<ConfigPtr> Child(std::string_view name, int64_t idx, const Options& opts = {}) const;

  lang::error SetBool(std::string_view name, int64_t idx, bool v, const Options& opts = {});
  lang::error SetInt(std::string_view name, int64_t idx, int64_t v, const Options& opts = {});
  lang::error SetUint(std::string_view name, int64_t idx, uint64_t v, const Options& opts = {});
  lang::error SetFloat(std::string_view name, int64_t idx, double v, const Options& opts = {});
  lang::error SetString(std::string_view name, int64_t idx, std::string v, const Options& opts = {});
  // Stores `child` itself (not a copy); a child that already sits in a tree keeps its place.
  lang::error SetChild(std::string_view name, int64_t idx, const ConfigPtr& child, const Options& opts = {});

  // Merges a program value into the tree: a map, list, described record,
  // tree (lang::Value from ConfigValue) or null (no change). Dictionaries merge
  // key by key, arrays by the array handling in force.
  lang::error Merge(const lang::Value& from, const Options& opts = {});
  lang::error Merge(const ConfigPtr& from, const Options& opts = {});

  // ---- state, for the library's own files ----
  context ctx_;
  std::shared_ptr<const Meta> metadata_;
  fields fields_;
  // This tree as a sub-tree value.
  valuePtr asValue();
};

// A tree carried inside a lang::Value (Kind::Native), e.g. as a map entry
// handed to Merge. Null trees give the null value.
lang::Value ConfigValue(const ConfigPtr& cfg);
// The tree inside a value made by ConfigValue, or null.
ConfigPtr ConfigFromValue(const lang::Value& v);

}  // namespace framework::lib::cfgtree
