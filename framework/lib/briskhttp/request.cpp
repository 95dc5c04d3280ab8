/*
 * Keeps a request's URI, form arguments and multipart form in step with its header and body,
 * parsing each only when a getter first needs it. uri() turns the header's host and request URI
 * into uri_, and parsedURI_ tells whether that result is current. The body may sit in a buffer, in
 * a stream or only in multipartForm_: bodyBytes() drains the stream, while Body() and
 * BodyWriteTo() can also serialise a form that stands alone. SetBody, AppendBody and ResetBody
 * drop the form first, and resetParsed() forgets the cached results.
 */
#include "framework/lib/briskhttp/request.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/message_errors.h"

namespace framework::lib::briskhttp {

namespace {

constexpr int64_t kStreamInMemoryLimit = 8192;

lang::error marshalMultipartForm(std::string& dst, const MultipartFormData& f, std::string_view boundary);

}  // namespace

Request::Request() : messageBody(true) {}

Request::~Request() { dropMultipartForm(); }

// ---- URI ---------------------------------------------------------------------------

URI& Request::uri() {
  // setIsTLS does not clear parsedURI_, so the TLS flag has to be set before the first call: it is
  // handed to the parse and not looked at again until the next one.
  if (!parsedURI_) {
    parsedURI_ = true;
    uri_.parse(Header.Host(), Header.RequestURI(), isTLS_);
  }
  return uri_;
}

void Request::SetRequestURI(std::string_view u) {
  Header.SetRequestURI(u);
  parsedURI_ = false;
}

// The parsed URI may have been changed through PhantomURI(), so it is written back to the header
// first. Clearing the flag makes the next uri() call parse the header anew into the same uri_
// object.
std::string_view Request::RequestURI() {
  if (parsedURI_) {
    Header.SetRequestURI(uri_.RequestURI());
    parsedURI_ = false;
  }
  return Header.RequestURI();
}

void Request::SetHost(std::string_view host) { uri().SetHost(host); }

std::string_view Request::Host() { return uri().Host(); }

void Request::SetURI(const URI* u) {
  if (u != nullptr) {
    u->CopyTo(uri_);
    parsedURI_ = true;
    return;
  }
  uri_.Reset();
  parsedURI_ = false;
}

URI* Request::CloneURI() {
  URI* u = AcquireURI();
  uri().CopyTo(*u);
  return u;
}

bool Request::Validate() { return !uri().Host().empty(); }

// ---- body ------------------------------------------------------------------------------

bool Request::onlyMultipartForm() const { return multipartForm_ != nullptr && (!body_ || body_->Len() == 0); }

// RemoveAll runs while the form still exists, since the form holds the list of its files. The
// boundary goes too, as it is of use only together with the form.
void Request::dropMultipartForm() {
  if (multipartForm_) multipartForm_->RemoveAll();
  multipartForm_.reset();
  multipartFormBoundary_.clear();
}

void Request::RemoveMultipartFormFiles() { dropMultipartForm(); }

std::string_view Request::bodyBytes() {
  drainBodyStream();
  return bufBytes();
}

std::string_view Request::Body() {
  drainBodyStream();
  if (onlyMultipartForm()) {
    scratch_.clear();
    // On failure the error text takes the place of the form in scratch_, because the returned view
    // has no room for an error.
    if (lang::error err = marshalMultipartForm(scratch_, *multipartForm_, multipartFormBoundary_)) {
      scratch_ = err.Error();
    }
    return scratch_;
  }
  return bufBytes();
}

// The form has to go even if the new body is empty: onlyMultipartForm() would otherwise be true
// and Body() would give the old form.
void Request::SetBody(std::string_view body) {
  dropMultipartForm();
  setBodyCommon(body);
}

void Request::AppendBody(std::string_view p) {
  dropMultipartForm();
  appendBodyCommon(p);
}

std::string Request::SwapBody(std::string_view body) { return swapBodyCommon(body); }

void Request::ResetBody() {
  dropMultipartForm();
  resetBodyCommon();
}

void Request::ReleaseBody(size_t size) {
  if (body_ && body_->Cap() > size) dropMultipartForm();
  releaseBodyCommon(size);
}

lang::error Request::BodyWriteTo(Writer& w) {
  // The stream is tested first because an empty buffer beside a form would otherwise send the form
  // and leave the stream unread.
  if (bodyStream_) return bodyWriteToCommon(w);
  if (onlyMultipartForm()) return WriteMultipartForm(w, *multipartForm_, multipartFormBoundary_);
  return w.Write(bufBytes()).err;
}

int64_t Request::GetBodyLength() {
  // Zero counts as not yet known, so an empty body is measured again on each call. Measuring reads
  // a body stream into the buffer.
  if (bodyLength_ <= 0) bodyLength_ = static_cast<int64_t>(bodyBytes().size());
  return bodyLength_;
}

bool Request::IsGzipped() { return Header.ContentEncoding() == "gzip"; }

bool Request::AcceptGzippedResponse() {
  std::string_view v = Header.Peek("Accept-Encoding");
  if (v.empty()) v = Header.Peek("accept-encoding");
  return v == "gzip";
}

// ---- whole object ------------------------------------------------------------------------

void Request::resetParsed() {
  uri_.Reset();
  parsedURI_ = false;
  postArgs_.Reset();
  parsedPostArgs_ = false;
  isTLS_ = false;
}

void Request::Reset() {
  Header.Reset();
  ResetBody();
  resetParsed();
  timeout_ = lang::Duration();
  writeStarted_ = false;
}

// dst must be another object, as its Reset comes before the first read of this one. Each parsed
// value is copied together with its flag, so dst does not take an unparsed value for a parsed one.
// The timeout is not carried over.
void Request::CopyTo(Request& dst) {
  dst.Reset();
  Header.CopyTo(dst.Header);
  uri_.CopyTo(dst.uri_);
  dst.parsedURI_ = parsedURI_;
  postArgs_.CopyTo(dst.postArgs_);
  dst.parsedPostArgs_ = parsedPostArgs_;
  dst.isTLS_ = isTLS_;
  dst.UseHostHeader = UseHostHeader;
  copyBodyTo(dst);
}

Args& Request::PostArgs() {
  if (!parsedPostArgs_) {
    // Set for other content types too, which makes the result final: a body set later is not
    // parsed until resetParsed() clears the flag.
    parsedPostArgs_ = true;
    if (Header.ContentType().starts_with("application/x-www-form-urlencoded")) postArgs_.ParseBytes(bodyBytes());
  }
  return postArgs_;
}

lang::Result<MultipartFormData*> Request::MultipartForm() {
  if (multipartForm_) return multipartForm_.get();
  multipartFormBoundary_.assign(Header.MultipartFormBoundary());
  if (multipartFormBoundary_.empty()) return lang::Fail(ErrNotMultipartForm());
  const std::string ce(Header.ContentEncoding());
  lang::Result<std::unique_ptr<MultipartFormData>> form;
  if (bodyStream_) {
    decompressReaderPtr gz;
    Reader* src = bodyStream_.get();
    if (ce == "gzip") {
      auto r = acquireGzipReader(src);
      if (!r) return lang::Fail(lang::Errorf("cannot gunzip request body: %w", r.error()));
      gz = std::move(*r);
      src = gz.get();
    } else if (!ce.empty()) {
      return lang::Fail(lang::Errorf("unsupported Content-Encoding: %q", ce));
    }
    form = ReadMultipartFormData(*src, multipartFormBoundary_, kStreamInMemoryLimit);
    // Given back before the result is checked, so a failed read returns the reader as well.
    if (gz) releaseGzipReader(std::move(gz));
    if (!form) return lang::Fail(lang::Errorf("cannot read multipart/form-data body: %w", form.error()));
  } else {
    std::string_view body = bodyBytes();
    std::string unzipped;
    if (ce == "gzip") {
      if (lang::error err = AppendGunzipBytes(unzipped, body)) {
        return lang::Fail(lang::Errorf("cannot gunzip request body: %w", err));
      }
      // From here body is a view of unzipped, which therefore has to live until the form is read.
      body = unzipped;
    } else if (!ce.empty()) {
      return lang::Fail(lang::Errorf("unsupported Content-Encoding: %q", ce));
    }
    byteSliceReader br(body);
    const auto size = static_cast<int64_t>(body.size());
    // One size serves as read limit and in-memory limit: for a 500-byte body both are 500, which
    // no file inside it can exceed.
    form = readMultipartForm(br, multipartFormBoundary_, size, size);
    if (!form) return lang::Fail(form.error());
  }
  multipartForm_ = std::move(*form);
  return multipartForm_.get();
}

// ---- multipart helpers ---------------------------------------------------------------------

lang::error WriteMultipartForm(Writer& w, const MultipartFormData& f, std::string_view boundary) {
  if (boundary.empty()) throw lang::Panic("BUG: form boundary cannot be empty");
  MultipartWriter mw(&w);
  if (lang::error err = mw.SetBoundary(boundary)) {
    return lang::Errorf("cannot use form boundary %q: %w", std::string(boundary), err);
  }
  for (const auto& [k, vv] : f.Value) {
    for (const std::string& v : vv) {
      if (lang::error err = mw.WriteField(k, v)) {
        return lang::Errorf("cannot write form field %q value %q: %w", k, v, err);
      }
    }
  }
  for (const auto& [k, fvv] : f.File) {
    for (const MultipartFileHeader& fv : fvv) {
      if (lang::error err = mw.CreatePart(fv.Header)) {
        return lang::Errorf("cannot create form file %q (%q): %w", k, fv.Filename, err);
      }
      auto fh = fv.Open();
      if (!fh) return lang::Errorf("cannot open form file %q (%q): %w", k, fv.Filename, fh.error());
      // copyZeroAlloc takes a Writer; this one passes the bytes to the part that CreatePart opened
      // last, so each part is finished before the next is created.
      class partWriter final : public Writer {
       public:
        explicit partWriter(MultipartWriter* mw) : mw_(mw) {}
        IOResult Write(std::string_view p) override { return mw_->Write(p); }

       private:
        MultipartWriter* mw_;
      } pw(&mw);
      IOResult r = copyZeroAlloc(pw, **fh);
      // The copy error is the one reported; the file is closed here only so that it does not stay
      // open.
      if (r.err) {
        (*fh)->Close();
        return lang::Errorf("error when copying form file %q (%q): %w", k, fv.Filename, r.err);
      }
      if (lang::error err = (*fh)->Close()) {
        return lang::Errorf("cannot close form file %q (%q): %w", k, fv.Filename, err);
      }
    }
  }
  if (lang::error err = mw.Close()) return lang::Errorf("error when closing multipart form writer: %w", err);
  return nullptr;
}

// LimitedReader stops after size bytes, so a form read straight from a connection cannot run into
// the data that follows it. A size of 0 or less is refused before anything is read.
lang::Result<std::unique_ptr<MultipartFormData>> readMultipartForm(Reader& r, std::string_view boundary, int64_t size,
                                                                   int64_t maxInMemoryFileSize) {
  if (size <= 0) return lang::Fail(lang::Errorf("form size must be greater than 0. Given %d", size));
  LimitedReader lr(&r, size);
  auto f = ReadMultipartFormData(lr, boundary, maxInMemoryFileSize);
  if (!f) return lang::Fail(lang::Errorf("cannot read multipart/form-data body: %w", f.error()));
  return f;
}

namespace {

lang::error marshalMultipartForm(std::string& dst, const MultipartFormData& f, std::string_view boundary) {
  byteSliceWriter w(&dst);
  return WriteMultipartForm(w, f, boundary);
}

}  // namespace

}  // namespace framework::lib::briskhttp
