// File: ast.h
// Internal: the parsed form of a Jinja-style template (parse.cpp) that
// render.cpp walks. Immutable once built.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/lang/error.h"
#include "quillmesh/prompts/internal/jinja/value.h"

namespace quillmesh::prompts::internal::jinja::ast {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind {
    Const, Name, List, Dict, GetAttr, GetItem, Neg, Pos, Not, And, Or, Binary, Concat, Compare, Filter,
  };
  Kind kind;
  int line = 1;
  JValue value;                 // Const
  std::string name;             // Name, GetAttr, Filter; Binary: the operator
  std::vector<ExprPtr> items;   // List; Dict as key, value, key, value...; Filter: positional args
  std::vector<std::pair<std::string, ExprPtr>> kwargs;  // Filter
  ExprPtr left, right;          // operands (left is the object of GetAttr, GetItem, Filter)
  // Compare: left, then each operator with its operand.
  std::vector<std::pair<std::string, ExprPtr>> comparisons;
  Expr(Kind k, int l) : kind(k), line(l) {}
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Stmt {
  enum class Kind { Data, Print, If, For, Set, Load };
  Kind kind;
  int line = 1;
  std::string text;  // Data; Load: "include", "import", "from" or "extends"; Set: the name
  ExprPtr expr;      // Print, Set, Load; For: the iterated value
  // If: one (test, body) per if / elif branch.
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body body;                          // For
  Body else_body;                     // If, For
  std::vector<std::string> targets;   // For
  Stmt(Kind k, int l) : kind(k), line(l) {}
};

struct Program {
  Body body;
};

// Whether a filter of this name exists (render.cpp).
bool KnownFilter(std::string_view name);

// Parses a template source; the error text names the line.
lang::Result<std::shared_ptr<const Program>> Parse(std::string_view source);

}  // namespace quillmesh::prompts::internal::jinja::ast
