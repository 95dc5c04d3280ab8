// Execution of a parsed template over lang::Value data (Go's text/template
// evaluation rules).
#include <string>
#include <utility>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "framework/lib/texttemplate/html_context.h"
#include "framework/lib/texttemplate/template.h"
#include "framework/lib/texttemplate/tree.h"

namespace framework::lib::texttemplate {

using internal::BranchNode;
using internal::ChainNode;
using internal::CommandNode;
using internal::FieldNode;
using internal::IdentifierNode;
using internal::ListNode;
using internal::LiteralNode;
using internal::Node;
using internal::NodeType;
using internal::PipeNode;
using internal::VariableNode;

// Shared by if, with, and, or and the not function. For strings and collections only the size
// counts, so "0" and "false" are true; a record is true whatever its fields hold.
bool IsTrue(const lang::Value& v) {
  switch (v.kind()) {
    case lang::Kind::Null: return false;
    case lang::Kind::Bool: return v.AsBool();
    case lang::Kind::String:
    case lang::Kind::Bytes:
    case lang::Kind::List:
    case lang::Kind::Map:
    case lang::Kind::MapStr: return v.Size() > 0;
    case lang::Kind::Duration: return v.AsDuration().Nanoseconds() != 0;
    default:
      if (v.IsSignedInt()) return v.AsInt() != 0;
      if (v.IsUnsignedInt()) return v.AsUint() != 0;
      if (v.IsFloat()) return v.AsFloat() != 0;
      return true;  // records, times, native objects
  }
}

namespace {

// Ends an execution; caught by Template::Execute.
struct ExecFailure {
  lang::error err;
};

// One execution of one tree. It holds references to the tree, the functions and the output, which
// must outlive it. vars_ is a stack of scopes: a block notes its size on entry and cuts it back on
// exit, and lookups run from the end so that inner names hide outer ones.
class State {
 public:
  State(const internal::Tree& tree, const FuncMap& funcs, MissingKey missing, Escaping escaping, std::string& out)
      : tree_(tree), funcs_(funcs), missing_(missing), escaping_(escaping), out_(out), followed_(out.size()) {}

  void Run(const lang::Value& data) {
    // "$" lies at the bottom of the stack, below every mark taken later, so it stays reachable
    // throughout the execution.
    vars_.emplace_back("$", data);
    Walk(data, *tree_.root);
  }

 private:
  // Builds Go's message with the place, the template name and the source text of the node, then
  // throws. A cause is wrapped with %w, so callers can still recognise a function's own error by
  // lang::Is. Without a node the place is that of position 0.
  [[noreturn]] void Fail(const Node* at, std::string message, lang::error cause = nullptr) {
    size_t pos = at ? at->pos : 0;
    std::string where = at ? std::string(at->text) : std::string();
    std::string text = lang::Sprintf("template: %s: executing %q at <%s>: ", tree_.Location(pos), tree_.name, where);
    if (cause) throw ExecFailure{lang::Errorf("%s%w", text + message, cause)};
    throw ExecFailure{lang::NewError(text + message)};
  }

  // Writes the node's output for the given dot. Variables declared by an action stay on vars_
  // after it, and the enclosing if, with or range removes them.
  void Walk(const lang::Value& dot, const Node& node) {
    switch (node.type) {
      case NodeType::List:
        for (const auto& n : static_cast<const ListNode&>(node).nodes) Walk(dot, *n);
        return;
      case NodeType::Text:
        // Template text goes out unescaped in either mode; only values are escaped.
        out_ += static_cast<const internal::TextNode&>(node).value;
        return;
      case NodeType::Action: {
        const auto& a = static_cast<const internal::ActionNode&>(node);
        lang::Value v = EvalPipeline(dot, *a.pipe);
        // A pipeline that declares or assigns a variable prints nothing.
        if (a.pipe->decls.empty()) Print(v);
        return;
      }
      case NodeType::If:
      case NodeType::With:
        WalkIfOrWith(dot, static_cast<const BranchNode&>(node));
        return;
      case NodeType::Range:
        WalkRange(dot, static_cast<const BranchNode&>(node));
        return;
      default:
        Fail(&node, "unknown node");
    }
  }

