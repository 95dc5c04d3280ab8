// File: file_server_internal.h
// The pieces of the file server that tests reach directly: byte ranges,
// entity tags, the conditional-request checks and the types by extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::core::vfs::internal {

namespace httpserver = framework::lib::httpserver;

// `s` without leading and trailing blanks, tabs, CRs and LFs.
std::string_view trimBlanks(std::string_view s);

// One byte range of a reply.
struct httpRange {
  int64_t start = 0;
  int64_t length = 0;
  // "bytes START-END/SIZE".
  std::string contentRange(int64_t size) const;
  friend bool operator==(const httpRange&, const httpRange&) = default;
};

// "invalid range" and "invalid range: failed to overlap".
const lang::error& errInvalidRange();
const lang::error& errNoOverlap();

// The ranges of a Range header against a content of `size` bytes, in the
// order given; none for an empty header.
lang::Result<std::vector<httpRange>> parseRange(std::string_view header, int64_t size);

// The bytes of a multipart/byteranges body with this boundary: every part
// header and delimiter plus the ranges' lengths.
int64_t rangesMIMESize(const std::vector<httpRange>& ranges, std::string_view boundary,
                       std::string_view contentType, int64_t size);

// An entity tag at the start of `s` (blanks trimmed; "W/" allowed) and the
// text after it; an empty tag when there is none.
struct scannedETag {
  std::string_view etag;
  std::string_view remain;
};
scannedETag scanETag(std::string_view s);
bool etagStrongMatch(std::string_view a, std::string_view b);
bool etagWeakMatch(std::string_view a, std::string_view b);

// The outcome of a conditional header.
enum class condResult { none, isTrue, isFalse };

condResult checkIfMatch(httpserver::ResponseWriter& w, const httpserver::Request& r);
condResult checkIfUnmodifiedSince(const httpserver::Request& r, lang::Time modtime);
condResult checkIfNoneMatch(httpserver::ResponseWriter& w, const httpserver::Request& r);
condResult checkIfModifiedSince(const httpserver::Request& r, lang::Time modtime);
condResult checkIfRange(httpserver::ResponseWriter& w, const httpserver::Request& r, lang::Time modtime);

// Evaluates the conditional headers in RFC 7232's order. When they answer
// the request themselves (304 or 412) `done` is set; otherwise `range` is
// the Range header to honour (emptied by a failing If-Range).
struct preconditions {
  bool done = false;
  std::string range;
};
preconditions checkPreconditions(httpserver::ResponseWriter& w, const httpserver::Request& r, lang::Time modtime);

// 304: drops Content-Type and Content-Length (and Last-Modified when the
// reply has an Etag).
void writeNotModified(httpserver::ResponseWriter& w);

// A date in one of the three forms of RFC 7231 7.1.1.1.
lang::Result<lang::Time> parseHTTPTime(std::string_view text);

// The unset or epoch time: no modification time at all.
bool isZeroTime(lang::Time t);

// The type of a file name by its extension ("" when unknown): the web types
// first, then the system's table; text types with "; charset=utf-8".
std::string typeByExtension(std::string_view name);

// The plain-text reply to a missing file.
std::string_view notFoundBanner();

}  // namespace framework::core::vfs::internal
