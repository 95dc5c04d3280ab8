// File: test_support.h
// Small builders shared by the package's tests: program values written
// inline, trees built from them, natural forms as JSON text.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "framework/core/lang/json.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/value.h"

namespace framework::lib::cfgtree::testing {

inline lang::Value Obj(std::initializer_list<std::pair<const std::string, lang::Value>> entries) {
  return lang::Value(lang::Map(entries));
}

inline lang::Value Arr(std::initializer_list<lang::Value> items) { return lang::Value(lang::List(items)); }

inline std::string JSON(const lang::Value& v) {
  std::string out;
  if (lang::error err = lang::json::Write(out, v)) return "json error: " + err.Error();
  return out;
}

// A tree from a program value; a failure is reported and gives an empty tree.
inline ConfigPtr Tree(const lang::Value& v, const Options& opts = {PathSep(".")}) {
  auto c = Config::NewFrom(v, opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Error());
  return c ? *c : Config::New();
}

// The natural form of a tree as JSON, or "error: <text>".
inline std::string Natural(const Config& cfg, const Options& list = {}) {
  options opts = makeOptions(list);
  auto v = reifyConfig(cfg, opts);
  if (!v) return "error: " + v.error().Error();
  return JSON(*v);
}

inline std::string ErrorText(const lang::error& err) { return err ? err.Error() : std::string("<nil>"); }

}  // namespace framework::lib::cfgtree::testing
