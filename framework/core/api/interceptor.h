// File: interceptor.h
// InterceptorHandler: the chain of interceptors around every web request,
// outside everything else the web server does. Each matching interceptor's
// PreHandle runs in list order (an error ends the request there, logged),
// then the request, then the PostHandle of each in reverse order with the
// context its PreHandle returned. The process's chain is empty: nothing in
// the system adds one.
//
//   httpserver::Handler outer = api::WebInterceptors().Handler(inner);
//
// The list is fixed when the chain is made; any number of requests run
// through it at once.
#pragma once

#include <memory>
#include <vector>

#include "framework/core/api/registration.h"

namespace framework::core::api {

class InterceptorHandler {
 public:
  InterceptorHandler() = default;
  explicit InterceptorHandler(std::vector<std::shared_ptr<Interceptor>> interceptors)
      : interceptors_(std::move(interceptors)) {}

  httpserver::Handler Handler(httpserver::Handler next) const;

 private:
  std::vector<std::shared_ptr<Interceptor>> interceptors_;
};

// An empty chain.
InterceptorHandler NewInterceptorHandler();

// The web server's chain, made empty once.
const InterceptorHandler& WebInterceptors();

}  // namespace framework::core::api
