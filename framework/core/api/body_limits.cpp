/*
 * Settles a route's body limit from its options and wraps the handle so the limit applies before
 * the route's own code runs.
 */
#include "framework/core/api/body_limits.h"

#include <memory>

#include "framework/core/api/writers.h"
#include "framework/lib/httpserver/body.h"

namespace framework::core::api {

int64_t BodyLimitOf(const HandlerOptions* options) {
  if (options == nullptr) return kDefaultBodyLimit;
  if (!options->Labels.IsNil()) {
    const lang::Value* label = options->Labels.Find(kMaxBodyBytesLabel);
    // A label that is not a signed integer is passed over, and the login rule below decides.
    if (label != nullptr && label->IsSignedInt()) return label->AsInt();
  }
  // A named permission alone earns the larger limit, even with RequireLogin unset.
  return options->RequireLogin || !options->RequirePermission.empty() ? kDefaultBodyLimit : kPublicBodyLimit;
}

router::Handle WithBodyLimit(int64_t limit, router::Handle handle) {
  return [limit, handle = std::move(handle)](httpserver::ResponseWriter& w, httpserver::Request& r,
                                             const router::Params& ps) {
    if (r.ContentLength > limit) {
      // Refused before reading: the unread rest must not pass for a request.
      w.Header().Set("Connection", "close");
      return WriteError(w, "request body too large", 413);
    }
    // A negative length means undeclared, so the bytes are counted while being read.
    if (r.ContentLength < 0 && r.Body) r.Body = httpserver::MaxBytesReader(w, std::move(r.Body), limit);
    handle(w, r, ps);
  };
}

}  // namespace framework::core::api
