// File: loader.h
// Loading configuration files and directories.
//
//   auto main = config::LoadFile("ruvo.yml");          // rendered first when it holds "$[["
//   if (main.err) return main.err;
//   config::RegisterPathFilter(config::GenerateWildcardPathFilter({"*/disabled/*"}));
//   auto dir = config::LoadPath("config");             // every .yml/.yaml below, in lexical order
//
// A main file that contains "$[[" is a template: its placeholders are dotted
// names in its template variables, {"env": its `env` section overlaid by the
// process environment}, so `$[[env.PORT]]` reads PORT. Placeholders that name
// no variable stay in the text for the tree's own reference expansion (and
// its resolvers, above all "keystore"). A rendered value that would change
// the YAML document's structure (a line break, ": ", " #", a leading
// indicator character) is pasted as a quoted scalar, and inside a quoted
// scalar it is escaped; every other value goes in as written, so PORT=9100
// still reads as a number. Rendering passes are capped: a variable that keeps
// bringing back its own placeholder fails the load instead of looping.
//
// Loads take no locks beyond the filter registry; the trees they return
// belong to the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record_macro.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::config {

// A tree and the error that ended its loading; on an error the tree holds
// what was loaded until then (it may be null).
struct LoadResult {
  Config cfg;
  lang::error err;
};

// One `configs.template` entry: a template file rendered with its own variables.
struct ConfigTemplate {
  std::string Name;
  std::string Path;
  util::MapStr Variable;
};
DECLARE_RECORD(ConfigTemplate);

struct TemplateConfigs {
  std::vector<ConfigTemplate> Templates;
};
DECLARE_RECORD(TemplateConfigs);

// A file's own template variables.
struct EnvConfig {
  std::map<std::string, lang::Value> Environments;
};
DECLARE_RECORD(EnvConfig);

// Answers true for a path that must not be loaded.
using PathFilter = std::function<bool(const std::string& path)>;

// Appends a filter used by LoadPath; filters are never removed.
void RegisterPathFilter(PathFilter filter);
// A filter matching paths against wildcard patterns (trimmed; empty ones and
// ones starting with "#" dropped; none left: matches nothing).
PathFilter GenerateWildcardPathFilter(std::vector<std::string> patterns);

// One file: rendered as a template when it contains "$[[", else read as
// plain YAML with its `configs.template` entries merged in. An unreadable
// file fails with "<path>, <reason>".
LoadResult LoadFile(const std::string& path);
// Every file below `dir` whose path ends with ".yml" or ".yaml" (case
// matters) and that no registered filter excludes, in lexical walk order.
LoadResult LoadPath(const std::string& dir);
LoadResult LoadPathWithFilter(const std::string& dir, const std::vector<PathFilter>& filters);
// The files in order, each read plainly and merged into one tree with lists
// appended (later files override scalar values).
LoadResult LoadFiles(const std::vector<std::string>& paths);

// The template variables of the file at `path`: {"env": ...}.
lang::Result<util::MapStr> NewTemplateVariables(const std::string& path);
lang::Result<util::MapStr> NewTemplateVariablesFromConfig(const Config& cfg);
// The tree's `env` section with every process environment variable set over it.
lang::Result<lang::Map> LoadEnvVariablesFromConfig(const Config& cfg);

// Renders the template file at `path` with `variables` and parses the result
// (source name "template"). Fails with "template <path> not exists" when the
// file is missing. `name` has no effect. A template with an unterminated
// "$[[" throws lang::Panic with the template error.
lang::Result<Config> NewConfigWithTemplate(std::string_view name, const std::string& path,
                                           const util::MapStr& variables);
// Renders `text`: each placeholder naming a variable is replaced by its
// value (pasted so that the YAML structure stays as written), others stay;
// passes repeat while they change the text and placeholders remain. Fails
// when the passes do not settle.
lang::Result<std::string> NestedRenderingTemplate(std::string_view text, const util::MapStr& variables);
// The text of a variable given by a dotted name: a text as is, a list as
// ['a','b'], anything else in its printed form. A name holding "$[[" is
// rendered once first. False when absent.
bool GetVariable(const util::MapStr& variables, std::string_view name, std::string* out);

namespace internal {
// The most rendering passes one template gets.
inline constexpr int kMaxRenderPasses = 10;
// `value` as it must be pasted at the end of `before` (the rendered text so
// far) to be read back as this one scalar, or as part of the scalar already
// begun there.
std::string PasteIntoYAML(std::string_view before, std::string_view value);
}  // namespace internal

}  // namespace framework::core::config
