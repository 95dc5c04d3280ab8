/*
 * Takes URLs apart and changes their scheme with libcurl's URL parser. Both entry points parse
 * into a handle first, then read the result back out of it, and pass on libcurl's own text when a
 * step fails. The handle has an owner that frees it on each return path.
 */
#include "framework/lib/curlcore/url_parts.h"

#include <curl/curl.h>

#include <memory>

namespace framework::lib::curlcore {

namespace {

struct CurlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlURLHandle = std::unique_ptr<CURLU, CurlURLFree>;

lang::error ReasonOf(CURLUcode rc) { return lang::NewError(curl_url_strerror(rc)); }

// A part that is absent or cannot be read comes back as "". The text belongs to libcurl, so it is
// copied and then freed with curl_free.
std::string PartOf(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

lang::Result<CurlURLHandle> Parsed(std::string_view url, const URLReading& how) {
  CurlURLHandle u(curl_url());
  if (!u) return lang::Fail(ReasonOf(CURLUE_OUT_OF_MEMORY));
  const CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), how.any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0);
  if (rc != CURLUE_OK) return lang::Fail(ReasonOf(rc));
  return u;
}

}  // namespace

lang::Result<URLParts> ReadURL(std::string_view url, URLReading how) {
  lang::Result<CurlURLHandle> u = Parsed(url, how);
  if (!u) return lang::Fail(u.error());
  URLParts parts;
  parts.scheme = PartOf(u->get(), CURLUPART_SCHEME);
  parts.host = PartOf(u->get(), CURLUPART_HOST);
  parts.port = PartOf(u->get(), CURLUPART_PORT, how.default_port ? CURLU_DEFAULT_PORT : 0);
  parts.url = PartOf(u->get(), CURLUPART_URL);
  return parts;
}

lang::Result<std::string> WithScheme(std::string_view url, std::string_view scheme, URLReading how) {
  lang::Result<CurlURLHandle> u = Parsed(url, how);
  if (!u) return lang::Fail(u.error());
  // The new scheme needs the same flag as the parse, or one unknown to libcurl is refused here.
  const CURLUcode rc = curl_url_set(u->get(), CURLUPART_SCHEME, std::string(scheme).c_str(),
                                    how.any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0);
  if (rc != CURLUE_OK) return lang::Fail(ReasonOf(rc));
  return PartOf(u->get(), CURLUPART_URL);
}

}  // namespace framework::lib::curlcore
