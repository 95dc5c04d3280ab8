// File: value.h
// The value kinds of the configuration tree, their conversions, copies and
// natural forms, the cache of evaluated dynamic values and the scoped name
// set carried in the options record. Used by the library's own files (paths,
// merging, unpacking, YAML); programs use the methods of Config instead.
//
// Conversions answer bare reasons (ReasonTypeMismatch, ReasonOverflow,
// ReasonNegative or a number parser's error); the getters and unpacking wrap
// them in the conversion error that names the value's path and type name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/lib/cfgtree/config.h"

namespace framework::lib::cfgtree {

class dynValue;

enum class valueKind : uint8_t { Nil, Bool, Int, Uint, Float, String, Sub, Dynamic };

// The native type behind a value, which unpacking compares with its targets.
enum class nativeType : uint8_t { Bool, Int64, Uint64, Float64, String, Config };

struct typeInfo {
  std::string name;  // "any", "bool", "int", "uint", "float", "string", "object"
  nativeType native = nativeType::Config;
};

// The interface of every value. Methods taking options may evaluate a
// dynamic value (and use the options' cache); none changes the value.
class value {
 public:
  virtual ~value() = default;
  virtual valueKind kind() const = 0;

  virtual context Context() const = 0;
  virtual lang::Result<int64_t> Len(options& opts) const = 0;
  virtual void SetContext(const context& ctx) = 0;
  virtual bool canCache() const = 0;
  virtual valuePtr cpy(const context& ctx) const = 0;
  virtual std::shared_ptr<const Meta> meta() const = 0;
  // The natural form: bool, Int64, Uint64, Float64, String, Map, List, or
  // null for null and for an empty tree.
  virtual lang::Result<lang::Value> reify(options& opts) const = 0;
  virtual void setMeta(std::shared_ptr<const Meta> m) = 0;
  virtual lang::Result<bool> toBool(options& opts) const = 0;
  virtual lang::Result<ConfigPtr> toConfig(options& opts) const = 0;
  virtual lang::Result<double> toFloat(options& opts) const = 0;
  virtual lang::Result<int64_t> toInt(options& opts) const = 0;
  virtual lang::Result<std::string> toString(options& opts) const = 0;
  virtual lang::Result<uint64_t> toUint(options& opts) const = 0;
  virtual lang::Result<typeInfo> typ(options& opts) const = 0;
};

// Common part of every kind except the sub-tree; supplies the defaults.
class cfgPrimitive : public value {
 public:
  cfgPrimitive(context ctx, std::shared_ptr<const Meta> m) : ctx_(std::move(ctx)), metadata_(std::move(m)) {}
  context Context() const override { return ctx_; }
  lang::Result<int64_t> Len(options&) const override { return 1; }
  void SetContext(const context& ctx) override { ctx_ = ctx; }
  bool canCache() const override { return true; }
  std::shared_ptr<const Meta> meta() const override { return metadata_; }
  void setMeta(std::shared_ptr<const Meta> m) override { metadata_ = std::move(m); }
  lang::Result<bool> toBool(options&) const override;
  lang::Result<ConfigPtr> toConfig(options&) const override;
  lang::Result<double> toFloat(options&) const override;
  lang::Result<int64_t> toInt(options&) const override;
  lang::Result<std::string> toString(options&) const override;
  lang::Result<uint64_t> toUint(options&) const override;