  void Print(const lang::Value& v) {
    if (escaping_ == Escaping::None) {
      Format(out_, v);
      return;
    }
    // The context catches up lazily with the template text written since the last value. If that
    // text is the 9 characters of <a href=", they are followed first, so that Escape knows the
    // value stands in an attribute.
    html_.Advance(std::string_view(out_).substr(followed_));
    std::string text;
    Format(text, v);
    out_ += html_.Escape(text);
    // The mark moves past the escaped value too, so the value is never read as markup that could
    // change the context of what follows.
    followed_ = out_.size();
  }

  // Null is handled here because Go templates print "<no value>" for it.
  static void Format(std::string& out, const lang::Value& v) {
    if (v.IsNull()) {
      out += "<no value>";
      return;
    }
    lang::FormatValue(out, v, lang::FormatSpec{});
  }

  void WalkIfOrWith(const lang::Value& dot, const BranchNode& n) {
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and gone after the block.
    size_t mark = vars_.size();
    lang::Value v = EvalPipeline(dot, *n.pipe);
    if (IsTrue(v)) {
      // Only with moves dot to the value, and only in its main branch; the else branch keeps the
      // outer dot.
      Walk(n.type == NodeType::With ? v : dot, *n.list);
    } else if (n.else_list) {
      Walk(dot, *n.else_list);
    }
    vars_.resize(mark);
  }

  // Evaluates the collection once, then walks the body per element with dot set to it. Null counts
  // as an empty collection and reaches the else branch; a string or a number is an error.
  void WalkRange(const lang::Value& dot, const BranchNode& n) {
    size_t mark = vars_.size();
    lang::Value v = EvalPipeline(dot, *n.pipe);
    const auto& decls = n.pipe->decls;
    // With one variable it receives the element, with two the index or key comes first. For a
    // declared $i, $e the stack ends in $i, $e, so the last slot takes the element and the one
    // before it the index.
    auto iteration = [&](const lang::Value& index, const lang::Value& elem) {
      if (!decls.empty()) {
        if (n.pipe->is_assign) {
          SetVar(decls[0], decls.size() > 1 ? index : elem);
          if (decls.size() > 1) SetVar(decls[1], elem);
        } else {
          // Declared: the last variable takes the element, the one before the index.
          vars_[vars_.size() - 1].second = elem;
          if (decls.size() > 1) vars_[vars_.size() - 2].second = index;
        }
      }
      // Measured above the loop variables: the body's own declarations are dropped after each
      // round, while the loop variables stay on top, where the next round expects them.
      size_t inner = vars_.size();
      Walk(elem, *n.list);
      vars_.resize(inner);
    };
    bool any = false;
    if (v.IsList()) {
      const lang::List items = v.AsList();  // the body may not change what is iterated
      for (size_t i = 0; i < items.size(); ++i) {
        any = true;
        iteration(lang::Value(static_cast<int>(i)), items[i]);
      }
    } else if (v.kind() == lang::Kind::Map || v.IsMapStr()) {
      // A copy, as for lists, so the entries being walked do not depend on v or on what the body
      // does.
      const lang::Map entries = v.AsMap();
      for (const auto& [k, e] : entries) {
        any = true;
        iteration(lang::Value(k), e);
      }
    } else if (!v.IsNull()) {
      Fail(n.pipe.get(), lang::Sprintf("range can't iterate over %v", v));
    }
    if (!any && n.else_list) Walk(dot, *n.else_list);
    vars_.resize(mark);
  }

