// File: settings_api.h
// The server's own routes beside first-run setup: who the server is and how
// healthy ("/provider/_info"), its settings ("/settings": read with secret
// keys removed, changed section by section) and the icons it offers as
// image files and icon-font glyphs ("/icons/list"), plus the application
// setting "search_settings".
//
//   system::RegisterSystemRoutes();    // by the program module, once
//
// An update changes only the top-level keys that the request names in each
// section it sends; nothing is stored when any section fails. Handlers run
// on the web server's threads; the icon-font description is one
// process-wide value replaced and read under a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_provider.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace modules::system {

namespace lang = framework::core::lang;

struct IconInfo {
  std::string Name;
  std::string Path;
  std::string Category;
  std::string Source;  // "icons" for an image file, "fonts" for a glyph
};
DECLARE_RECORD(IconInfo);

struct Glyph {
  std::string IconID;
  std::string Name;
  std::string FontClass;
  std::string Unicode;
  int64_t UnicodeDecimal = 0;
};
DECLARE_RECORD(Glyph);

struct IconfontAsset {
  std::string ID;
  std::string Name;
  std::string FontFamily;
  std::string CSSPrefixText;
  std::string Description;
  std::vector<Glyph> Glyphs;
};
DECLARE_RECORD(IconfontAsset);

// The JSON of a settings section after the top-level keys named in `body`
// (the request's own object for the section) were taken from `incoming`
// (the section as decoded, re-encoded): a key that `incoming` leaves out
// when empty is removed. `current` null counts as an empty object.
lang::Result<std::string> MergeSectionJSON(const lang::Value& current, const lang::Value& incoming,
                                           const lang::Value& body);

// Null when the reference is absent or incomplete, or names a model its
// provider does not list or lists as a language model (or without type);
// else "%s: provider %q not found" or
// "%s: model %q must be a language model, got %q".
lang::error validateLanguageModelType(const std::optional<core::ModelId>& ref, std::string_view slot);

// The image files under `folder` (recursively, lexical order; names
// beginning with "." skipped; .png .jpg .jpeg .svg .gif in any case), each
// with its path under `prefix`. "error accessing path %s: %v" on a walk error.
lang::Result<std::vector<IconInfo>> readIcons(const std::string& folder, const std::string& prefix);

// One entry per glyph of the description; none for empty input. Invalid
// JSON throws lang::Panic.
std::vector<IconInfo> transformIconfont(std::string_view bytes);

// The icon-font description in use: "iconfont.json" of the configuration
// directory, read again on every call while it exists (an unreadable one
// leaves the previous description), else the one read last, else the
// built-in one.
std::string getIconfontAsset();

// The directory of the running executable (/proc/self/exe, links resolved).
lang::Result<std::string> GetExecutablePath();

// The built-in icon-font description (138 glyphs).
std::string_view EmbeddedIconfont();

// The routes, the permission keys "ruvo#system/read" and
// "ruvo#system/update" and the application setting "search_settings".
// Later calls do nothing.
void RegisterSystemRoutes();

}  // namespace modules::system
