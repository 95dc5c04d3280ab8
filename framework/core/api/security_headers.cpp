/*
 * Wraps a handler so that browser protection headers are set before it runs, and offers handlers a
 * stricter policy for user content. Values are replaced by name, so what the inner handler sets
 * wins over the wrapper.
 */
#include "framework/core/api/security_headers.h"

#include <algorithm>
#include <string>

#include "framework/core/lang/strings.h"

namespace framework::core::api {

namespace {

constexpr std::string_view kWidgetPathPrefix = "/widgets/";
constexpr std::string_view kSafeInlineTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                 "application/pdf"};

}  // namespace

httpserver::Handler WithSecurityHeaders(httpserver::Handler next, SecurityHeaderOptions options) {
  return [next = std::move(next), options](httpserver::ResponseWriter& w, httpserver::Request& r) {
    httpserver::Header& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    if (options.TLS) h.Set("Strict-Transport-Security", "max-age=31536000");
    if (options.PagePolicy) {
      h.Set("Referrer-Policy", "same-origin");
      // Widget pages get no X-Frame-Options, as DENY would keep other sites from embedding them.
      if (std::string_view(r.URL.Path).starts_with(kWidgetPathPrefix)) {
        h.Set("Content-Security-Policy", std::string(kWidgetPolicy));
      } else {
        h.Set("Content-Security-Policy", std::string(kConsolePolicy));
        h.Set("X-Frame-Options", "DENY");
      }
    }
    // Runs last, so the handler can still override the headers before the reply goes out.
    next(w, r);
  };
}

void SetInertContentPolicy(httpserver::ResponseWriter& w) {
  w.Header().Set("Content-Security-Policy", std::string(kInertContentPolicy));
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

bool ShownInlineSafely(std::string_view contentType) {
  // Cuts parameters and the blanks before them: "Image/PNG ; q=1" becomes "image/png". A leading
  // blank is kept and so matches nothing.
  const std::string type = lang::ToLowerASCII(lang::TrimRight(contentType.substr(0, contentType.find(';')), " \t"));
  return std::find(std::begin(kSafeInlineTypes), std::end(kSafeInlineTypes), type) != std::end(kSafeInlineTypes);
}

}  // namespace framework::core::api