  // Runs the commands from left to right, each result being the last argument of the next command,
  // and then stores the final value in the declared or assigned variables. New variables are left
  // on the stack for the caller to remove.
  lang::Value EvalPipeline(const lang::Value& dot, const PipeNode& pipe) {
    lang::Value value;
    bool has_final = false;
    for (const auto& cmd : pipe.cmds) {
      // A pointer and not a plain value, so that "nothing piped in" differs from a piped null. The
      // command returns its result by value, so the old value is read before it is overwritten.
      value = EvalCommand(dot, *cmd, has_final ? &value : nullptr);
      has_final = true;
    }
    for (const std::string& name : pipe.decls) {
      if (pipe.is_assign) {
        SetVar(name, value);
      } else {
        vars_.emplace_back(name, value);
      }
    }
    return value;
  }

  void SetVar(const std::string& name, const lang::Value& v) {
    // Searches from the innermost scope outwards: with two $x on the stack the later one is
    // changed and the outer one keeps its value.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
    Fail(nullptr, lang::Sprintf("undefined variable: %s", name));
  }

  const lang::Value& VarValue(const Node* at, const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    Fail(at, lang::Sprintf("undefined variable: %s", name));
  }

  // A piped value counts as an argument, so both "x" 1 and 1 | "x" fail.
  void NotAFunction(const CommandNode& cmd, const lang::Value* final) {
    if (cmd.args.size() > 1 || final) {
      Fail(&cmd, lang::Sprintf("can't give argument to non-function %s", std::string(cmd.args[0]->text)));
    }
  }

  // Dispatches on the first word. Fields, chains, variables and functions decide for themselves
  // what to do with arguments; every other kind refuses them through NotAFunction before its value
  // is returned.
  lang::Value EvalCommand(const lang::Value& dot, const CommandNode& cmd, const lang::Value* final) {
    const Node& first = *cmd.args[0];
    switch (first.type) {
      case NodeType::Field: {
        const auto& f = static_cast<const FieldNode&>(first);
        return EvalFieldChain(dot, f, f.idents, 0, &cmd, final);
      }
      case NodeType::Chain: return EvalChain(dot, static_cast<const ChainNode&>(first), &cmd, final);
      case NodeType::Identifier:
        return EvalFunction(dot, static_cast<const IdentifierNode&>(first), cmd, final);
      case NodeType::Pipe:
        NotAFunction(cmd, final);
        return EvalParenthesized(dot, static_cast<const PipeNode&>(first));
      case NodeType::Variable: return EvalVariable(dot, static_cast<const VariableNode&>(first), &cmd, final);
      default: break;
    }
    NotAFunction(cmd, final);
    switch (first.type) {
      case NodeType::Bool:
      case NodeType::Number:
      case NodeType::String: return static_cast<const LiteralNode&>(first).value;
      case NodeType::Dot: return dot;
      case NodeType::Nil: Fail(&first, "nil is not a command");
      default: Fail(&first, "can't evaluate command");
    }
  }

  // A parenthesised pipeline keeps its own declarations to itself.
  lang::Value EvalParenthesized(const lang::Value& dot, const PipeNode& pipe) {
    size_t mark = vars_.size();
    lang::Value v = EvalPipeline(dot, pipe);
    vars_.resize(mark);
    return v;
  }

  lang::Value EvalChain(const lang::Value& dot, const ChainNode& chain, const CommandNode* cmd,
                        const lang::Value* final) {
    if (chain.node->type == NodeType::Nil) Fail(&chain, lang::Sprintf("indirection through explicit nil in %s", std::string(chain.text)));
    // The part in front of the fields is evaluated as an argument, without cmd and final, since
    // those belong to the last field of the chain.
    lang::Value receiver = EvalArg(dot, *chain.node);
    return EvalFieldChainFrom(receiver, chain, chain.fields, 0, cmd, final);
  }

  lang::Value EvalVariable(const lang::Value& dot, const VariableNode& var, const CommandNode* cmd,
                           const lang::Value* final) {
    (void)dot;
    // idents[0] is the variable itself, so the field walk below starts at 1: $x.a.b looks up $x,
    // then a, then b.
    lang::Value value = VarValue(&var, var.idents[0]);
    if (var.idents.size() == 1) {
      if (cmd) NotAFunction(*cmd, final);
      return value;
    }
    return EvalFieldChainFrom(value, var, var.idents, 1, cmd, final);
  }

