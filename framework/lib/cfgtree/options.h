// File: options.h
// The options record that every operation of the library builds once per
// call from the defaults and the caller's option list, and the value
// handling by path (field handling trees) used while merging.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/lib/cfgtree/config.h"
#include "framework/lib/cfgtree/parse/parse.h"
#include "framework/lib/cfgtree/value.h"

namespace framework::lib::cfgtree {

// Value handling of merges and of unpacking into existing lists.
using configHandling = uint8_t;
inline constexpr configHandling cfgDefaultHandling = 0;
inline constexpr configHandling cfgMergeValues = 1;
inline constexpr configHandling cfgReplaceValue = 2;
inline constexpr configHandling cfgArrAppend = 3;
inline constexpr configHandling cfgArrPrepend = 4;

struct options {
  std::string tag = "config";
  std::string validatorTag = "validate";
  std::string pathSep;
  std::shared_ptr<const Meta> meta;
  std::vector<ConfigPtr> env;
  std::vector<Resolver> resolvers;
  bool varexp = false;
  bool noParse = false;
  configHandling configValueHandling = cfgDefaultHandling;
  ConfigPtr fieldHandlingTree;
  std::shared_ptr<valueCache> parsed;
  std::shared_ptr<fieldSet> activeFields;
  bool resolveRef = false;
  std::optional<parse::Config> defaultParseConfig;
  bool noResolve = false;

  // While a dynamic value is evaluated: the references that led to it, and
  // the references its evaluation met so far (for cycle detection). Values
  // created from the evaluated text carry both as their ancestry.
  std::shared_ptr<const std::vector<std::string>> evalAncestry;
  std::shared_ptr<std::vector<std::string>> evalReferenced;
  // Set while the text of a dynamic value is normalised: the ancestry of the
  // dynamic values created from it.
  std::shared_ptr<const std::vector<std::string>> newAncestry;
};

// Restores the options' active field set when it goes out of scope; child()
// opens a nested set in between.
class scopeGuard {
 public:
  explicit scopeGuard(options& opts) : opts_(opts), saved_(opts.activeFields) {}
  ~scopeGuard() { opts_.activeFields = saved_; }
  scopeGuard(const scopeGuard&) = delete;
  scopeGuard& operator=(const scopeGuard&) = delete;
  void child() { opts_.activeFields = newFieldSet(saved_); }

 private:
  options& opts_;
  std::shared_ptr<fieldSet> saved_;
};

// The defaults with a fresh cache and outermost scope, then `list` applied in order.
options makeOptions(const Options& list);

// Value handling by path: (handling, child, found).
struct fieldHandlingResult {
  configHandling handling = cfgDefaultHandling;
  ConfigPtr child;
  bool found = false;
};
fieldHandlingResult fieldHandling(const ConfigPtr& tree, std::string_view name, int64_t idx);
lang::Result<ConfigPtr> includeWildcard(const ConfigPtr& child, const ConfigPtr& tree);
// The options for the value under `name` / position `idx`: unchanged, or a
// copy (sharing cache and scope) with the handling and handling tree of that path.
lang::Result<options> fieldOptsOverride(const options& opts, std::string_view name, int64_t idx);

}  // namespace framework::lib::cfgtree
