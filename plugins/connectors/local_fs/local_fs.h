// File: local_fs.h
// The local folder connector ("local_fs"): walks each configured directory
// of this machine's file system and sends one document per file whose
// extension is admitted (the moment it is found), then one per folder that
// holds a matching file at any depth. Documents carry the file's path as
// `url` with metadata `url_is_raw_content`, so the document API serves the
// file itself. No sync state: every run sends every item again under the
// same identifiers.
//
//   local_fs:
//     paths: ["/data/docs"]
//     extensions: ["txt", ".md"]       # empty: every file
//
// The walk never follows symbolic links: a link to a regular file inside the
// walked tree counts as a file, any other link is skipped and logged.
// Threads: a run does everything on its pipeline's thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::connectors::local_fs {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace config = framework::core::config;

inline constexpr std::string_view kName = "local_fs";

struct Config {
  std::vector<std::string> Paths;
  std::vector<std::string> Extensions;
};
DECLARE_RECORD(Config);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

// Builds a Plugin over the processor settings (raises as Init does).
lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "local_fs".
void Register();

// Each extension with a leading "." and lower-cased.
std::set<std::string> BuildExtensionSet(const std::vector<std::string>& extensions);
// Whether the path's lower-cased extension is in the set (an empty set admits
// every path).
bool MatchesExtension(std::string_view path, const std::set<std::string>& set);

// Fewer than two paths: unchanged. Otherwise cleaned, repeats dropped,
// sorted, and every path below an earlier one dropped.
std::vector<std::string> deduplicatePaths(const std::vector<std::string>& paths);
bool isPathDescendant(std::string_view path, std::string_view ancestor);
// The folders containing `path` below and including the root's own
// (trimmed) path, outermost first; empty for the root itself.
std::vector<std::string> buildParentCategoryArray(std::string_view path, std::string_view root);
// Every folder from the file's directory up to the root (included).
void markParentFoldersAsValid(std::string_view filePath, std::string_view root, std::set<std::string>& valid);

namespace internal {
// Go's filepath.Rel, lexically; fails when no relative path exists.
lang::Result<std::string> RelPath(std::string_view base, std::string_view target);
// Go's filepath.Dir.
std::string DirName(std::string_view path);
}  // namespace internal

}  // namespace plugins::connectors::local_fs
