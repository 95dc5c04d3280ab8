// File: tree.h
// The router's radix tree of one method (internal): static path fragments
// with named parameters (":name", one segment) and catch-alls ("*name",
// the rest of the path). Children are kept busiest first and found by
// their first byte. Registration panics (lang::Panic) on a path the tree
// cannot hold; lookups only read, so any number of threads may look up at
// once after registration.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/api/router/params.h"

namespace framework::core::api::router::internal {

enum class nodeType : uint8_t { kStatic = 0, kRoot = 1, kParam = 2, kCatchAll = 3 };

class node {
 public:
  // Adds a route; panics with the router's texts on a conflict.
  void addRoute(std::string_view path, Handle handle);

  struct value {
    const Handle* handle = nullptr;  // null when nothing matched
    Params params;
    bool tsr = false;  // the path with its trailing "/" added or removed would match
  };
  value getValue(std::string_view path) const;

  // The path as the routes registered it, matched ignoring case (and, with
  // fixTrailingSlash, a missing or extra trailing "/"); empty when none.
  bool findCaseInsensitivePath(std::string_view path, bool fixTrailingSlash, std::string& out) const;

  // For tests: the fragment, type, parameter count and priority.
  const std::string& path() const { return path_; }
  nodeType type() const { return nType_; }
  uint8_t maxParams() const { return maxParams_; }
  uint32_t priority() const { return priority_; }
  const std::vector<std::unique_ptr<node>>& children() const { return children_; }
  const std::string& indices() const { return indices_; }

 private:
  // The static child whose fragment begins with c; null when none.
  const node* childByIndex(char c) const;
  size_t incrementChildPrio(size_t pos);
  void insertChild(uint8_t numParams, std::string_view path, std::string_view fullPath, Handle handle);
  // rb: bytes of a rune begun in an earlier fragment, still to match.
  bool findCaseInsensitivePathRec(std::string_view path, std::string& ciPath, std::array<char, 4> rb,
                                  bool fixTrailingSlash) const;

  std::string path_;
  bool wildChild_ = false;
  nodeType nType_ = nodeType::kStatic;
  uint8_t maxParams_ = 0;
  std::string indices_;
  std::vector<std::unique_ptr<node>> children_;
  Handle handle_;
  uint32_t priority_ = 0;
};

}  // namespace framework::core::api::router::internal