  lang::Value EvalFieldChain(const lang::Value& dot, const Node& node, const std::vector<std::string>& idents,
                             size_t from, const CommandNode* cmd, const lang::Value* final) {
    return EvalFieldChainFrom(dot, node, idents, from, cmd, final);
  }

  lang::Value EvalFieldChainFrom(lang::Value receiver, const Node& node, const std::vector<std::string>& idents,
                                 size_t from, const CommandNode* cmd, const lang::Value* final) {
    for (size_t i = from; i < idents.size(); ++i) {
      bool last = i + 1 == idents.size();
      // Only the last name could take arguments. In .a.b 1 the lookup of a proceeds and the
      // failure is reported for b.
      bool has_args = last && ((cmd && cmd->args.size() > 1) || final);
      receiver = EvalField(node, idents[i], receiver, has_args);
    }
    return receiver;
  }

  // Looks up one name in a map or record. A missing key or a null receiver fails under
  // MissingKey::Error and otherwise gives null, so .a.b.c with no a runs through to null. An
  // unknown field of a record is an error in both modes.
  lang::Value EvalField(const Node& node, const std::string& name, const lang::Value& receiver, bool has_args) {
    if (receiver.IsNull()) {
      if (missing_ == MissingKey::Error) Fail(&node, lang::Sprintf("nil data; no entry for key %q", name));
      return {};
    }
    if (receiver.kind() == lang::Kind::Map || receiver.IsMapStr()) {
      if (has_args) Fail(&node, lang::Sprintf("%s is not a method but has arguments", name));
      if (const lang::Value* v = receiver.Find(name)) return *v;
      if (missing_ == MissingKey::Error) Fail(&node, lang::Sprintf("map has no entry for key %q", name));
      return {};
    }
    if (receiver.IsRecord()) {
      const lang::RecordInfo* info = receiver.record_info();
      // Flat() lists the fields to search, matched by their Go name; the first match wins.
      for (const lang::FlatField& f : info->Flat()) {
        if (f.field->go_name != name) continue;
        if (has_args) Fail(&node, lang::Sprintf("%s is not a method but has arguments", name));
        return f.field->Type().to_value(f.Address(receiver.record_object()));
      }
    }
    Fail(&node, lang::Sprintf("can't evaluate field %s in type %s", name, receiver.GoType()));
  }

  // Evaluates an operand. Variables and fields are called without a command, so the arguments
  // around them are not taken for theirs. Unlike in a command, nil is allowed here and gives null.
  lang::Value EvalArg(const lang::Value& dot, const Node& n) {
    switch (n.type) {
      case NodeType::Dot: return dot;
      case NodeType::Nil: return {};
      case NodeType::Field: {
        const auto& f = static_cast<const FieldNode&>(n);
        return EvalFieldChain(dot, f, f.idents, 0, nullptr, nullptr);
      }
      case NodeType::Variable: return EvalVariable(dot, static_cast<const VariableNode&>(n), nullptr, nullptr);
      case NodeType::Pipe: return EvalParenthesized(dot, static_cast<const PipeNode&>(n));
      case NodeType::Identifier: {
        const auto& id = static_cast<const IdentifierNode&>(n);
        // A function name used as an argument is called with no arguments, and its result is
        // passed on.
        return CallFunction(dot, id, n, {}, nullptr);
      }
      case NodeType::Chain: return EvalChain(dot, static_cast<const ChainNode&>(n), nullptr, nullptr);
      case NodeType::Bool:
      case NodeType::Number:
      case NodeType::String: return static_cast<const LiteralNode&>(n).value;
      default: Fail(&n, "can't handle argument");
    }
  }

  lang::Value EvalFunction(const lang::Value& dot, const IdentifierNode& id, const CommandNode& cmd,
                           const lang::Value* final) {
    std::vector<const Node*> args;
    // Starts at 1 because args[0] is the function name. The operands stay unevaluated nodes, which
    // and / or depend on.
    for (size_t i = 1; i < cmd.args.size(); ++i) args.push_back(cmd.args[i].get());
    return CallFunction(dot, id, cmd, args, final);
  }

