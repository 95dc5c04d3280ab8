// File: sub_pipeline.h
// What the two routers (process_documents, process_attachments) share: the
// background reads of stored records, and building and running a stored
// pipeline definition on a run context of its own that holds one message.
//
//   auto [def, err] = processors::ReadStored<pipeline::PipelineConfigV2>(name);
//   auto trees = def->GetProcessorsConfig();
//   auto chain = processors::BuildChain(*trees);
//   processors::ChainRun run = processors::RunChainOnMessage(*chain, *def, "messages", msg);
//   chain->Release();
//
// A chain may run one message after another (a router builds it once per
// batch); its owner releases it after the last. Nothing here keeps state.
// Any thread; one chain runs on one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/pipeline/pipeline_config.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/queue/consumer.h"

namespace plugins::processors {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace orm = framework::core::orm;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;

// A store context for background work: no user, direct read access and
// permission scope 2, so no ownership or tenant rule applies.
orm::ContextRef BackgroundReadContext();

// The stored record of type T with the identifier through
// BackgroundReadContext: (record, null) when found, (null, null) when
// missing, (null, error) when the store failed.
template <class T>
std::pair<std::shared_ptr<const T>, lang::error> ReadStored(const std::string& id) {
  auto record = std::make_shared<T>();
  record->ID = id;
  auto found = orm::GetV2(BackgroundReadContext(), record.get());
  if (!found) return {nullptr, found.error()};
  if (!*found) return {nullptr, nullptr};
  return {std::move(record), nullptr};
}

// NewPipeline over the entries; a constructor that throws is an error here
// (its panic's text), not the caller's.
lang::Result<pipeline::Processors> BuildChain(const std::vector<config::Config>& entries);

struct ChainRun {
  // The messages under the key after the run; null when the chain removed them.
  std::shared_ptr<const std::vector<queue::Message>> messages;
  // The chain's error; a processor that threw counts as one.
  lang::error err;
};

// Runs the chain on a fresh run context of `def` whose parameter `key`
// holds the one message, on the caller's thread, then releases the context
// (not the chain).
ChainRun RunChainOnMessage(pipeline::Processors& chain, const pipeline::PipelineConfigV2& def,
                           const std::string& key, const queue::Message& msg);

}  // namespace plugins::processors
