/*
 * Splits a text at start and end tags once and then renders it any number of times. Reset records
 * the literal parts and the tag names as offset and length pairs into the stored text, with one
 * more literal than tags after a successful parse that found a start tag. ExecuteFunc writes them
 * in turn and calls a function for each tag; the other Execute methods wrap it and differ in where
 * output goes, whether errors are returned or thrown, and what an unknown tag yields. StdTag is
 * the function used when the tags come from a map of values.
 */
#include "framework/lib/placeholder/template.h"

#include <memory>
#include <span>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"

namespace framework::lib::placeholder {

namespace {

// StdTag compares against the address of this object to recognise a wrapped TagFunc, so there must
// be just one of it.
const lang::NativeType kTagFuncType{"placeholder.TagFunc", nullptr};

bytepool::IOResult WriteText(const bytepool::Writer& w, std::string_view s) {
  return w(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Go's strings.Count for a non-empty needle.
size_t CountNonOverlapping(std::string_view s, std::string_view needle) {
  size_t count = 0;
  // An empty needle would match at the same place forever; Reset rejects empty tags before it
  // calls this.
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + needle.size())) count++;
  return count;
}

bytepool::Writer BufferWriter(bytepool::ByteBuffer& buf) {
  // Holds the buffer by reference, so the writer must not outlive it. It reports no error of its
  // own.
  return [&buf](std::span<const uint8_t> data) -> bytepool::IOResult { return {buf.Write(data), nullptr}; };
}

}  // namespace

lang::Value TagFuncValue(TagFunc fn) {
  return lang::Value::NativeOf(std::make_shared<const TagFunc>(std::move(fn)), &kTagFuncType);
}

// Old spans are cleared first, so a Template can be reused. After an error the spans found so far
// remain; call Reset again with a valid text before executing.
lang::error Template::Reset(std::string text, std::string startTag, std::string endTag) {
  template_ = std::move(text);
  startTag_ = std::move(startTag);
  endTag_ = std::move(endTag);
  texts_.clear();
  tags_.clear();
  if (startTag_.empty()) throw lang::Panic("startTag cannot be empty");
  if (endTag_.empty()) throw lang::Panic("endTag cannot be empty");
  const std::string_view all(template_);
  const size_t count = CountNonOverlapping(all, startTag_);
  // Leaves both lists empty, which ExecuteFunc takes to mean that the whole text is literal.
  if (count == 0) return nullptr;
  texts_.reserve(count + 1);
  tags_.reserve(count);
  const size_t ls = startTag_.size();
  const size_t le = endTag_.size();
  auto missing_end = [&](std::string_view s) {
    return lang::Errorf("Cannot find end tag=%q in the template=%q starting from %q", endTag_, template_, s);
  };
  size_t off = 0;
  for (;;) {
    std::string_view s = all.substr(off);
    size_t d = s.find(startTag_);
    if (d == std::string_view::npos) {
      // Each successful pass ends by adding a final literal, even an empty one, and ExecuteFunc
      // relies on it. "Hi {name}!" gives the literals {0,3} and {9,1} around the tag {4,4}.
      texts_.push_back({off, s.size()});
      return nullptr;
    }
    size_t e = s.find(endTag_);
    if (e == std::string_view::npos) return missing_end(s);
    // An end tag ahead of the next start tag stops the parsing, and the rest of the text is kept
    // as one literal.
    if (e < d) {
      texts_.push_back({off, s.size()});
      return nullptr;
    }
    if (e > d + ls) {
      // Nested start tags: the last one wholly before the end tag opens.
      size_t last = s.substr(0, e).rfind(startTag_);
      // In "{a{b}" the end is at 4 and the last start at 2, so "{a" becomes literal text and "b"
      // the tag.
      if (last != std::string_view::npos && last > d) d = last;
    }
    texts_.push_back({off, d});
    off += d + ls;
    s = all.substr(off);
    // The end tag is searched again from behind the start tag. With equal tags, as in "%b%", the
    // first search found the opening tag itself.
    e = s.find(endTag_);
    if (e == std::string_view::npos) return missing_end(s);
    tags_.push_back({off, e});
    off += e + le;
  }
}

// The count includes what was written before a failure, and nothing more is written after the
// first error.
ExecResult Template::ExecuteFunc(const bytepool::Writer& w, const TagFunc& f) const {
  if (texts_.empty()) {
    return WriteText(w, template_);
  }
  ExecResult res;
  for (size_t i = 0; i < tags_.size(); i++) {
    bytepool::IOResult r = WriteText(w, View(texts_[i]));
    res.n += r.n;
    if (r.err) {
      res.err = r.err;
      return res;
    }
    // The function writes straight to `w`, and its returned count goes into the total, so it has
    // to report what it wrote.
    r = f(w, View(tags_[i]));
    res.n += r.n;
    if (r.err) {
      res.err = r.err;
      return res;
    }
  }
  bytepool::IOResult r = WriteText(w, View(texts_.back()));
  res.n += r.n;
  res.err = r.err;
  return res;
}

lang::Result<std::string> Template::ExecuteFuncStringWithErr(const TagFunc& f) const {
  bytepool::ByteBuffer buf;
  ExecResult r = ExecuteFunc(BufferWriter(buf), f);
  // Partial output is dropped. The buffer writer reports no error, so a failure comes from the tag
  // function.
  if (r.err) return lang::Fail(r.err);
  return buf.String();
}

std::string Template::ExecuteFuncString(const TagFunc& f) const {
  auto s = ExecuteFuncStringWithErr(f);
  // For callers whose tag function is not expected to fail: its error becomes a panic.
  if (!s) throw lang::Panic(lang::Sprintf("unexpected error: %s", s.error()));
  return std::move(*s);
}

lang::error Template::ExecuteFuncStringWithErrExtend(const bytepool::Writer& w, const TagFunc& f) const {
  return ExecuteFunc(w, f).err;
}

void Template::ExecuteFuncStringExtend(const bytepool::Writer& w, const TagFunc& f) const {
  if (lang::error err = ExecuteFuncStringWithErrExtend(w, f)) {
    throw lang::Panic(lang::Sprintf("unexpected error: %s", err));
  }
}

bytepool::IOResult Template::StdTag(const bytepool::Writer& w, std::string_view tag, const Values& values,
                                    bool keep_unknown) const {
  auto it = values.find(tag);
  if (it == values.end()) {
    // An unknown tag either yields nothing or is written back with its delimiters, so that a later
    // pass can still fill it in.
    if (!keep_unknown) return {};
    bytepool::IOResult total;
    for (std::string_view part : {std::string_view(startTag_), tag, std::string_view(endTag_)}) {
      bytepool::IOResult r = WriteText(w, part);
      total.n += r.n;
      if (r.err) {
        total.err = r.err;
        break;
      }
    }
    return total;
  }
  const lang::Value& v = it->second;
  // A name mapped to null counts as known and writes nothing, even when unknown tags are kept.
  if (v.IsNull()) return {};
  if (v.IsString() || v.IsBytes()) return WriteText(w, v.AsString());
  // The type check has to come before the cast, which relies on TagFuncValue having stored a
  // TagFunc.
  if (v.IsNative() && v.native_type() == &kTagFuncType) {
    return (*static_cast<const TagFunc*>(v.native_object()))(w, tag);
  }
  // A value of another type is a panic, not a returned error, so the methods that return errors
  // throw here too.
  throw lang::Panic(
      lang::Sprintf("tag=%q contains unexpected value type=%#v. Expected []byte, string or TagFunc", tag, v));
}

ExecResult Template::Execute(const bytepool::Writer& w, const Values& values) const {
  return ExecuteFunc(w, [&](const bytepool::Writer& out, std::string_view tag) {
    return StdTag(out, tag, values, false);
  });
}

ExecResult Template::ExecuteStd(const bytepool::Writer& w, const Values& values) const {
  return ExecuteFunc(w, [&](const bytepool::Writer& out, std::string_view tag) {
    return StdTag(out, tag, values, true);
  });
}

std::string Template::ExecuteString(const Values& values) const {
  return ExecuteFuncString([&](const bytepool::Writer& out, std::string_view tag) {
    return StdTag(out, tag, values, false);
  });
}

std::string Template::ExecuteStringStd(const Values& values) const {
  return ExecuteFuncString([&](const bytepool::Writer& out, std::string_view tag) {
    return StdTag(out, tag, values, true);
  });
}

std::vector<std::string_view> Template::Texts() const {
  std::vector<std::string_view> out;
  // The views point into the stored text and end with the next Reset or with the Template.
  for (Span s : texts_) out.push_back(View(s));
  return out;
}

// Tag i stands between literals i and i + 1 of Texts.
std::vector<std::string_view> Template::Tags() const {
  std::vector<std::string_view> out;
  for (Span s : tags_) out.push_back(View(s));
  return out;
}

lang::Result<Template> NewTemplate(std::string text, std::string startTag, std::string endTag) {
  Template t;
  // Returns a missing end tag as an error, while an empty start or end tag still panics inside
  // Reset.
  if (lang::error err = t.Reset(std::move(text), std::move(startTag), std::move(endTag))) return lang::Fail(err);
  return t;
}

}  // namespace framework::lib::placeholder
