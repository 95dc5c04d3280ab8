// File: milvus.h
// The Milvus connector ("milvus"): reads the entities of one collection,
// one Document per entity. A run describes the collection (primary key and
// fields), loads it when it is not loaded (and releases it at the end when
// it did), then queries it: a full sync by offset and limit; an incremental
// sync after a stored cursor of (property, tie-breaker), keeping the greatest
// pair seen, saving it after each page that raised it, and stopping with an
// error as soon as a page fails to advance it.
//
//   milvus:
//     address: "http://127.0.0.1:19530"
//     collection: "articles"
//     incremental: {enabled: true, property: ts, property_type: int, tie_breaker: id}
//
// Threads: a run does everything on its pipeline's thread; its client
// belongs to it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/milvus/client.h"

namespace plugins::connectors::milvus {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kName = "milvus";

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;

  // Tests only: the factory of the clients of later runs.
  void SetClientFactory(ClientFactory factory) { factory_ = std::move(factory); }

 private:
  ClientFactory factory_;
};

// Builds a Plugin over the processor settings (raises as Init does).
lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "milvus".
void Register();

// The literal of a text in a filter expression: backslashes doubled, double
// quotes escaped, the whole in double quotes. Refuses a text that would read
// as a joined expression ("string value contains suspicious filter
// expression patterns: %q").
lang::Result<std::string> escapeStringForFilter(std::string_view text);

}  // namespace plugins::connectors::milvus
