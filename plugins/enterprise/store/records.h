// File: records.h
// The records of the extension store: developers, client extensions
// (AppExtension) with their parts, and server-extension templates
// (ServerExtension) whose payload holds the settings of the record an
// installation creates. StoreConfig is the "store" section of the main
// configuration file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/document.h"
#include "framework/core/lang/value.h"

namespace plugins::enterprise::store {

namespace lang = framework::core::lang;

// With no configuration values set, Enabled stays false and all paths and addresses stay empty.
struct ExtensionConfig {
  bool Enabled = false;
  std::string RepoPath;
  std::string PackagePath;
  std::string BaseURL;
  std::string PackageBaseURL;
};
DECLARE_RECORD(ExtensionConfig);

struct StoreConfig {
  ExtensionConfig Extension;
};
DECLARE_RECORD(StoreConfig);

// Stored as a document of its own in the "developer" index and also embedded whole in
// AppExtension, as its developer and contributors.
struct Developer : core::CombinedFullText {
  std::string Name;
  std::string Avatar;
  std::string Twitter;
  std::string Github;
  std::string Location;
  std::string Website;
  std::string Bio;
};
DECLARE_RECORD(Developer);
// Aliases for the members that carry their type's name.
using DeveloperRecord = Developer;

// The form of a developer that ServerExtension embeds. It has the same descriptive fields as
// Developer but not the CombinedFullText base, so it brings only an ID along instead of the base's
// other members.
struct DeveloperReference {
  std::string ID;
  std::string Name;
  std::string Avatar;
  std::string Twitter;
  std::string Github;
  std::string Location;
  std::string Website;
  std::string Bio;
};
DECLARE_RECORD(DeveloperReference);

struct ExtensionURL {
  std::string Code;
  std::string Home;
  std::string Download;
};
DECLARE_RECORD(ExtensionURL);

struct Version {
  std::string Number;
};
DECLARE_RECORD(Version);
using VersionRecord = Version;

struct Screenshot {
  std::string Title;
  std::string URL;
};
DECLARE_RECORD(Screenshot);

struct Action {
  std::string Exec;
  std::vector<std::string> Args;
};
DECLARE_RECORD(Action);
using ActionRecord = Action;

struct Command {
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string Type;
  // A member named Action changes what that name means inside the struct, so the type has to be
  // spelled through its alias; std::optional<Action> Action would be ill-formed.
  std::optional<ActionRecord> Action;
  lang::Value Settings;
};
DECLARE_RECORD(Command);

struct ExtensionStats {
  int64_t Installs = 0;
  int64_t Views = 0;
};
DECLARE_RECORD(ExtensionStats);

struct AppExtension : core::CombinedFullText {
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string Type;
  std::string Category;
  std::vector<std::string> Tags;
  std::vector<std::string> Platforms;
  std::optional<DeveloperRecord> Developer;
  std::vector<DeveloperRecord> Contributors;
  ExtensionURL Url;
  VersionRecord Version;
  std::vector<Screenshot> Screenshots;
  std::string Page;
  // lang::Value keeps arbitrary JSON, so this and the other Value members need no fixed record
  // type.
  lang::Value Permission;
  lang::Value UI;
  std::string MinimumRuvoVersion;
  std::optional<ActionRecord> Action;
  std::vector<Command> Commands;
  lang::Value Scripts;
  lang::Value Quicklinks;
  std::string Alias;
  lang::Value Settings;
  // Optional, so that "not stated" stays distinct from an explicit false.
  std::optional<bool> Enabled;
  std::optional<ExtensionStats> Stats;
  std::string Checksum;
};
DECLARE_RECORD(AppExtension);

// The text of ServerExtension::Type.
using ServerExtensionType = std::string;

// Its ID is derived from Name and Type when it is gathered from the template folder, so changing
// either yields a different document on the next rebuild.
struct ServerExtension : core::CombinedFullText {
  std::string Name;
  std::string Description;
  std::string Icon;
  // The lookup key of KindOf, which decides the record an installation creates. A value outside
  // that table is answered with status 400.
  ServerExtensionType Type;
  std::string Category;
  std::vector<std::string> Tags;
  std::vector<std::string> Platforms;
  std::optional<DeveloperReference> Developer;
  std::vector<DeveloperReference> Contributors;
  ExtensionURL Url;
  VersionRecord Version;
  std::vector<Screenshot> Screenshots;
  std::optional<bool> Enabled;
  // False by default, but detectItemFromJSON sets it to true after decoding, whatever the template
  // file says.
  bool Visible = false;
  // May be empty until the first view or installation; both handlers put zeroed counters here
  // before adding one.
  std::optional<ExtensionStats> Stats;
  std::string Checksum;
};
DECLARE_RECORD(ServerExtension);

}  // namespace plugins::enterprise::store
