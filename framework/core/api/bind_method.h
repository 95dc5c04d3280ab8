// File: bind_method.h
// BindMethod: a route handle that calls one method of a package's handler
// type on the single instance of that type the handle shares with the
// package's other routes (handler types carry no state, so one serves every
// request thread).
//
//   api::HandleUIMethod(api::POST, "/setup/_initialize", api::BindMethod(&APIHandler::setupInitialize));
#pragma once

#include "framework/core/api/router/params.h"

namespace framework::core::api {

template <class H>
router::Handle BindMethod(void (H::*method)(framework::lib::httpserver::ResponseWriter&,
                                            framework::lib::httpserver::Request&, const router::Params&)) {
  static H handler;
  return [method](framework::lib::httpserver::ResponseWriter& w, framework::lib::httpserver::Request& r,
                  const router::Params& ps) { (handler.*method)(w, r, ps); };
}

}  // namespace framework::core::api