  lang::Value CallFunction(const lang::Value& dot, const IdentifierNode& id, const Node& at,
                           const std::vector<const Node*>& args, const lang::Value* final) {
    // and / or evaluate their operands only as far as needed.
    if (id.name == "and" || id.name == "or") {
      size_t n = args.size() + (final ? 1 : 0);
      if (n == 0) Fail(&at, lang::Sprintf("wrong number of args for %s: want at least 1 got 0", id.name));
      bool is_and = id.name == "and";
      lang::Value v;
      for (size_t i = 0; i < n; ++i) {
        v = i < args.size() ? EvalArg(dot, *args[i]) : *final;
        // and stops at the first false value, or at the first true one, and that value is the
        // result: and 1 0 2 gives 0, or 0 "x" 1 gives "x". If none stops it, the last operand is
        // returned. A piped value comes last and was evaluated beforehand.
        if (IsTrue(v) != is_and) break;
      }
      return v;
    }
    const Func* fn = nullptr;
    // The template's own functions come first and can replace a built-in of the same name, except
    // and / or, which are handled before this lookup.
    if (auto it = funcs_.find(id.name); it != funcs_.end()) {
      fn = &it->second;
    } else if (auto b = internal::Builtins().find(id.name); b != internal::Builtins().end()) {
      fn = &b->second;
    } else {
      Fail(&id, lang::Sprintf("%q is not a defined function", id.name));
    }
    std::vector<lang::Value> values;
    values.reserve(args.size() + 1);
    for (const Node* a : args) values.push_back(EvalArg(dot, *a));
    if (final) values.push_back(*final);
    lang::Result<lang::Value> r;
    // Covers only the call itself: the arguments are evaluated above, so a failure inside them
    // keeps its own message. A panic of the function becomes an ordinary template error here.
    try {
      r = (*fn)(values);
    } catch (const lang::Panic& p) {
      Fail(&at, lang::Sprintf("error calling %s: %s", id.name, p.Text()));
    }
    if (!r) Fail(&at, lang::Sprintf("error calling %s: ", id.name), r.error());
    return std::move(*r);
  }

  const internal::Tree& tree_;
  const FuncMap& funcs_;
  MissingKey missing_;
  Escaping escaping_;
  std::string& out_;
  // Never larger than out_.size(), because output is only appended.
  size_t followed_;  // how much of out_ the HTML context has followed
  internal::HTMLContext html_;
  std::vector<std::pair<std::string, lang::Value>> vars_;
};

}  // namespace

Template::Template(std::string name) : name_(std::move(name)) {}
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

// Merges into the functions already set; a repeated name takes the newer function.
Template& Template::Funcs(const FuncMap& funcs) {
  for (const auto& [name, fn] : funcs) funcs_[name] = fn;
  return *this;
}

Template& Template::Option(MissingKey missing) {
  missing_ = missing;
  return *this;
}

Template& Template::Option(Escaping escaping) {
  escaping_ = escaping;
  return *this;
}

lang::error Template::Parse(std::string_view text) {
  // The parser gets the functions set so far, so Funcs belongs before Parse. On an error the
  // previously parsed tree stays in place.
  auto tree = internal::ParseTree(name_, text, funcs_);
  if (!tree) return tree.error();
  tree_ = std::move(*tree);
  return nullptr;
}

// Appends to `out` while it runs, so after an error `out` still holds what was written up to the
// failing node. The state is new for each call, and no variables carry over to the next one.
lang::error Template::Execute(std::string& out, const lang::Value& data) const {
  if (!tree_) {
    return lang::NewError(lang::Sprintf("template: %s: %q is an incomplete or empty template", name_, name_));
  }
  State state(*tree_, funcs_, missing_, escaping_, out);
  try {
    state.Run(data);
  } catch (const ExecFailure& f) {
    return f.err;
  }
  return nullptr;
}

}  // namespace framework::lib::texttemplate
