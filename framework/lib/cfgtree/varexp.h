// File: varexp.h
// References inside configuration strings: `$[[name]]`, with a default
// (`$[[name:default]]`), an alternative (`$[[name:+alt]]`) and an error form
// (`$[[name:?message]]`); references nest, "$$" is a literal "$" and "$]" a
// literal "]". A string is lexed and parsed once into an evaluator when it
// enters a tree (with VarExp on); the evaluator runs when the value is read.
// References are resolved only through the options' resolvers.
//
// The lexer is pulled by the parser token by token; nothing runs beside the
// caller. Evaluators are immutable once built and may be shared by threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/lib/cfgtree/parse/parse.h"
#include "framework/lib/cfgtree/path.h"

namespace framework::lib::cfgtree {

struct options;
class cfgDynamic;

// ---- lexer --------------------------------------------------------------------------

using tokenType = uint16_t;
inline constexpr tokenType tokOpen = 0;    // "$[["
inline constexpr tokenType tokClose = 1;   // "]]"
inline constexpr tokenType tokSep = 2;     // ":", ":+" or ":?"
inline constexpr tokenType tokString = 3;  // literal text, never empty

struct token {
  tokenType typ = tokString;
  std::string val;
  friend bool operator==(const token&, const token&) = default;
};

// Splits one string into tokens on demand.
class lexer {
 public:
  explicit lexer(std::string_view text) : rest_(text) {}
  lexer(const lexer&) = delete;
  lexer& operator=(const lexer&) = delete;
  // The next token; false once the stream has ended.
  bool next(token& out);

 private:
  void emit(tokenType t, std::string v);
  void step();

  std::string rest_;
  size_t offset_ = 0;
  int depth_ = 0;
  bool done_ = false;
  std::vector<token> pending_;  // tokens of the last step, in order
  size_t pendingPos_ = 0;
};

// ---- evaluators -------------------------------------------------------------------------

class varEvaler {
 public:
  virtual ~varEvaler() = default;
  // The text of the expression; `cfg` is the tree holding the value being read.
  virtual lang::Result<std::string> eval(const ConfigPtr& cfg, options& opts) const = 0;
};
using evalerPtr = std::shared_ptr<const varEvaler>;

class constExp final : public varEvaler {
 public:
  explicit constExp(std::string s) : s(std::move(s)) {}
  lang::Result<std::string> eval(const ConfigPtr&, options&) const override { return s; }
  std::string s;
};

class reference final : public varEvaler {
 public:
  explicit reference(cfgPath p) : Path(std::move(p)) {}
  lang::Result<std::string> eval(const ConfigPtr& cfg, options& opts) const override;
  // The value the resolvers give (null: none), or the resolver's error.
  lang::Result<valuePtr> resolve(const ConfigPtr& cfg, options& opts) const;
  cfgPath Path;
};

class splice final : public varEvaler {
 public:
  explicit splice(std::vector<evalerPtr> pieces) : pieces(std::move(pieces)) {}
  lang::Result<std::string> eval(const ConfigPtr& cfg, options& opts) const override;
  std::vector<evalerPtr> pieces;
};

class expansionSingle final : public varEvaler {
 public:
  expansionSingle(evalerPtr e, std::string sep) : evaler(std::move(e)), pathSep(std::move(sep)) {}
  lang::Result<std::string> eval(const ConfigPtr& cfg, options& opts) const override;
  evalerPtr evaler;
  std::string pathSep;
};

struct expansion {
  evalerPtr left, right;
  std::string pathSep;
};

class expansionDefault final : public varEvaler {
 public:
  explicit expansionDefault(expansion e) : e(std::move(e)) {}
  lang::Result<std::string> eval(const ConfigPtr& cfg, options& opts) const override;
  expansion e;
};

class expansionAlt final : public varEvaler {
 public:
  explicit expansionAlt(expansion e) : e(std::move(e)) {}
  lang::Result<std::string> eval(const ConfigPtr& cfg, options& opts) const override;
  expansion e;
};

class expansionErr final : public varEvaler {
 public:
  explicit expansionErr(expansion e) : e(std::move(e)) {}
  lang::Result<std::string> eval(const ConfigPtr& cfg, options& opts) const override;
  expansion e;
};

// Lexes and parses one string. Errors: "missing ']]'", "empty expansion",
// "default separator not within expansion" (and two internal states).
lang::Result<evalerPtr> parseSplice(std::string_view text, std::string_view pathSep);

// ---- dynamic values -------------------------------------------------------------------------

class dynValue {
 public:
  virtual ~dynValue() = default;
  virtual std::string String() const = 0;
  virtual lang::Result<valuePtr> getValue(const cfgDynamic& p, options& opts) const = 0;
};

class refDynValue final : public dynValue {
 public:
  explicit refDynValue(cfgPath p) : Path(std::move(p)) {}
  std::string String() const override { return "$[[" + Path.String() + "]]"; }
  lang::Result<valuePtr> getValue(const cfgDynamic& p, options& opts) const override;
  cfgPath Path;
};

class spliceDynValue final : public dynValue {
 public:
  explicit spliceDynValue(evalerPtr e) : e(std::move(e)) {}
  std::string String() const override { return "<splice>"; }
  lang::Result<valuePtr> getValue(const cfgDynamic& p, options& opts) const override;
  evalerPtr e;
};

// A string entering a tree: a plain string value when VarExp is off or the
// text holds no reference; else a reference or splice dynamic value.
lang::Result<valuePtr> normalizeString(const context& ctx, options& opts, std::string_view text);
// Evaluated text to a typed value carrying the dynamic value's place and metadata.
lang::Result<valuePtr> parseValue(const cfgDynamic& p, options& opts, std::string_view text,
                                  const parse::Config& cfg);

}  // namespace framework::lib::cfgtree
