// File: tree.h
// Internal: the parse tree of a template, made by Parse (parse.cpp) and
// walked by Execute (exec.cpp). Immutable once built.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/lib/texttemplate/template.h"

namespace framework::lib::texttemplate::internal {

enum class NodeType {
  // statements
  List, Text, Action, If, Range, With,
  // pipelines and their words
  Pipe, Command, Field, Variable, Dot, Nil, Bool, Number, String, Identifier, Chain,
};

struct Node {
  NodeType type;
  size_t pos = 0;         // byte offset in the template text
  std::string_view text;  // the node's source text, for error messages
  explicit Node(NodeType t) : type(t) {}
  virtual ~Node() = default;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  std::vector<NodePtr> nodes;
  ListNode() : Node(NodeType::List) {}
};

struct TextNode : Node {
  std::string value;
  TextNode() : Node(NodeType::Text) {}
};

struct CommandNode : Node {
  std::vector<NodePtr> args;  // the first is what is called or evaluated
  CommandNode() : Node(NodeType::Command) {}
};

struct PipeNode : Node {
  bool is_assign = false;         // "$x = ..." rather than "$x := ..."
  std::vector<std::string> decls;  // declared variables, "$i", "$v"
  std::vector<std::unique_ptr<CommandNode>> cmds;
  PipeNode() : Node(NodeType::Pipe) {}
};

struct ActionNode : Node {
  std::unique_ptr<PipeNode> pipe;
  ActionNode() : Node(NodeType::Action) {}
};

// if, range and with.
struct BranchNode : Node {
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
  explicit BranchNode(NodeType t) : Node(t) {}
};

// ".a.b": idents {"a", "b"}.
struct FieldNode : Node {
  std::vector<std::string> idents;
  FieldNode() : Node(NodeType::Field) {}
};

// "$x.a.b": idents {"$x", "a", "b"}.
struct VariableNode : Node {
  std::vector<std::string> idents;
  VariableNode() : Node(NodeType::Variable) {}
};

// Literals: Bool, Number and String carry their value; Dot and Nil none.
struct LiteralNode : Node {
  lang::Value value;
  explicit LiteralNode(NodeType t) : Node(t) {}
};

// A function name.
struct IdentifierNode : Node {
  std::string name;
  IdentifierNode() : Node(NodeType::Identifier) {}
};

// "(pipeline).a.b" or "func.a".
struct ChainNode : Node {
  NodePtr node;
  std::vector<std::string> fields;
  ChainNode() : Node(NodeType::Chain) {}
};

struct Tree {
  std::string name;
  std::string text;  // the source; nodes point into it
  std::unique_ptr<ListNode> root;
  // "NAME:LINE:COL" of a byte offset (COL counted from 0, as Go does).
  std::string Location(size_t pos) const;
};

// Parses `text` into a tree; calls of functions outside `funcs` and the
// built-ins are refused.
lang::Result<std::shared_ptr<const Tree>> ParseTree(std::string_view name, std::string_view text,
                                                    const FuncMap& funcs);

// The built-in functions (and, or are handled by the executor).
const FuncMap& Builtins();
bool IsBuiltinName(std::string_view name);

}  // namespace framework::lib::texttemplate::internal
