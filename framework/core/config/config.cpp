/*
 * Wraps a cfgtree tree in a Config handle and passes reads, writes and merges on to it. Calls that
 * take options get one fixed set, so names and values are treated alike wherever a tree is built,
 * read or merged. A handle may hold no tree: operations that can report an error then return one,
 * and the plain queries give false, an empty result or the caller's default. Options registered by
 * name live in a process-wide, locked registry and are added when unpack options are assembled.
 */
#include "framework/core/config/config.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/yaml/yaml.h"

namespace framework::core::config {

namespace {

// mu guards options. The map is sorted by name, so the options come out in the same order however
// they were registered.
struct OptionRegistry {
  std::shared_mutex mu;
  std::map<std::string, cfgtree::Option> options;
};

// Created on first use, so registration also works from static initializers. It is never deleted,
// so it stays valid while other statics are destroyed at exit.
OptionRegistry& Registry() {
  static auto* r = new OptionRegistry();
  return *r;
}

lang::error NullHandle() { return lang::NewError("config: null configuration handle"); }

}  // namespace

// Built once and returned by reference, so the reference stays valid for the life of the process.
const cfgtree::Options& configOpts() {
  static const cfgtree::Options opts = {
      cfgtree::PathSep("."),
      cfgtree::AppendHandling,
      cfgtree::VarExp,
      cfgtree::ResolveNOOP,
      cfgtree::DefaultParseConfig(cfgtree::parse::LiteralParseConfig),
  };
  return opts;
}

// Registering a name again replaces the earlier option.
void RegisterOption(const std::string& name, cfgtree::Option option) {
  OptionRegistry& r = Registry();
  std::unique_lock lock(r.mu);
  r.options[name] = std::move(option);
}

// Returns a copy made under the shared lock, so callers can use it unlocked and later
// registrations do not change it.
cfgtree::Options RegisteredOptions() {
  OptionRegistry& r = Registry();
  std::shared_lock lock(r.mu);
  cfgtree::Options out;
  out.reserve(r.options.size());
  for (const auto& [name, opt] : r.options) out.push_back(opt);
  return out;
}

// The order is fixed: the base set, then registered options by name, then the caller's extras. The
// other members here pass configOpts() alone, so a registered option has no effect on them.
cfgtree::Options Config::UnpackOptions(const cfgtree::Options& extra) {
  cfgtree::Options opts = configOpts();
  cfgtree::Options registered = RegisteredOptions();
  opts.insert(opts.end(), registered.begin(), registered.end());
  opts.insert(opts.end(), extra.begin(), extra.end());
  return opts;
}

// const covers the handle, not the tree: this and the setters below change the tree behind it.
lang::error Config::Merge(const lang::Value& from) const {
  if (!tree_) return NullHandle();
  return tree_->Merge(from, configOpts());
}

// Just the target handle is checked here; the source tree is passed on as it is.
lang::error Config::Merge(const Config& from) const {
  if (!tree_) return NullHandle();
  return tree_->Merge(from.tree_, configOpts());
}

lang::Result<Config> Config::Child(std::string_view name, int64_t idx) const {
  if (!tree_) return lang::Fail(NullHandle());
  auto c = tree_->Child(name, idx, configOpts());
  if (!c) return lang::Fail(c.error());
  return Config(*c);
}

lang::Result<bool> Config::Bool(std::string_view name, int64_t idx) const {
  if (!tree_) return lang::Fail(NullHandle());
  return tree_->Bool(name, idx, configOpts());
}

lang::Result<std::string> Config::String(std::string_view name, int64_t idx) const {
  if (!tree_) return lang::Fail(NullHandle());
  return tree_->String(name, idx, configOpts());
}

lang::Result<int64_t> Config::Int(std::string_view name, int64_t idx) const {
  if (!tree_) return lang::Fail(NullHandle());
  return tree_->Int(name, idx, configOpts());
}

lang::Result<double> Config::Float(std::string_view name, int64_t idx) const {
  if (!tree_) return lang::Fail(NullHandle());
  return tree_->Float(name, idx, configOpts());
}

lang::error Config::SetBool(std::string_view name, int64_t idx, bool v) const {
  if (!tree_) return NullHandle();
  return tree_->SetBool(name, idx, v, configOpts());
}

lang::error Config::SetInt(std::string_view name, int64_t idx, int64_t v) const {
  if (!tree_) return NullHandle();
  return tree_->SetInt(name, idx, v, configOpts());
}

lang::error Config::SetFloat(std::string_view name, int64_t idx, double v) const {
  if (!tree_) return NullHandle();
  return tree_->SetFloat(name, idx, v, configOpts());
}

lang::error Config::SetString(std::string_view name, int64_t idx, std::string v) const {
  if (!tree_) return NullHandle();
  return tree_->SetString(name, idx, std::move(v), configOpts());
}

lang::error Config::SetChild(std::string_view name, int64_t idx, const Config& child) const {
  if (!tree_) return NullHandle();
  return tree_->SetChild(name, idx, child.tree_, configOpts());
}

// A null handle looks the same as a missing field. CountField reports it as an error instead.
bool Config::HasField(std::string_view name) const { return tree_ && tree_->HasField(name); }

lang::Result<int64_t> Config::CountField(std::string_view name) const {
  if (!tree_) return lang::Fail(NullHandle());
  return tree_->CountField(name);
}

bool Config::IsDict() const { return tree_ && tree_->IsDict(); }
bool Config::IsArray() const { return tree_ && tree_->IsArray(); }

std::vector<std::string> Config::GetFields() const {
  if (!tree_) return {};
  return tree_->GetFields();
}

// The separator is written out here and in PathOf, and must stay the same as PathSep in configOpts
// for a returned path to work as a name.
std::string Config::Path() const { return tree_ ? tree_->Path(".") : std::string(); }

// Without a tree there is no parent path, so the field name is returned alone.
std::string Config::PathOf(std::string_view field) const {
  return tree_ ? tree_->PathOf(field, ".") : std::string(field);
}

// A null handle, a missing "enabled" and one that cannot be read as a bool all give def, so a
// mistyped value is not reported.
bool Config::Enabled(bool def) const {
  if (!tree_) return def;
  auto v = tree_->Bool("enabled", -1, configOpts());
  return v ? *v : def;
}

Config NewConfig() { return Config(cfgtree::Config::New()); }

lang::Result<Config> NewConfigFrom(const lang::Value& from) {
  auto c = cfgtree::Config::NewFrom(from, configOpts());
  if (!c) return lang::Fail(c.error());
  return Config(*c);
}

// Takes the base set plus metadata carrying source, so the tree is parsed with the same path and
// value rules that later reads use.
lang::Result<Config> NewConfigWithYAML(std::string_view text, const std::string& source) {
  cfgtree::Options opts = {cfgtree::MetaData(source)};
  opts.insert(opts.end(), configOpts().begin(), configOpts().end());
  auto c = cfgtree::yaml::NewConfig(text, opts);
  if (!c) return lang::Fail(c.error());
  return Config(*c);
}

// Merges in list order into a fresh tree, so the first config is a source like the others and not
// the target. The first error ends the merge and the partial result is dropped. An empty list
// gives an empty config.
lang::Result<Config> MergeConfigs(const std::vector<Config>& cfgs) {
  Config out = NewConfig();
  for (const Config& c : cfgs) {
    if (lang::error err = out.Merge(c)) return lang::Fail(err);
  }
  return out;
}

}  // namespace framework::core::config
