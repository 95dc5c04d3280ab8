// File: path.h
// Paths into a configuration tree: a sequence of dictionary keys and array
// positions written as one text with the options' separator between them
// ("a.b.0" with "."). A quoted text ('a.b' or "a.b") is one element; an
// element in signed-integer syntax ("0x10", "-1") is a position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/lib/cfgtree/config.h"

namespace framework::lib::cfgtree {

struct options;

// One path element: a named key or an array position.
struct field {
  bool isIdx = false;
  std::string name;  // named element
  int64_t i = 0;     // index element

  // The element of `current` (null, or a value converting to a tree).
  lang::Result<valuePtr> GetValue(options& opts, const valuePtr& current) const;
  // Stores `v` into `parent`, which must be a sub-tree value.
  lang::error SetValue(options& opts, const valuePtr& parent, const valuePtr& v) const;
  std::string String() const;
};

struct cfgPath {
  std::vector<field> fields;
  std::string sep;

  lang::Result<valuePtr> GetValue(const ConfigPtr& cfg, options& opts) const;
  lang::Result<bool> Has(const ConfigPtr& cfg, options& opts) const;
  lang::error SetValue(const ConfigPtr& cfg, options& opts, valuePtr v) const;
  lang::Result<bool> Remove(const ConfigPtr& cfg, options& opts) const;
  std::string String() const;
};

bool isQuoted(std::string_view s);
std::string_view trimQuotes(std::string_view s);
field parseField(std::string_view s);
cfgPath parsePath(std::string_view in, std::string_view sep);
cfgPath parsePathIdx(std::string_view in, std::string_view sep, int64_t idx);

// Looks `name`/`idx` up (a missing value is the missing-field error).
lang::Result<valuePtr> getField(const ConfigPtr& cfg, std::string_view name, int64_t idx, options& opts);
lang::error setField(const ConfigPtr& cfg, std::string_view name, int64_t idx, valuePtr v, const Options& list);

}  // namespace framework::lib::cfgtree
