// File: template.h
// Texts with placeholders between a start tag and an end tag ("$[[name]]"),
// parsed once into literal pieces and placeholder names and executed any
// number of times with a tag function that writes each placeholder's output.
//
//   auto t = placeholder::NewTemplate("Hello $[[name]]!", "$[[", "]]");
//   if (!t) return t.error();
//   std::string s = t->ExecuteStringStd({{"name", "world"}});   // "Hello world!"
//
// Parsing rules: when start tags nest, the last start tag before an end tag
// opens the placeholder ("a $[[b $[[c]]" names "c"); an end tag met before
// the next start tag ends the parse and the rest is literal; a text without
// a start tag is written whole. Names are passed exactly as written (not
// trimmed); nothing is escaped.
//
// A parsed Template is only read by the executors, so one template may be
// executed by many threads at once; Reset must not overlap an execution.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/lib/bytepool/byte_buffer.h"

namespace framework::lib::placeholder {

namespace lang = framework::core::lang;

// Writes the output of one placeholder to the writer: the bytes written and
// the error.
using TagFunc = std::function<bytepool::IOResult(const bytepool::Writer& w, std::string_view tag)>;

// The values of the dictionary-based executors: bytes or a text is written,
// a TagFunc (wrapped with TagFuncValue) is called, null writes nothing; any
// other value aborts the execution.
using Values = lang::Map;
lang::Value TagFuncValue(TagFunc fn);

// A count of bytes written and the error that stopped the execution.
using ExecResult = bytepool::IOResult;

class Template {
 public:
  Template() = default;

  // Parses `text` into this template, replacing what it held (the lists'
  // storage is reused). Throws lang::Panic "startTag cannot be empty" or
  // "endTag cannot be empty" for an empty tag. A start tag that no end tag
  // follows fails with "Cannot find end tag=%q in the template=%q starting
  // from %q"; the template is then in an unspecified state.
  lang::error Reset(std::string text, std::string startTag, std::string endTag);

  // Writes the pieces to `w` and calls `f` for each placeholder. Stops at the
  // first write or tag-function error; the count includes what was written
  // until then.
  ExecResult ExecuteFunc(const bytepool::Writer& w, const TagFunc& f) const;
  // The output as a new text, built in a fresh byte buffer.
  lang::Result<std::string> ExecuteFuncStringWithErr(const TagFunc& f) const;
  // As ExecuteFuncStringWithErr; an error throws lang::Panic "unexpected error: %s".
  std::string ExecuteFuncString(const TagFunc& f) const;
  lang::error ExecuteFuncStringWithErrExtend(const bytepool::Writer& w, const TagFunc& f) const;
  // As the previous one; an error throws lang::Panic "unexpected error: %s".
  void ExecuteFuncStringExtend(const bytepool::Writer& w, const TagFunc& f) const;

  // Dictionary-based forms. The standard ones write nothing for a missing
  // name; the "Std" ones write a missing placeholder back as start tag, name
  // and end tag. A value of another kind throws lang::Panic "tag=%q contains
  // unexpected value type=%#v. Expected []byte, string or TagFunc".
  ExecResult Execute(const bytepool::Writer& w, const Values& values) const;
  ExecResult ExecuteStd(const bytepool::Writer& w, const Values& values) const;
  std::string ExecuteString(const Values& values) const;
  std::string ExecuteStringStd(const Values& values) const;

  // The parsed form, for inspection: literal pieces and placeholder names.
  // Both are empty for a text without a start tag; otherwise there is one
  // piece more than names.
  std::vector<std::string_view> Texts() const;
  std::vector<std::string_view> Tags() const;
  const std::string& Source() const { return template_; }

 private:
  // A piece of `template_` (kept as offsets so copies stay valid).
  struct Span {
    size_t pos = 0;
    size_t len = 0;
  };
  std::string_view View(Span s) const { return std::string_view(template_).substr(s.pos, s.len); }
  bytepool::IOResult StdTag(const bytepool::Writer& w, std::string_view tag, const Values& values,
                            bool keep_unknown) const;

  std::string template_;
  std::string startTag_;
  std::string endTag_;
  std::vector<Span> texts_;
  std::vector<Span> tags_;
};

// A new template parsed by Reset; on a parse error no template and the error.
lang::Result<Template> NewTemplate(std::string text, std::string startTag, std::string endTag);

}  // namespace framework::lib::placeholder
