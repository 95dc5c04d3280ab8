// File: construction.h
// Building a cluster's client: the adapter matching the engine's
// distribution and version, probed from the engine's root when the
// configuration's version is "" or "auto", registered with the
// configuration under the cluster identifier; and the document type that
// bulk writers put into their actions.
//
//   auto built = adapter::InitElasticInstanceWithoutMetadata(cfg);
//   if (built.err) ...                 // logged already; nothing registered
//   if (!built.value) ...              // the cluster is not enabled
//   std::string type = adapter::GetClusterDocType(cfg.ID);   // "doc", "_doc" or ""
//
// Runs on the cluster module's set-up or reload thread; registration takes
// the registry's locks.
#pragma once

#include <memory>
#include <string>

#include "framework/core/elastic/api.h"
#include "framework/core/elastic/config.h"
#include "framework/core/lang/error.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"

namespace framework::modules::elastic::adapter {

namespace elastic = ::framework::core::elastic;
namespace lang = ::framework::core::lang;
namespace elasticsearch = ::framework::modules::elastic::adapter::elasticsearch;

// Builds and registers the client of an enabled cluster (the identifier
// taken from the name when empty). A disabled cluster: a warning, no client
// and no error. A failure is logged and answered; nothing is registered.
elastic::Answer<std::shared_ptr<elasticsearch::ESAPIV0>> InitElasticInstanceWithoutMetadata(
    elastic::ElasticsearchConfig cfg);

// Builds the client without registering it. Version "" or "auto": the
// engine is asked (on the cluster's metadata, made unavailable when none is
// registered yet). The version text ("1.0.0" when still empty) must be a
// strict semantic version: "illegal version string %q" and the like.
lang::Result<std::shared_ptr<elasticsearch::ESAPIV0>> InitClientWithConfig(elastic::ElasticsearchConfig cfg);

// "_doc" for Lorvane, "" for OpenSearch; else by major version: above 7 "",
// 7 "_doc", lower "doc". Throws the registry's failure for an unknown cluster.
std::string GetClusterDocType(const std::string& clusterID);

namespace internal {
// The distribution adapters, by the version text's prefix ("2.", "3.").
std::shared_ptr<elasticsearch::ESAPIV0> newOpensearchClient(const std::string& id, const std::string& version,
                                                            int major, const std::string& distribution);
std::shared_ptr<elasticsearch::ESAPIV0> newLorvaneClient(const std::string& id, const std::string& version,
                                                         int major, const std::string& distribution);
}  // namespace internal

}  // namespace framework::modules::elastic::adapter
