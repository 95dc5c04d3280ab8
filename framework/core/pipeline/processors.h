// File: processors.h
// Processors: an ordered chain of processors built from the `processor`
// list of a pipeline definition and run over a pipeline Context.
//
//   auto trees = cfg.GetProcessorsConfig();
//   auto chain = pipeline::NewPipeline(*trees);
//   if (!chain) return chain.error();
//   lang::error err = chain->Process(ctx.get());
//
// A chain holds no state of its own while it runs and may be run by several
// threads at once on different contexts, as far as its processors allow.
#pragma once

#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/processor.h"

namespace framework::core::pipeline {

class Processors {
 public:
  // When set, panics of processors reach the caller of Process.
  bool SkipCatchError = false;
  std::vector<ProcessorPtr> List;

  // Appends; a null processor panics with "invalid processor".
  void AddProcessor(ProcessorPtr p);
  void AddProcessors(const std::vector<ProcessorPtr>& ps);
  // A copy of the list (empty for an empty chain).
  std::vector<ProcessorPtr> All() const { return List; }

  // Runs the processors in order while the context may continue and is not
  // canceled (appending "skipped" / "canceled" to its flow log when it
  // stops early). The first processor error ends the run and is returned
  // unrecorded. A panic inside makes the context FAILED with "internal
  // error on pipeline:%v, %v" and returns none, unless SkipCatchError is set
  // or the process is in debug mode.
  lang::error Process(Context* ctx);

  // Close of every processor, the failures combined into one.
  lang::error Close();
  // Release of every processor that implements Releaser; failures are
  // logged and the others still released.
  void Release();

  std::string Name() const { return "filters"; }
  // The processors' names joined by ", ".
  std::string String() const;
};

// The text of a processor's panic as the logs show it: an error's message,
// a text itself, anything else the empty text.
std::string PanicText(const lang::Panic& p);

// An empty chain.
Processors NewPipelineList();

// Builds a chain from processor entries: each a map with exactly one key,
// the registered processor name (its settings may carry `when`), or an
// if/then/else entry. Errors: "invalid processor config" (no entries),
// "each processor must have exactly one action, but found %d actions (%v)",
// "the processor %s does not exist. valid processors: %v", "failed to make
// if/then/else processor: …" and each constructor's own.
lang::Result<Processors> NewPipeline(const std::vector<config::Config>& entries);

// Builds one processor from an entry with exactly one key naming a
// registered processor (if/then/else entries are not accepted). Errors as
// NewPipeline's for such an entry.
lang::Result<ProcessorPtr> NewProcessorFromEntry(const config::Config& entry);

}  // namespace framework::core::pipeline
