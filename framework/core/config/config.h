// File: config.h
// The framework's handle on a configuration tree, with one fixed set of
// default options, and the registry of named options that every Unpack
// applies (the application registers the key-store resolver as "keystore").
//
//   auto cfg = config::NewConfigWithYAML(text, "ruvo.yml");
//   if (!cfg) return cfg.error();
//   ServerSettings s;                       // defaults: the values held before
//   if (lang::error err = cfg->Unpack(&s)) return err;
//   bool on = cfg->Enabled(true);
//
// The default options, in this order: the path separator ".", arrays
// appended on merge, variable expansion, references that no resolver answers
// kept as their own "$[[name]]" text, and literal parsing of resolved texts.
//
// A Config is a shared handle: copying it shares the tree (FromConfig and
// tree() convert between the two for nothing). Trees are not synchronised:
// build one on one thread, then only read it. Options and path filters are
// meant to be registered during start-up; registration is locked, so a late
// registration is safe but applies only to later operations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/lib/cfgtree/unpack.h"

namespace framework::core::config {

namespace lang = framework::core::lang;
namespace cfgtree = framework::lib::cfgtree;

// The default options (made once).
const cfgtree::Options& configOpts();

// Stores `option` under `name`; a later registration under the same name
// replaces the earlier one. Nothing is ever unregistered.
void RegisterOption(const std::string& name, cfgtree::Option option);
// The registered options (in no fixed order).
cfgtree::Options RegisteredOptions();

class Config {
 public:
  // The null handle.
  Config() = default;
  explicit Config(cfgtree::ConfigPtr tree) : tree_(std::move(tree)) {}

  explicit operator bool() const { return tree_ != nullptr; }
  const cfgtree::ConfigPtr& tree() const { return tree_; }

  // Merges a program value (map, list, record, tree) into this tree.
  lang::error Merge(const lang::Value& from) const;
  lang::error Merge(const Config& from) const;

  // Unpacks into `target` with the default options, then every registered
  // option, then `extra`.
  template <class T>
  lang::error Unpack(T* target, const cfgtree::Options& extra = {}) const {
    return cfgtree::Unpack(tree_, target, UnpackOptions(extra));
  }
  // The option list Unpack uses.
  static cfgtree::Options UnpackOptions(const cfgtree::Options& extra);

  // Access with the default options; `idx` -1 means a plain field.
  lang::Result<Config> Child(std::string_view name, int64_t idx) const;
  lang::Result<bool> Bool(std::string_view name, int64_t idx) const;
  lang::Result<std::string> String(std::string_view name, int64_t idx) const;
  lang::Result<int64_t> Int(std::string_view name, int64_t idx) const;
  lang::Result<double> Float(std::string_view name, int64_t idx) const;
  lang::error SetBool(std::string_view name, int64_t idx, bool v) const;
  lang::error SetInt(std::string_view name, int64_t idx, int64_t v) const;
  lang::error SetFloat(std::string_view name, int64_t idx, double v) const;
  lang::error SetString(std::string_view name, int64_t idx, std::string v) const;
  lang::error SetChild(std::string_view name, int64_t idx, const Config& child) const;

  // Without options: `name` is one key, not a path.
  bool HasField(std::string_view name) const;
  lang::Result<int64_t> CountField(std::string_view name) const;
  bool IsDict() const;
  bool IsArray() const;
  std::vector<std::string> GetFields() const;

  // The tree's path, and a field's path, joined with ".".
  std::string Path() const;
  std::string PathOf(std::string_view field) const;

  // The `enabled` member; `def` when the handle is null, the member is
  // missing, or it does not decode as a bool.
  bool Enabled(bool def) const;

 private:
  cfgtree::ConfigPtr tree_;
};

// An empty tree.
Config NewConfig();
// A tree built from a map, record or list with the default options.
lang::Result<Config> NewConfigFrom(const lang::Value& from);
// YAML text parsed with `source` as every value's source name, then the
// default options.
lang::Result<Config> NewConfigWithYAML(std::string_view text, const std::string& source);
// A new tree into which each given tree is merged in order with the default
// options; the first merge failure is returned.
lang::Result<Config> MergeConfigs(const std::vector<Config>& cfgs);
// The same object viewed as a Config.
inline Config FromConfig(cfgtree::ConfigPtr tree) { return Config(std::move(tree)); }

}  // namespace framework::core::config
