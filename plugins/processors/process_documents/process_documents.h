// File: process_documents.h
// The processor "process_documents": routes each document of a run through
// its enrichment pipeline and pushes the result to the output queue. The
// pipeline is the stored definition named by the datasource's
// `document_processing_config` (when enabled and named), else the
// application's `default_pipeline_for_document`. Each pipeline's chain is
// built once per run (batch) and runs each of its documents on a run
// context of its own holding just that message; the
// pushed document carries `processed` true when that chain ran without
// error and no step of it failed on the document (`processing_error` in its
// metadata), and false otherwise (also when no pipeline applied). A
// document that comes in unchanged, for an unchanged pipeline and settings,
// is not run again: its indexed result is pushed (reuse.h). Data that is not
// a document is pushed byte for byte.
//
//   processor:
//     - consumer:
//         queue_selector: {keys: [incoming_documents]}
//         processor:
//           - process_documents:
//               output_queue: {name: indexing_documents}
//
// Datasources and pipeline definitions are read once per run (batch) and
// reused for its other documents, as are the chains built from them (and
// released at the run's end); the next run reads and builds them again.
// The indexed copies of a run's documents are read with one search.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/datasource.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/pipeline_config.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/queue/consumer.h"
#include "plugins/processors/enrichment_processor.h"
#include "plugins/processors/process_documents/reuse.h"

namespace plugins::processors::process_documents {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;

struct Config : processors::ProcessorConfig {};
DECLARE_RECORD(Config);

class ProcessDocumentsProcessor final : public pipeline::Processor {
 public:
  ProcessDocumentsProcessor(Config cfg, queue::QueueConfigPtr outputQueue);

  std::string Name() const override { return "process_documents"; }
  // Routes every message in order. A push that fails after its retries ends
  // the run with its error; nothing else does.
  lang::error Process(pipeline::Context* ctx) override;

 private:
  // What one run has read from the store, by datasource identifier and by
  // pipeline name; a failed read is kept with its error.
  struct Lookups {
    struct Datasource {
      std::shared_ptr<const core::DataSource> record;
      lang::error err;
    };
    struct Pipeline {
      std::shared_ptr<const pipeline::PipelineConfigV2> record;
      lang::error err;
      // Built for the first document that needs it; none after a failed build.
      std::optional<pipeline::Processors> chain;
      bool built = false;
    };
    std::map<std::string, Datasource> datasources;
    std::map<std::string, Pipeline> pipelines;
    // The indexed copies of the run's documents (reuse.h).
    IndexedDocuments indexed;
    Lookups() = default;
    Lookups(const Lookups&) = delete;
    Lookups& operator=(const Lookups&) = delete;
    // Releases every chain built.
    ~Lookups();
  };

  // The error of its last push.
  // `parsed` is the message's document, none when it holds no document.
  lang::error processMessage(const queue::Message& msg, const std::optional<core::Document>& parsed,
                             Lookups& lookups) const;
  // The name of the pipeline for the document, "" for none.
  std::string choosePipeline(const core::Document& doc, Lookups& lookups) const;
  // Runs the definition on a one-message context; false when the chain
  // could not be made (logged). On success `out` holds the sub-run's
  // messages (possibly none) and `err` the chain's failure.
  bool runPipeline(const std::string& name, Lookups::Pipeline& def, const queue::Message& msg,
                   std::shared_ptr<const std::vector<queue::Message>>& out, lang::error& err) const;
  lang::error passthrough(const queue::Message& msg) const;
  // `fingerprint` (reuse.h) is kept on a processed document, so an
  // unchanged one is not processed again.
  lang::error pushWithProcessed(const std::string& data, bool processed, const std::string& fingerprint = "") const;

  const Config config_;
  const queue::QueueConfigPtr outputQueue_;
};

// "failed to unpack config of %s processor: %s"; an output queue identifier
// that names no queue.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "process_documents".
void Register();

}  // namespace plugins::processors::process_documents
