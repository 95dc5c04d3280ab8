/*
 * Parses what a handler asks of a request: form fields, uploaded files, basic credentials and
 * media types. ParseForm reads a url-encoded body and the query; ParseMultipartForm runs it first
 * if Form is not set, then adds the multipart fields. The results are kept in PostForm, Form and
 * MultipartForm, which also mark a step as done, since the body is a stream and reading it uses it
 * up. FormValue, PostFormValue and FormFile start the parsing themselves when the result they need
 * is not there yet.
 */
#include "framework/lib/httpserver/request.h"

#include <algorithm>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/httpserver/body.h"

namespace framework::lib::httpserver {

namespace {

// Holds no state, so one object can serve many requests and threads: each Read reports zero bytes
// and the end of the stream.
class noBody final : public briskhttp::ReadCloser {
 public:
  briskhttp::IOResult Read(std::span<char>) override { return {0, briskhttp::ErrEOF()}; }
  lang::error Close() override { return nullptr; }
};

constexpr int64_t kMaxFormSize = int64_t{10} << 20;
constexpr int64_t kDefaultMaxMemory = int64_t{32} << 20;

// The whole body, refusing more than `limit` bytes.
lang::Result<std::string> ReadUpTo(briskhttp::Reader& r, int64_t limit, bool& tooLarge) {
  std::string out;
  char buf[4096];
  for (;;) {
    briskhttp::IOResult res = r.Read(buf);
    // The bytes are taken before the error is looked at, because one Read may bring both data and
    // the end of the stream.
    out.append(buf, res.n);
    // A body of exactly 10485760 bytes, the limit ParsePostForm passes, is still accepted; one
    // more byte sets the flag.
    if (static_cast<int64_t>(out.size()) > limit) {
      tooLarge = true;
      return out;
    }
    if (res.err == briskhttp::ErrEOF()) return out;
    if (res.err) return lang::Fail(res.err);
  }
}

lang::error ParsePostForm(Request& r, util::Values& out) {
  if (!r.Body) return lang::NewError("missing form body");
  std::string_view ct = r.Header.Get("Content-Type");
  // An absent type may be taken for application/octet-stream (RFC 9110 8.3).
  if (ct.empty()) ct = "application/octet-stream";
  lang::Result<MediaType> mt = ParseMediaType(ct);
  if (!mt) return mt.error();
  // Another type is no error and leaves the body unread, which is what lets ParseMultipartForm
  // read it afterwards.
  if (mt->Type != "application/x-www-form-urlencoded") return nullptr;
  // A body recognised as a max-bytes reader is read with ReadAll, without the 10 MiB cap used for
  // other bodies.
  const bool limited = internal::isMaxBytesReader(r.Body.get());
  bool tooLarge = false;
  lang::Result<std::string> body =
      limited ? ReadAll(*r.Body) : ReadUpTo(*r.Body, kMaxFormSize, tooLarge);
  if (!body) return body.error();
  if (tooLarge) return lang::NewError("http: POST too large");
  return util::ParseQuery(*body, out);
}

void CopyValues(util::Values& dst, const util::Values& src) {
  for (const auto& [name, values] : src.entries()) {
    for (const std::string& v : values) dst.Add(name, v);
  }
}

// A token at the start of s; the rest after it.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && internal::isTokenByte(s[n])) n++;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string at the start of s (backslash escapes one
// byte); false when a quoted string is not closed.
bool ConsumeValue(std::string_view& s, std::string& value) {
  // An unquoted value may come back empty with true; ParseMediaType tells that from a quoted empty
  // string.
  if (s.empty() || s.front() != '"') {
    value.assign(ConsumeToken(s));
    return true;
  }
  value.clear();
  for (size_t i = 1; i < s.size(); i++) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // The backslash is dropped just before the bytes tested here: \" gives a quote, while \( keeps
    // both characters.
    if (c == '\\' && i + 1 < s.size() && (internal::isTokenByte(s[i + 1]) || s[i + 1] == '"' || s[i + 1] == '\\' ||
                                          s[i + 1] == ' ' || s[i + 1] == '/')) {
      value.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value.push_back(c);
  }
  return false;
}

}  // namespace

std::shared_ptr<briskhttp::ReadCloser> NoBody() {
  // Every request starts with it: a handle without a control block copies
  // without all threads contending on one reference count. Never destroyed.
  static const std::shared_ptr<briskhttp::ReadCloser> body(std::shared_ptr<briskhttp::ReadCloser>(), new noBody);
  return body;
}

const lang::error& ErrNotMultipart() {
  static const lang::error err = lang::NewError("request Content-Type isn't multipart/form-data");
  return err;
}

const lang::error& ErrMissingBoundary() {
  static const lang::error err = lang::NewError("no multipart boundary param in Content-Type");
  return err;
}

const lang::error& ErrMissingFile() {
  static const lang::error err = lang::NewError("http: no such file");
  return err;
}

Request::Request() : Body(NoBody()), ctx_(lang::Background()) {}
Request::Request(lang::Context ctx) : Body(NoBody()), ctx_(std::move(ctx)) {}

// The copy shares the Body stream with this request, so bytes read through one are gone for the
// other.
Request Request::WithContext(lang::Context ctx) const {
  Request r = *this;
  r.ctx_ = std::move(ctx);
  return r;
}

bool Request::ProtoAtLeast(int major, int minor) const {
  // A higher major number settles it: 2.0 is at least 1.1 although its minor number is lower.
  return ProtoMajor > major || (ProtoMajor == major && ProtoMinor >= minor);
}

std::optional<BasicCredentials> Request::BasicAuth() const {
  constexpr std::string_view kPrefix = "Basic ";
  std::string_view auth = Header.Get("Authorization");
  if (!lang::HasPrefixFoldASCII(auth, kPrefix)) return std::nullopt;
  std::string decoded;
  if (!lang::DecodeBase64(auth.substr(kPrefix.size()), decoded)) return std::nullopt;
  // Split at the first colon, so the second part may hold more of them: "u:p:q" gives "u" and
  // "p:q". No colon means no credentials.
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// PostForm and Form are stored even when parsing failed, so a second call skips both parts,
// returns no error and leaves the stored values as they are.
lang::error Request::ParseForm() {
  lang::error err;
  if (!PostForm) {
    util::Values post;
    if (Method == "POST" || Method == "PUT" || Method == "PATCH") err = ParsePostForm(*this, post);
    PostForm = std::move(post);
  }
  if (!Form) {
    util::Values form;
    // Body values go in before query values: body "a=1" with query "a=2" adds 1 ahead of 2 under
    // "a".
    CopyValues(form, *PostForm);
    util::Values query;
    lang::error qerr = util::ParseQuery(URL.RawQuery, query);
    // A body error takes precedence over a query error; the values parsed from the query are
    // merged either way.
    if (!err) err = qerr;
    CopyValues(form, query);
    Form = std::move(form);
  }
  return err;
}

lang::error Request::ParseMultipartForm(int64_t maxMemory) {
  lang::error parseFormErr;
  // An error here doesn't stop the multipart step; it is kept and returned at the end if the rest
  // succeeds.
  if (!Form) parseFormErr = ParseForm();
  if (MultipartForm) return nullptr;
  std::string_view ct = Header.Get("Content-Type");
  if (ct.empty()) return ErrNotMultipart();
  if (!Body) return lang::NewError("missing form body");
  lang::Result<MediaType> mt = ParseMediaType(ct);
  if (!mt || mt->Type != "multipart/form-data") return ErrNotMultipart();
  const auto boundary =
      std::find_if(mt->Params.begin(), mt->Params.end(), [](const auto& p) { return p.first == "boundary"; });
  if (boundary == mt->Params.end()) return ErrMissingBoundary();
  auto form = briskhttp::ReadMultipartFormData(*Body, boundary->second, maxMemory);
  if (!form) return form.error();
  // The spilled files go when the last holder of the form lets go of it.
  MultipartForm = std::shared_ptr<briskhttp::MultipartFormData>(form->release(), [](briskhttp::MultipartFormData* f) {
    (void)f->RemoveAll();
    // Deleted after RemoveAll, which is called on this object.
    delete f;
  });
  // Form may have been set without PostForm, in which case ParseForm did not run above.
  if (!PostForm) PostForm.emplace();
  for (const auto& [name, values] : MultipartForm->Value) {
    for (const std::string& v : values) {
      Form->Add(name, v);
      PostForm->Add(name, v);
    }
  }
  return parseFormErr;
}

std::string Request::FormValue(std::string_view name) {
  if (!Form) (void)ParseMultipartForm(kDefaultMaxMemory);
  // The parse error can be ignored because ParseForm sets Form even on failure, so Form holds a
  // value by the time it is read here.
  return std::string(Form->Get(name));
}

std::string Request::PostFormValue(std::string_view name) {
  if (!PostForm) (void)ParseMultipartForm(kDefaultMaxMemory);
  return std::string(PostForm->Get(name));
}

lang::Result<FormFileResult> Request::FormFile(std::string_view name) {
  if (!MultipartForm) {
    if (lang::error err = ParseMultipartForm(kDefaultMaxMemory)) return lang::Fail(err);
  }
  if (MultipartForm) {
    auto it = MultipartForm->File.find(std::string(name));
    if (it != MultipartForm->File.end() && !it->second.empty()) {
      auto file = it->second.front().Open();
      if (!file) return lang::Fail(file.error());
      // The pointer handed over refers to an entry inside MultipartForm, so that form must outlive
      // its use.
      return FormFileResult{std::move(*file), &it->second.front()};
    }
  }
  return lang::Fail(ErrMissingFile());
}

std::string_view MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    // An exact compare: ParseMediaType stores the names in lower case, so ask for "boundary", not
    // "Boundary".
    if (k == name) return v;
  }
  return {};
}