 protected:
  context ctx_;
  std::shared_ptr<const Meta> metadata_;
};

class cfgNil final : public cfgPrimitive {
 public:
  using cfgPrimitive::cfgPrimitive;
  valueKind kind() const override { return valueKind::Nil; }
  lang::Result<int64_t> Len(options&) const override { return 0; }
  valuePtr cpy(const context& ctx) const override;
  lang::Result<lang::Value> reify(options&) const override { return lang::Value(); }
  lang::Result<ConfigPtr> toConfig(options&) const override;
  lang::Result<std::string> toString(options&) const override { return std::string("null"); }
  lang::Result<typeInfo> typ(options&) const override { return typeInfo{"any", nativeType::Config}; }
};

class cfgBool final : public cfgPrimitive {
 public:
  cfgBool(context ctx, std::shared_ptr<const Meta> m, bool b) : cfgPrimitive(std::move(ctx), std::move(m)), b(b) {}
  valueKind kind() const override { return valueKind::Bool; }
  valuePtr cpy(const context& ctx) const override;
  lang::Result<lang::Value> reify(options&) const override { return lang::Value(b); }
  lang::Result<bool> toBool(options&) const override { return b; }
  lang::Result<std::string> toString(options&) const override { return std::string(b ? "true" : "false"); }
  lang::Result<typeInfo> typ(options&) const override { return typeInfo{"bool", nativeType::Bool}; }
  bool b;
};

class cfgInt final : public cfgPrimitive {
 public:
  cfgInt(context ctx, std::shared_ptr<const Meta> m, int64_t i) : cfgPrimitive(std::move(ctx), std::move(m)), i(i) {}
  valueKind kind() const override { return valueKind::Int; }
  valuePtr cpy(const context& ctx) const override;
  lang::Result<lang::Value> reify(options&) const override { return lang::Value::Int64(i); }
  lang::Result<int64_t> toInt(options&) const override { return i; }
  lang::Result<uint64_t> toUint(options&) const override;
  lang::Result<double> toFloat(options&) const override { return static_cast<double>(i); }
  lang::Result<std::string> toString(options&) const override { return std::to_string(i); }
  lang::Result<typeInfo> typ(options&) const override { return typeInfo{"int", nativeType::Int64}; }
  int64_t i;
};

class cfgUint final : public cfgPrimitive {
 public:
  cfgUint(context ctx, std::shared_ptr<const Meta> m, uint64_t u) : cfgPrimitive(std::move(ctx), std::move(m)), u(u) {}
  valueKind kind() const override { return valueKind::Uint; }
  valuePtr cpy(const context& ctx) const override;
  lang::Result<lang::Value> reify(options&) const override { return lang::Value::Uint64(u); }
  lang::Result<int64_t> toInt(options&) const override;
  lang::Result<uint64_t> toUint(options&) const override { return u; }
  lang::Result<double> toFloat(options&) const override { return static_cast<double>(u); }
  lang::Result<std::string> toString(options&) const override { return std::to_string(u); }
  lang::Result<typeInfo> typ(options&) const override { return typeInfo{"uint", nativeType::Uint64}; }
  uint64_t u;
};

class cfgFloat final : public cfgPrimitive {
 public:
  cfgFloat(context ctx, std::shared_ptr<const Meta> m, double f) : cfgPrimitive(std::move(ctx), std::move(m)), f(f) {}
  valueKind kind() const override { return valueKind::Float; }
  valuePtr cpy(const context& ctx) const override;
  lang::Result<lang::Value> reify(options&) const override { return lang::Value(f); }
  lang::Result<int64_t> toInt(options&) const override;
  lang::Result<uint64_t> toUint(options&) const override;
  lang::Result<double> toFloat(options&) const override { return f; }
  lang::Result<std::string> toString(options&) const override;
  lang::Result<typeInfo> typ(options&) const override { return typeInfo{"float", nativeType::Float64}; }
  double f;
};

class cfgString final : public cfgPrimitive {
 public:
  cfgString(context ctx, std::shared_ptr<const Meta> m, std::string s)
      : cfgPrimitive(std::move(ctx), std::move(m)), s(std::move(s)) {}
  valueKind kind() const override { return valueKind::String; }
  valuePtr cpy(const context& ctx) const override;
  lang::Result<lang::Value> reify(options&) const override { return lang::Value(s); }
  lang::Result<bool> toBool(options&) const override;
  lang::Result<int64_t> toInt(options&) const override;
  lang::Result<uint64_t> toUint(options&) const override;
  lang::Result<double> toFloat(options&) const override;
  lang::Result<std::string> toString(options&) const override { return s; }
  lang::Result<typeInfo> typ(options&) const override { return typeInfo{"string", nativeType::String}; }
  std::string s;
};

// A nested tree (objects and lists alike). Its context and metadata are
// those of the tree it references.
class cfgSub final : public value {
 public:
  explicit cfgSub(ConfigPtr c) : c(std::move(c)) {}
  valueKind kind() const override { return valueKind::Sub; }
  context Context() const override { return c->ctx_; }
  lang::Result<int64_t> Len(options&) const override;
  // Takes the context only when the tree does not sit anywhere yet.
  void SetContext(const context& ctx) override;
  bool canCache() const override { return false; }
  valuePtr cpy(const context& ctx) const override;
  std::shared_ptr<const Meta> meta() const override { return c->metadata_; }
  lang::Result<lang::Value> reify(options& opts) const override;
  void setMeta(std::shared_ptr<const Meta> m) override { c->metadata_ = std::move(m); }
  lang::Result<bool> toBool(options&) const override;
  lang::Result<ConfigPtr> toConfig(options&) const override { return c; }
  lang::Result<double> toFloat(options&) const override;
  lang::Result<int64_t> toInt(options&) const override;
  lang::Result<std::string> toString(options&) const override;
  lang::Result<uint64_t> toUint(options&) const override;
  lang::Result<typeInfo> typ(options&) const override { return typeInfo{"object", nativeType::Config}; }
  ConfigPtr c;
};

// A value computed when read: a single reference or a splice of texts and
// references. Every operation except Context, SetContext, meta and setMeta
// evaluates it first (through the options' cache) and applies to the result.
class cfgDynamic final : public cfgPrimitive {
 public:
  cfgDynamic(context ctx, std::shared_ptr<const Meta> m, std::string id, std::shared_ptr<const dynValue> dyn,
             std::shared_ptr<const std::vector<std::string>> ancestry)
      : cfgPrimitive(std::move(ctx), std::move(m)), id(std::move(id)), dyn(std::move(dyn)), ancestry(std::move(ancestry)) {}
  valueKind kind() const override { return valueKind::Dynamic; }
  lang::Result<int64_t> Len(options& opts) const override;
  bool canCache() const override { return false; }
  valuePtr cpy(const context& ctx) const override;
  lang::Result<lang::Value> reify(options& opts) const override;
  lang::Result<bool> toBool(options& opts) const override;
  lang::Result<ConfigPtr> toConfig(options& opts) const override;
  lang::Result<double> toFloat(options& opts) const override;
  lang::Result<int64_t> toInt(options& opts) const override;
  lang::Result<std::string> toString(options& opts) const override;
  lang::Result<uint64_t> toUint(options& opts) const override;
  lang::Result<typeInfo> typ(options& opts) const override;

