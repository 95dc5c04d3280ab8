// File: store_internal.h
// Pieces the store's handlers share and its tests drive directly: the
// search of a store index, and the server-extension templates (gathering
// them from the template folder, deriving one from its plugin.json, and
// unpacking a template's payload into the record to create).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"
#include "plugins/enterprise/store/records.h"

namespace framework::lib::httpserver {
class Request;
}  // namespace framework::lib::httpserver

namespace plugins::enterprise::store {

// The templates found below `folder` (type, developer and extension
// folders, in name order), or an error with the templates gathered before.
struct GeneratedExtensions {
  std::vector<ServerExtension> extensions;
  lang::error err;
};
GeneratedExtensions GenerateServerExts(const std::string& folder);

// Decodes one plugin.json into `ext` and fills its identifier (MD5 of name,
// "_" and type), times and `enabled`/`visible` (both true).
lang::error detectItemFromJSON(std::string_view bytes, ServerExtension& ext);

// The JSON of a copy of the template's payload (an empty object when none)
// with "builtin" false and a random "-xxxxxx" suffix on a text "name". The
// template itself is left as it is.
lang::Result<std::string> UnpackedPayload(const ServerExtension& ext);

// Decodes UnpackedPayload into `target`; the error reads "failed to unpack
// settings: ..." in the caller's reply.
template <class T>
lang::error unpackSettings(const ServerExtension& ext, T& target) {
  lang::Result<std::string> text = UnpackedPayload(ext);
  if (!text) return text.error();
  return lang::json::Decode(*text, target);
}

namespace internal {

// The engine's answer to the request's URL query (default fields "name"
// and "combined_fulltext", fuzziness 4) over `model`, read directly with
// scope 1.
lang::Result<std::string> SearchStore(framework::lib::httpserver::Request& r, const lang::Value& model);

}  // namespace internal

}  // namespace plugins::enterprise::store
