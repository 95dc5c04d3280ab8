// File: process_attachments.h
// The processor "process_attachments": for each attachment identifier of a
// run (the messages of the queue "attachment_processing", the identifier as
// plain text) it runs the application's `default_pipeline_for_attachment`
// on the attachment's record, writes the enriched record back unless the
// attachment was deleted meanwhile, and keeps its "initial_parsing" status
// (bucket "attachment_stats") for the chat that waits on it:
// "processing" while the pipeline runs, then "completed" or "failed".
// Every outcome ends in one of those two, except for an attachment that is
// missing or deleted, whose status is left as it was (nobody waits for it).
// Without an attachment pipeline every attachment is "completed" at once.
//
//   processor:
//     - consumer:
//         queue_selector: {keys: [attachment_processing]}
//         processor:
//           - process_attachments:
//               message_field: messages
//
// The sub-pipeline's processors get the attachment JSON as one message
// under "messages", whatever this router's own `message_field` is. Each
// attachment gets a chain built afresh; the setting and the definition are
// read per attachment, so a change applies from the next one on.
#pragma once

#include <string>

#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/queue/consumer.h"

namespace plugins::processors::process_attachments {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;

inline constexpr std::string_view kProcessorName = "process_attachments";

struct Config {
  std::string MessageField = "messages";
};
DECLARE_RECORD(Config);

class ProcessAttachmentsProcessor final : public pipeline::Processor {
 public:
  explicit ProcessAttachmentsProcessor(Config cfg) : config_(std::move(cfg)) {}

  std::string Name() const override { return std::string(kProcessorName); }
  // Every message in order; a shutdown ends the run with "shutting down"
  // before the next one. A message's error is logged, never returned. A
  // key-value store that cannot take a status throws lang::Panic.
  lang::error Process(pipeline::Context* ctx) override;

  // One attachment identifier; the status is written before it returns.
  lang::error processMessage(const queue::Message& msg) const;

 private:
  const Config config_;
};

// "failed to unpack config of %s processor: %w"; an empty message_field
// becomes "messages".
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "process_attachments".
void Register();

}  // namespace plugins::processors::process_attachments
