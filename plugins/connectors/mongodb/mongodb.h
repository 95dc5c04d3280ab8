// File: mongodb.h
// The MongoDB connector ("mongodb"): reads one collection page by page and
// sends one Document per MongoDB document, its fields (MongoDB's own value
// kinds turned into plain ones) in the payload, filled further by the field
// mapping. Without incremental sync every run reads the whole collection with
// skip and limit, in the configured sort. With it the collection is read in
// ascending (property, tie-breaker) order from a stored cursor, saved after
// every page, so the next run goes on after the last document it saw.
//
// Threads: a run does everything on its pipeline's thread; the driver client
// belongs to the run. libmongoc stays inside this package's .cpp files.
#pragma once

#include <string>
#include <vector>

#include <string_view>

#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::connectors::mongodb {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kName = "mongodb";

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
  // The hosts of the connection URI (an SRV name as itself).
  lang::Result<std::vector<std::string>> DirectHosts(const core::Connector& connector,
                                                     const core::DataSource& datasource) override;
};

// Builds a Plugin over the processor settings (raises as Init does).
lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "mongodb".
void Register();

}  // namespace plugins::connectors::mongodb
