/*
 * Gives the store's records their outside names. The two configuration records carry config keys
 * only; the others carry JSON names and, except for Command, Elasticsearch mappings. The strings
 * are read through DESCRIBE_RECORD, so each first entry has to match a member of the struct in
 * records.h, while the name in the string is what files, clients and stored documents use.
 * Developer, AppExtension and ServerExtension extend CombinedFullText, and their fields with
 * copy_to feed combined_fulltext, one of the two fields that SearchStore queries. Renaming a JSON
 * key therefore cuts off existing documents and templates, not just the code.
 */
#include "plugins/enterprise/store/records.h"

namespace plugins::enterprise::store {

using core::CombinedFullText;

// These keys are nested under "extension" by StoreConfig, so RepoPath is read from
// extension.repo_path within the store section.
DESCRIBE_RECORD(ExtensionConfig, NO_BASES,
  (Enabled,        R"(config:"enabled")"),
  (RepoPath,       R"(config:"repo_path")"),
  (PackagePath,    R"(config:"package_path")"),
  (BaseURL,        R"(config:"base_url")"),
  (PackageBaseURL, R"(config:"package_base_url")"));

DESCRIBE_RECORD(StoreConfig, NO_BASES,
  (Extension, R"(config:"extension")"));

// Builds the whole tag from one bare word by stringizing it and joining the adjacent literals:
// name becomes json:"name,omitempty" with the mapping "name: { type: keyword, copy_to:
// combined_fulltext }". The argument is the outside name, which can differ from the member, as
// with Twitter and twitter_handle. A keyword matches as one whole value; the copy makes it
// reachable through the combined field too.
#define RUVO_KEYWORD_FT(name) "json:\"" #name ",omitempty\" elastic_mapping:\"" #name ": { type: keyword, copy_to: combined_fulltext }\""

// Avatar is kept with index: false and has no copy_to, so it comes back with the document but
// cannot be searched for.
DESCRIBE_RECORD(Developer, BASES(CombinedFullText),
  (Name,     RUVO_KEYWORD_FT(name)),
  (Avatar,   R"(json:"avatar,omitempty" elastic_mapping:"avatar: { type: keyword, index: false }")"),
  (Twitter,  RUVO_KEYWORD_FT(twitter_handle)),
  (Github,   RUVO_KEYWORD_FT(github_handle)),
  (Location, RUVO_KEYWORD_FT(location)),
  (Website,  RUVO_KEYWORD_FT(website)),
  (Bio,      RUVO_KEYWORD_FT(bio)));

// Without a base record, the reference has to list its own id; Developer gets no such entry here.
DESCRIBE_RECORD(DeveloperReference, NO_BASES,
  (ID,       R"(json:"id,omitempty" elastic_mapping:"id: { type: keyword }")"),
  (Name,     RUVO_KEYWORD_FT(name)),
  (Avatar,   R"(json:"avatar,omitempty" elastic_mapping:"avatar: { type: keyword, index: false }")"),
  (Twitter,  RUVO_KEYWORD_FT(twitter_handle)),
  (Github,   RUVO_KEYWORD_FT(github_handle)),
  (Location, RUVO_KEYWORD_FT(location)),
  (Website,  RUVO_KEYWORD_FT(website)),
  (Bio,      RUVO_KEYWORD_FT(bio)));

DESCRIBE_RECORD(ExtensionURL, NO_BASES,
  (Code,     R"(json:"code,omitempty" elastic_mapping:"code: { type: keyword }")"),
  (Home,     R"(json:"home,omitempty" elastic_mapping:"home: { type: keyword }")"),
  (Download, R"(json:"download,omitempty" elastic_mapping:"download: { type: keyword }")"));

// Mapped as text, which Elasticsearch by default neither sorts nor aggregates on, unlike the
// keyword fields of the other records.
DESCRIBE_RECORD(Version, NO_BASES,
  (Number, R"(json:"number,omitempty" elastic_mapping:"number: { type: text }")"));

// The URL may hold a whole data URI once EmbedScreenshots has run, and it is not indexed for
// search.
DESCRIBE_RECORD(Screenshot, NO_BASES,
  (Title, RUVO_KEYWORD_FT(title)),
  (URL,   R"(json:"url,omitempty" elastic_mapping:"url: { type: keyword, index: false }")"));

// Args is a list, yet its mapping is that of a single keyword, because Elasticsearch has no
// separate array type.
DESCRIBE_RECORD(Action, NO_BASES,
  (Exec, R"(json:"exec,omitempty" elastic_mapping:"exec: { type: keyword }")"),
  (Args, R"(json:"args,omitempty" elastic_mapping:"args: { type: keyword }")"));

// No mappings are needed here: AppExtension stores its commands with enabled: false, so
// Elasticsearch does not look at their inner fields.
DESCRIBE_RECORD(Command, NO_BASES,
  (Name,        R"(json:"name,omitempty")"),
  (Description, R"(json:"description,omitempty")"),
  (Icon,        R"(json:"icon,omitempty")"),
  (Type,        R"(json:"type,omitempty")"),
  (Action,      R"(json:"action,omitempty")"),
  (Settings,    R"(json:"settings,omitempty")"));

// Neither counter has omitempty, so zeros are written: a template viewed once and never installed
// is stored with installs 0 and views 1.
DESCRIBE_RECORD(ExtensionStats, NO_BASES,
  (Installs, R"(json:"installs" elastic_mapping:"installs: { type: integer }")"),
  (Views,    R"(json:"views" elastic_mapping:"views: { type: integer }")"));

// Permission, UI, Commands, Scripts, Quicklinks and Settings are mapped with enabled: false.
// Elasticsearch then returns them in _source without parsing them, so their shape may differ
// between extensions without mapping conflicts, but no query can match inside them. Type is the
// one field here without omitempty.
DESCRIBE_RECORD(AppExtension, BASES(CombinedFullText),
  (Name,               RUVO_KEYWORD_FT(name)),
  (Description,        RUVO_KEYWORD_FT(description)),
  (Icon,               R"(json:"icon,omitempty" elastic_mapping:"icon: { type: keyword }")"),
  (Type,               R"(json:"type" elastic_mapping:"type: { type: keyword, copy_to: combined_fulltext }")"),
  (Category,           RUVO_KEYWORD_FT(category)),
  (Tags,               R"(json:"tags,omitempty" elastic_mapping:"tags: { type: keyword }")"),
  (Platforms,          R"(json:"platforms,omitempty" elastic_mapping:"platforms: { type: keyword }")"),
  (Developer,          R"(json:"developer,omitempty" elastic_mapping:"developer: { type: object }")"),
  (Contributors,       R"(json:"contributors,omitempty" elastic_mapping:"contributors: { type: object }")"),
  (Url,                R"(json:"url,omitempty" elastic_mapping:"url: { type: object }")"),
  (Version,            R"(json:"version,omitempty" elastic_mapping:"version: { type: object }")"),
  (Screenshots,        R"(json:"screenshots,omitempty" elastic_mapping:"screenshots: { type: object }")"),
  (Page,               RUVO_KEYWORD_FT(page)),
  (Permission,         R"(json:"permission,omitempty" elastic_mapping:"permission: { type: object, enabled: false }")"),
  (UI,                 R"(json:"ui,omitempty" elastic_mapping:"ui: { type: object, enabled: false }")"),
  (MinimumRuvoVersion, R"(json:"minimum_ruvo_version,omitempty" elastic_mapping:"minimum_ruvo_version: { type: keyword }")"),
  (Action,             R"(json:"action,omitempty" elastic_mapping:"action: { type: object }")"),
  (Commands,           R"(json:"commands,omitempty" elastic_mapping:"commands: { type: object, enabled: false }")"),
  (Scripts,            R"(json:"scripts,omitempty" elastic_mapping:"scripts: { type: object, enabled: false }")"),
  (Quicklinks,         R"(json:"quicklinks,omitempty" elastic_mapping:"quicklinks: { type: object, enabled: false }")"),
  (Alias,              R"(json:"alias,omitempty" elastic_mapping:"alias: { type: keyword }")"),
  (Settings,           R"(json:"settings,omitempty" elastic_mapping:"settings: { type: object, enabled: false }")"),
  (Enabled,            R"(json:"enabled,omitempty" elastic_mapping:"enabled: { type: boolean }")"),
  (Stats,              R"(json:"stats,omitempty" elastic_mapping:"stats: { type: object }")"),
  (Checksum,           R"(json:"checksum,omitempty" elastic_mapping:"checksum: { type: keyword }")"));

// ID, Payload, Created and Updated, which the installation code uses, come from the base and so
// are not listed. Screenshots is enabled: false, unlike in AppExtension, so the long data URIs
// from EmbedScreenshots are never made into keyword terms, whose length Lucene limits. Visible has
// no omitempty, so a hidden template still carries an explicit false.
DESCRIBE_RECORD(ServerExtension, BASES(CombinedFullText),
  (Name,         RUVO_KEYWORD_FT(name)),
  (Description,  RUVO_KEYWORD_FT(description)),
  (Icon,         R"(json:"icon,omitempty" elastic_mapping:"icon: { type: keyword }")"),
  (Type,         R"(json:"type" elastic_mapping:"type: { type: keyword, copy_to: combined_fulltext }")"),
  (Category,     RUVO_KEYWORD_FT(category)),
  (Tags,         R"(json:"tags,omitempty" elastic_mapping:"tags: { type: keyword }")"),
  (Platforms,    R"(json:"platforms,omitempty" elastic_mapping:"platforms: { type: keyword }")"),
  (Developer,    R"(json:"developer,omitempty" elastic_mapping:"developer: { type: object }")"),
  (Contributors, R"(json:"contributors,omitempty" elastic_mapping:"contributors: { type: object }")"),
  (Url,          R"(json:"url,omitempty" elastic_mapping:"url: { type: object }")"),
  (Version,      R"(json:"version,omitempty" elastic_mapping:"version: { type: object }")"),
  (Screenshots,  R"(json:"screenshots,omitempty" elastic_mapping:"screenshots: { type: object, enabled: false }")"),
  (Enabled,      R"(json:"enabled,omitempty" elastic_mapping:"enabled: { type: boolean }")"),
  (Visible,      R"(json:"visible" elastic_mapping:"visible: { type: boolean }")"),
  (Stats,        R"(json:"stats,omitempty" elastic_mapping:"stats: { type: object }")"),
  (Checksum,     R"(json:"checksum,omitempty" elastic_mapping:"checksum: { type: keyword }")"));

#undef RUVO_KEYWORD_FT

}  // namespace plugins::enterprise::store
