/*
 * Builds a stored list of processor entries into a chain and runs that chain over one message at a
 * time. BuildChain and RunChainOnMessage both call into code that may throw a panic, and both
 * catch it and hand it back as an ordinary error.
 */
#include "plugins/processors/sub_pipeline.h"

#include <optional>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/plugins/queue/consumer/consumer.h"

namespace plugins::processors {

namespace {
namespace consumer = framework::plugins::queue::consumer;

// A panic without an error of its own still gives a non-null error, built from its text.
lang::error PanicError(const lang::Panic& p) { return p.Error() ? p.Error() : lang::NewError(p.Text()); }
}  // namespace

orm::ContextRef BackgroundReadContext() {
  orm::ContextRef ctx = orm::NewContext();
  ctx->DirectReadAccess().PermissionScope(2);
  return ctx;
}

lang::Result<pipeline::Processors> BuildChain(const std::vector<config::Config>& entries) {
  std::optional<pipeline::Processors> chain;
  lang::error err;
  lang::RunGuarded(
      [&] {
        auto built = pipeline::NewPipeline(entries);
        if (built) chain = std::move(*built);
        else err = built.error();
      },
      [&](const lang::Panic& p) { err = PanicError(p); });
  // After a caught panic the chain is still empty and err is set; the fixed text covers a failure
  // that brought no error.
  if (!chain) return lang::Fail(err ? err : lang::NewError("invalid processor config"));
  return std::move(*chain);
}

ChainRun RunChainOnMessage(pipeline::Processors& chain, const pipeline::PipelineConfigV2& def,
                           const std::string& key, const queue::Message& msg) {
  std::shared_ptr<pipeline::Context> sub = pipeline::AcquireContext(def);
  sub->Set(key, consumer::MessagesValue(std::make_shared<const std::vector<queue::Message>>(1, msg)));
  sub->Started();
  lang::Cleanup release([&] { pipeline::ReleaseContext(sub.get()); });
  ChainRun run;
  // The chain turns a processor's panic into a failed context; one that
  // still escapes is this message's failure too.
  lang::RunGuarded([&] { run.err = chain.Process(sub.get()); }, [&](const lang::Panic& p) { run.err = PanicError(p); });
  // A processor may mark the context failed while Process returns null; an error already returned
  // wins.
  if (!run.err && sub->IsFailed()) run.err = sub->ExitError();
  run.messages = consumer::GetMessages(sub.get(), key);
  return run;
}

}  // namespace plugins::processors
