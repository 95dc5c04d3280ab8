// File: raw_content.h
// The pieces of the raw-content route that decide what is served: the
// "Content-Disposition" of a name and type and the reading of the S3
// connector settings (a local path's containment is common::ContainedLocalPath).
//
//   ContentDisposition("application/pdf", "a.pdf");
//   // inline; filename="a.pdf"; filename*=UTF-8''a.pdf
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/value.h"

namespace modules::document {

namespace lang = framework::core::lang;

// "inline" for images, video, audio and PDF, else "attachment", with an
// ASCII `filename="…"` (quotes, backslashes, control and non-ASCII bytes
// replaced by "_") and the exact name as RFC 6266 `filename*=UTF-8''…`.
std::string ContentDisposition(std::string_view contentType, std::string_view name);

// The type of a name by its extension (the system's /etc/mime.types and
// the web types), "application/octet-stream" when unknown.
std::string TypeOfName(std::string_view name);

// A text member of a settings map ("" when absent or not a text), a boolean
// one (false likewise).
std::string getStringFromMap(const lang::Value& settings, std::string_view key);
bool getBoolFromMap(const lang::Value& settings, std::string_view key);

}  // namespace modules::document
