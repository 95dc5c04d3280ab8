// File: syntax.h
// The scanner and parser of Starlark expressions, and the tree they build.
// Internal to the evaluator.
#pragma once

#include <gmpxx.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::tools::internal::starlark::syntax {

struct Pos {
  int line = 1;
  int col = 1;
};

// A failure with the place it refers to; thrown inside the evaluator only.
struct Failure {
  Pos pos;
  std::string message;
};

enum class Kind {
  kIdent,
  kInt,
  kFloat,
  kString,
  kList,        // kids: elements
  kTuple,       // kids: elements
  kDict,        // kids: key, value, key, value...
  kParen,       // kids[0]
  kUnary,       // op, kids[0]
  kBinary,      // op, kids[0], kids[1]
  kCond,        // kids: then, cond, else
  kIndex,       // kids: object, index
  kSlice,       // kids: object, lo, hi, step (null when absent)
  kDot,         // kids[0], name
  kCall,        // kids[0] callee, then args; arg_names[i] names kid i+1 ("" = positional)
  kListComp,    // kids[0] body; clauses
  kDictComp,    // kids[0] key, kids[1] value; clauses
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Clause {
  bool is_for = false;
  Pos pos;
  std::vector<std::string> vars;  // loop variables of a for clause
  bool unpack = false;            // "for a, b in" (vars unpacked even when one)
  NodePtr expr;                   // the iterable, or the condition
};

struct Node {
  Kind kind;
  Pos pos;
  std::string text;  // identifier, string value, operator, attribute name
  mpz_class int_value;
  double float_value = 0;
  std::vector<NodePtr> kids;
  std::vector<std::string> arg_names;
  std::vector<Clause> clauses;
};

// The deepest tree ParseExpr accepts (the evaluator recurses over it).
inline constexpr int kMaxHeight = 1000;

// Parses one expression (a bare tuple "1, 2" included), with line feeds
// allowed after it. Throws Failure.
NodePtr ParseExpr(std::string_view source);

}  // namespace quillmesh::tools::internal::starlark::syntax
