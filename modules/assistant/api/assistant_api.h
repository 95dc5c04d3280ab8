// File: assistant_api.h
// The management routes of assistant records: create, read (the prepared
// record, secrets shown as "***"), update (a "***" sent back keeps the
// stored value; a built-in assistant keeps its name), delete (never a
// built-in one), search and clone.
//
//   modules::assistant::api::RegisterAssistantRoutes();   // once, by the module registration
//
// The permission keys "ruvo#assistant/<action>" are registered with the
// routes. Handlers run on the web server's threads and keep no state.
#pragma once

#include "framework/core/lang/value.h"

namespace modules::assistant::api {

// Masks the secrets of an assistant's JSON in place: its
// `config.external_search.api_key` and, at every depth of `config`, each
// key naming a secret.
void MaskAssistantSecrets(const framework::core::lang::Value& source);

// Registers POST "/assistant/", GET, PUT and DELETE "/assistant/:id", GET,
// OPTIONS and POST "/assistant/_search" and POST "/assistant/:id/_clone"
// with their permission keys. Later calls do nothing.
void RegisterAssistantRoutes();

}  // namespace modules::assistant::api