// Splits "text/plain; charset=utf-8" at offset 10, lower-cases and checks the type, then takes one
// "; name=value" per round from the rest. The first bad piece fails the whole value.
lang::Result<MediaType> ParseMediaType(std::string_view value) {
  const size_t semi = value.find(';');
  std::string_view base = value.substr(0, semi);
  MediaType out;
  out.Type = lang::ToLowerASCII(lang::TrimSpaceASCII(base));
  {
    std::string_view t = out.Type;
    std::string_view first = ConsumeToken(t);
    if (first.empty()) return lang::Fail(lang::NewError("mime: no media type"));
    // A lone token without a slash, such as "form-data", is accepted as a type.
    if (!t.empty()) {
      if (t.front() != '/') return lang::Fail(lang::NewError("mime: expected slash after first token"));
      t.remove_prefix(1);
      if (ConsumeToken(t).empty()) return lang::Fail(lang::NewError("mime: expected token after slash"));
      if (!t.empty()) return lang::Fail(lang::NewError("mime: unexpected content after media subtype"));
    }
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  for (;;) {
    rest = lang::TrimLeft(rest, lang::kASCIISpace);
    if (rest.empty()) break;
    // Parsing works on a second view, so rest still holds the whole piece when the check for a
    // trailing semicolon needs it.
    std::string_view v = rest;
    bool ok = false;
    std::string key;
    std::string val;
    if (v.front() == ';') {
      v = lang::TrimLeft(v.substr(1), lang::kASCIISpace);
      key = lang::ToLowerASCII(ConsumeToken(v));
      v = lang::TrimLeft(v, lang::kASCIISpace);
      if (!key.empty() && !v.empty() && v.front() == '=') {
        v = lang::TrimLeft(v.substr(1), lang::kASCIISpace);
        std::string_view before = v;
        // An empty value counts if input was used up for it: a="" moves v past the quotes and
        // passes, while a= leaves v in place and fails.
        ok = ConsumeValue(v, val) && !(val.empty() && v.data() == before.data());
      }
    }
    if (!ok) {
      if (lang::TrimSpaceASCII(rest) == ";") break;  // a trailing semicolon
      return lang::Fail(lang::NewError("mime: invalid media parameter"));
    }
    // Names are in lower case by now, so "a=1; A=2" is a duplicate.
    for (const auto& p : out.Params) {
      if (p.first == key) return lang::Fail(lang::NewError("mime: duplicate parameter name"));
    }
    out.Params.emplace_back(std::move(key), std::move(val));
    rest = v;
  }
  return out;
}

}  // namespace framework::lib::httpserver