  // The evaluated value (cached in the options for scalar results).
  lang::Result<valuePtr> getValue(options& opts) const;

  std::string id;
  std::shared_ptr<const dynValue> dyn;
  // References whose evaluation produced this value (outermost first); a
  // reference met again while evaluating it is a cycle.
  std::shared_ptr<const std::vector<std::string>> ancestry;
};

// ---- constructors ---------------------------------------------------------

valuePtr newNil(const context& ctx, std::shared_ptr<const Meta> m);
valuePtr newBool(const context& ctx, std::shared_ptr<const Meta> m, bool b);
valuePtr newInt(const context& ctx, std::shared_ptr<const Meta> m, int64_t i);
valuePtr newUint(const context& ctx, std::shared_ptr<const Meta> m, uint64_t u);
valuePtr newFloat(const context& ctx, std::shared_ptr<const Meta> m, double f);
valuePtr newString(const context& ctx, std::shared_ptr<const Meta> m, std::string s);
// A dynamic value with a fresh identity.
valuePtr newDyn(const context& ctx, std::shared_ptr<const Meta> m, std::shared_ptr<const dynValue> dyn,
                std::shared_ptr<const std::vector<std::string>> ancestry = nullptr);

// True for an absent value and for null.
bool isNil(const valuePtr& v);
bool isSub(const valuePtr& v);
// The value's type name ("" when a dynamic value fails to evaluate).
std::string typeName(const value& v, options& opts);
// The natural form of a tree (see value::reify).
lang::Result<lang::Value> reifyConfig(const Config& cfg, options& opts);

// ---- value cache --------------------------------------------------------------

struct spliceValue {
  lang::error err;
  valuePtr value;
};
using valueCache = std::map<std::string, spliceValue, std::less<>>;

// ---- scoped name set ----------------------------------------------------------

class fieldSet {
 public:
  explicit fieldSet(std::shared_ptr<const fieldSet> parent) : parent_(std::move(parent)) {}
  bool Has(std::string_view name) const;
  void Add(std::string name) { fields_.insert(std::move(name)); }
  bool AddNew(std::string name);
  std::vector<std::string> Names() const;

 private:
  std::set<std::string, std::less<>> fields_;
  std::shared_ptr<const fieldSet> parent_;
};

std::shared_ptr<fieldSet> newFieldSet(std::shared_ptr<const fieldSet> parent);

}  // namespace framework::lib::cfgtree
