// File: api.h
// The management routes of connector records ("/connector/"): create, read,
// update (with "replace"), delete and search. A built-in connector cannot be
// deleted and keeps being built-in across updates unless it is replaced; a
// stored `oauth_connect_implemented` survives an update that leaves it out.
// With the server setting `encode_icon_to_base64`, search hits carry their
// icons as data URIs.
//
//   connector::RegisterRoutes();    // by the program module, once
//
// Single-record reads show the values of secret keys under `config` as
// "***" (an update that sends "***" back keeps the stored value); searches
// mask the framework's sensitive keys. Handlers run on the web server's
// threads and keep no state.
#pragma once

#include "core/settings.h"
#include "framework/core/lang/value.h"

namespace modules::connector {

// The icon mapping of one search hit's source (a JSON object), in place,
// when the settings switch icon encoding on; otherwise nothing changes.
void MapIcons(const core::Config& settings, const framework::core::lang::Value& source);

// The five permission keys, the search key of the role "widget" and the
// seven routes. Later calls do nothing.
void RegisterRoutes();

}  // namespace modules::connector
