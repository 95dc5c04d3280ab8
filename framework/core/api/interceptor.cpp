/*
 * Wraps a handler so that the interceptors matching a request run before it and, in reverse order,
 * after it, with the contexts carried across in a list local to the request.
 */
#include "framework/core/api/interceptor.h"

#include <utility>

#include "framework/core/lang/log.h"

namespace framework::core::api {

httpserver::Handler InterceptorHandler::Handler(httpserver::Handler next) const {
  if (interceptors_.empty()) return next;
  // The copied list shares ownership of the interceptors, so the raw pointers in matched stay
  // valid even when this object is gone.
  return [list = interceptors_, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    std::vector<std::pair<Interceptor*, lang::Context>> matched;
    for (const auto& i : list) {
      if (!i->Match(r)) continue;
      lang::Result<lang::Context> ctx = i->PreHandle(lang::Background(), w, r);
      if (!ctx) {
        LOG_ERRORF("error on filter: %s, path: %v, err: %s", i->Name(), r.URL.Path, ctx.error().Error());
        return;
      }
      matched.emplace_back(i.get(), std::move(*ctx));
    }
    next(w, r);
    for (auto it = matched.rbegin(); it != matched.rend(); ++it) it->first->PostHandle(it->second, w, r);
  };
}

InterceptorHandler NewInterceptorHandler() { return InterceptorHandler(); }

const InterceptorHandler& WebInterceptors() {
  // Never deleted, so the reference stays good even during static destruction.
  static const auto* chain = new InterceptorHandler(NewInterceptorHandler());
  return *chain;
}

}  // namespace framework::core::api
