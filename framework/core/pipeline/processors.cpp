// Building and running processor chains.
#include "framework/core/pipeline/processors.h"

#include <exception>

#include "framework/core/errors/errors.h"
#include "framework/core/errors/multi_error.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/when.h"

namespace framework::core::pipeline {

namespace errors = framework::core::errors;

void Processors::AddProcessor(ProcessorPtr p) {
  if (p == nullptr) throw lang::Panic("invalid processor");
  List.push_back(std::move(p));
}

void Processors::AddProcessors(const std::vector<ProcessorPtr>& ps) {
  // A null entry panics midway: from {a, null, b}, a stays in the list and b is never reached.
  for (const auto& p : ps) AddProcessor(p);
}

std::string Processors::String() const {
  std::string out;
  for (size_t i = 0; i < List.size(); ++i) {
    if (i > 0) out += ", ";
    out += List[i]->Name();
  }
  return out;
}

namespace {

// The text of what a processor threw, read inside the catch: an error's
// message, a text itself, an exception's what(); anything else is empty.
std::string CaughtText() {
  try {
    // Rethrows the exception being handled to sort it by type. With none being handled a bare
    // throw ends the program, so this may be called only from inside a handler.
    throw;
  } catch (const lang::Panic& p) {
    return PanicText(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

}  // namespace

lang::error Processors::Process(Context* ctx) {
  lang::error result;
  // A return in here ends the chain, not Process; skipped and canceled chains leave result null.
  auto run = [&] {
    for (const auto& p : List) {
      if (!ctx->ShouldContinue()) {
        if (lang::DebugMode()) LOG_DEBUGF("filter [%v] not continued", p->Name());
        ctx->AddFlowProcess("skipped");
        return;
      }
      if (ctx->IsCanceled()) {
        if (lang::DebugMode()) LOG_DEBUGF("filter [%v] canceled", p->Name());
        ctx->AddFlowProcess("canceled");
        return;
      }
      LOG_TRACE("pipeline: " + ctx->Config.Name + ", start processing:" +
                lang::Sprintf("%v", ctx->GetFlowProcess()) + "->" + p->Name());
      // Noted before the processor runs, so the flow also names one that fails or throws.
      ctx->AddFlowProcess(p->Name());
      if (lang::error err = p->Process(ctx)) {
        LOG_ERROR("error on processing:", p->Name(), ",", err);
        result = err;
        return;
      }
    }
  };
  // Nothing is caught on this path, and whatever a processor throws goes on to the caller of
  // Process.
  if (SkipCatchError || lang::DebugMode()) {
    run();
    return result;
  }
  lang::RunGuarded(run, [&](const lang::Panic&) {
    std::string text = lang::Sprintf("internal error on pipeline:%v, %v", String(), CaughtText());
    LOG_ERROR(text);
    // result is still null at this point, so the failure is reported through ctx and not through
    // the return value.
    ctx->Failed(lang::NewError(text));
  });
  return result;
}

lang::error Processors::Close() {
  errors::Errors errs;
  // Goes on after a failure, so one processor's error does not keep the later ones from being
  // closed.
  for (const auto& p : List) {
    // Qualified because the member Close hides the free function of that name.
    if (lang::error err = pipeline::Close(p.get())) errs.push_back(err);
  }
  return errs.Err();
}

// A failure is logged and the remaining processors are still released.
void Processors::Release() {
  for (const auto& p : List) {
    auto* releaser = dynamic_cast<Releaser*>(p.get());
    if (releaser == nullptr) continue;
    if (lang::error err = releaser->Release()) LOG_WARNF("filter [%v] failed to release, err: %v", p->Name(), err);
  }
}

// An error held by the panic wins over a text; a value of another kind gives an empty string.
std::string PanicText(const lang::Panic& p) {
  if (p.Error()) return p.Error().Error();
  if (p.Recovered().IsString()) return p.Recovered().AsString();
  return {};
}

Processors NewPipelineList() { return Processors{}; }

namespace {

std::string JoinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

}  // namespace

lang::Result<ProcessorPtr> NewProcessorFromEntry(const config::Config& entry) {
  std::vector<std::string> keys = entry.GetFields();
  // The one key names the processor and its value holds the settings; {echo: {}, stray: 1} has two
  // and is refused.
  if (keys.size() != 1) {
    return lang::Fail(lang::Errorf("each processor must have exactly one action, but found %d actions (%v)",
                                   keys.size(), JoinNames(keys, ",")));
  }
  auto settings = entry.Child(keys[0], -1);
  if (!settings) return lang::Fail(settings.error());
  ProcessorConstructor constructor = GlobalNamespace().FindProcessor(keys[0]);
  if (constructor == nullptr) {
    return lang::Fail(lang::Errorf("the processor %s does not exist. valid processors: %v", keys[0],
                                   JoinNames(GlobalNamespace().ProcessorNames(), ", ")));
  }
  auto p = constructor(*settings);
  if (!p) return lang::Fail(p.error());
  // A constructor may succeed with a null pointer. It is stopped here because NewPipeline appends
  // to List directly, past the check in AddProcessor, and Process calls the entries unchecked.
  if (*p == nullptr) return lang::Fail(lang::Errorf("invalid processor: [%v]", keys[0]));
  return std::move(*p);
}

// Builds the chain in entry order and gives up at the first entry that fails, returning its error
// in place of a partial chain.
lang::Result<Processors> NewPipeline(const std::vector<config::Config>& entries) {
  if (entries.empty()) return lang::Fail(lang::NewError("invalid processor config"));
  Processors chain;
  for (const config::Config& entry : entries) {
    // Tested first, since an entry with further keys beside `if` would fail the one-key check in
    // NewProcessorFromEntry.
    if (entry.HasField("if")) {
      auto p = NewIfElseThenProcessor(entry);
      if (!p) return lang::Fail(errors::Wrap(p.error(), "failed to make if/then/else processor"));
      chain.List.push_back(std::move(*p));
      continue;
    }
    auto p = NewProcessorFromEntry(entry);
    if (!p) return lang::Fail(p.error());
    chain.List.push_back(std::move(*p));
  }
  if (!chain.List.empty()) LOG_DEBUGF("generated new processors: %v", chain.String());
  return chain;
}

}  // namespace framework::core::pipeline
