// File: s3.h
// The S3 connector ("s3"): lists one bucket of an S3-compatible store below
// a key prefix and sends one file document per object whose extension is
// admitted (as it arrives), then one batch of folder documents, one per key
// prefix that holds a matching object. No sync state: every run sends every
// matching object again under the same identifiers.
//
//   s3:
//     endpoint: "127.0.0.1:9000"      # host[:port], no scheme
//     bucket: "docs"
//     access_key_id: "AK"
//     secret_access_key: "SK"
//     use_ssl: false
//     prefix: "reports/"
//     extensions: ["pdf", ".txt"]     # empty: every object
//
// File documents carry the path-style object URL
// ("http://<endpoint>/<bucket>/<key>") and metadata `url_is_raw_content`;
// folder URLs name the bucket as a host prefix
// ("http://<bucket>.<endpoint>/<folder>/").
// Threads: a run does everything on its pipeline's thread.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/lib/s3client/s3client.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::connectors::s3 {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace s3client = framework::lib::s3client;

inline constexpr std::string_view kName = "s3";

struct Config {
  std::string AccessKeyID;
  framework::core::config::SecretString SecretAccessKey;
  std::string Bucket;
  std::string Endpoint;
  bool UseSSL = false;
  std::string Prefix;
  std::vector<std::string> Extensions;

  // "https" with use_ssl, else "http".
  std::string Schema() const;
  // The logged form; the secret is not part of it.
  std::string String() const;
};
DECLARE_RECORD(Config);

// The configuration and the client options made from it.
struct MinioHandler {
  Config config;
  s3client::Options options;

  // Calls `each` per object in the store's order until it returns false, the
  // process shuts down or the listing fails (logged; the error returned).
  lang::error ListObjects(const std::function<void(const s3client::ListedObject&)>& each) const;
};

lang::Result<MinioHandler> NewMinioHandler(const Config& config);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;

 private:
  void createFolderDocuments(pipeline::Context* ctx, const core::Connector& connector,
                             const core::DataSource& datasource, const std::set<std::string>& folders,
                             const Config& config);
};

// Builds a Plugin over the processor settings (raises as Init does).
lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "s3".
void Register();

namespace internal {
// Whether the key's extension (from the last "." of the whole key,
// lower-cased) is in the set; an empty set admits every key.
bool MatchesKey(std::string_view key, const std::set<std::string>& extensions);
// The text after the last "/" or "\", trailing ones ignored.
std::string LastElement(std::string_view key);
// The document of one object.
core::Document FileDocument(const s3client::ListedObject& object, const Config& config,
                            const core::DataSource& datasource);
core::Document FolderDocument(const std::string& folder, const Config& config, const core::DataSource& datasource);
}  // namespace internal

}  // namespace plugins::connectors::s3
