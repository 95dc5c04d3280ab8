// File: network_drive.h
// The network drive connector ("network_drive"): signs in to an SMB 2/3
// server with NTLM, mounts one share and walks each configured path inside
// it, sending one document per file whose extension is admitted (the moment
// it is found), then one batch of folder documents for the folders that hold
// a matching file. No sync state: every run sends every file again under the
// same identifiers.
//
//   network_drive:
//     endpoint: "files.example:445"   # host and port
//     share: "docs"
//     username: "alice"
//     password: "..."
//     domain: "CORP"
//     paths: ["reports", "."]         # relative to the share root; "." is the root
//     extensions: ["pdf"]             # empty: every file
//
// The walk follows no links. The TCP dial and the session set-up each have
// 5 seconds. Threads: a run does everything on its pipeline's thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::connectors::network_drive {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kName = "network_drive";

struct Config {
  std::string Endpoint;
  std::string Share;
  std::string Username;
  framework::core::config::SecretString Password;
  std::string Domain;
  std::vector<std::string> Paths;
  std::vector<std::string> Extensions;
};
DECLARE_RECORD(Config);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
  // Where the settings point the connection.
  lang::Result<std::vector<std::string>> DirectHosts(const core::Connector& connector,
                                                     const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "network_drive".
void Register();

namespace internal {
// A configured path as a share-relative forward-slash path ("" for the
// root); fails on a ".." element.
lang::Result<std::string> SharePath(std::string_view configured);
// A TCP connection to "host:port" within the timeout, closed again.
lang::error Dial(const std::string& endpoint, int timeoutMillis);
core::Document FileDocument(const std::string& path, int64_t size, lang::Time modified, const Config& config,
                            const core::DataSource& datasource);
core::Document FolderDocument(const std::string& folder, const Config& config, const core::DataSource& datasource);
}  // namespace internal

}  // namespace plugins::connectors::network_drive
