// The `when` wrapper and the if/then/else processor.
#include "framework/core/pipeline/when.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/context.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/cfgtree/unpack.h"

namespace framework::core::pipeline {

namespace briskhttp = framework::lib::briskhttp;
namespace cfgtree = framework::lib::cfgtree;

namespace {

// The condition of a `when` tree; null when the tree yields none. A failed
// build answers the condition's own cause.
lang::Result<conditions::ConditionPtr> BuildWhen(const config::Config& when) {
  conditions::Config condCfg;
  // An error from unpacking is passed on as it is; just the errors of NewCondition below are
  // unwrapped.
  if (lang::error err = when.Unpack(&condCfg)) return lang::Fail(err);
  auto cond = conditions::NewCondition(&condCfg);
  if (!cond) {
    // One wrapper is peeled off, so `not: {}` answers "missing or invalid condition". An error
    // that wraps nothing has a null cause, and then the error itself is returned so that the
    // failure keeps its message.
    lang::error cause = lang::Unwrap(cond.error());
    return lang::Fail(cause ? cause : cond.error());
  }
  return *cond;
}

// Shared by processors and filters, which differ in the pointer type and the wrapper they pass in.
// `wrap` is called only with a non-null condition, and the wrappers rely on that: they call
// condition_->Check without testing the pointer.
template <class Ptr, class Wrap>
lang::Result<Ptr> WrapWhen(Ptr p, const config::Config& when, Wrap wrap) {
  auto cond = BuildWhen(when);
  if (!cond) return lang::Fail(cond.error());
  if (*cond == nullptr) return p;
  return wrap(std::move(*cond), std::move(p));
}

// Returns a closure that owns `inner`. It builds the plugin first and looks at `when` afterwards,
// so an error in the plugin's own settings wins over an error in the condition. `inner` is given
// the whole tree, including the `when` key, and has to tolerate it.
template <class Ctor, class Rule>
Ctor Conditional(Ctor inner, Rule rule) {
  // The return type is spelled out because the returns yield different types, such as lang::Fail
  // and the constructor's result, which must convert to one.
  return [inner = std::move(inner), rule](const config::Config& cfg) -> decltype(inner(cfg)) {
    auto made = inner(cfg);
    if (!made) return made;
    if (!cfg.HasField("when")) return made;
    auto when = cfg.Child("when", -1);
    if (!when) return lang::Fail(when.error());
    return rule(std::move(*made), *when);
  };
}

}  // namespace

lang::Result<ProcessorPtr> NewConditionRule(ProcessorPtr p, const config::Config& when) {
  return WrapWhen<ProcessorPtr>(std::move(p), when, [](conditions::ConditionPtr c, ProcessorPtr inner) {
    return ProcessorPtr(std::make_shared<WhenProcessor>(std::move(c), std::move(inner)));
  });
}

ProcessorConstructor NewConditional(ProcessorConstructor inner) {
  return Conditional(std::move(inner), &NewConditionRule);
}

// With a wrapped processor named "set", the flow gets "when-skipped" if the context had already
// stopped, "set" if the condition holds and "set-skipped" if it does not. The stop test comes
// first, so a stopped context never has its condition evaluated.
lang::error WhenProcessor::Process(Context* ctx) {
  if (!ctx->ShouldContinue()) {
    if (lang::DebugMode()) LOG_DEBUGF("filter [%v] not continued", Name());
    ctx->AddFlowProcess("when-skipped");
    return nullptr;
  }
  if (condition_->Check(*ctx)) {
    // Recorded before the run, so the flow names the processor even when it fails.
    ctx->AddFlowProcess(p_->Name());
    // The wrapped processor's error does not end the chain.
    (void)p_->Process(ctx);
    return nullptr;
  }
  ctx->AddFlowProcess(p_->Name() + "-skipped");
  return nullptr;
}

std::string WhenProcessor::String() const {
  return lang::Sprintf("%v, condition=%v", p_->Name(), condition_->String());
}

// ---- if/then/else --------------------------------------------------------------

namespace internal {
// The branches stay raw trees because each may be one entry or a list; BuildBranch sorts that out.
// A missing `else` leaves Else null.
struct ifThenElseConfig {
  conditions::Config Cond;
  cfgtree::ConfigPtr Then;
  cfgtree::ConfigPtr Else;
};
DESCRIBE_RECORD(ifThenElseConfig, NO_BASES,
  (Cond, R"(config:"if" validate:"required")"),
  (Then, R"(config:"then" validate:"required")"),
  (Else, R"(config:"else")"));
}  // namespace internal

namespace {

// A null tree gives an empty optional, which is different from a chain without entries. A single
// entry such as `{fail: {message: "no id"}}` is treated as a list of one, so both spellings reach
// NewPipeline in the same form.
lang::Result<std::optional<Processors>> BuildBranch(const cfgtree::ConfigPtr& tree) {
  if (tree == nullptr) return std::optional<Processors>();
  config::Config branch = config::FromConfig(tree);
  std::vector<config::Config> entries;
  if (branch.IsArray()) {
    auto n = branch.CountField("");
    int64_t count = n ? *n : 0;
    for (int64_t i = 0; i < count; ++i) {
      auto entry = branch.Child("", i);
      if (!entry) return lang::Fail(entry.error());
      entries.push_back(std::move(*entry));
    }
  } else {
    entries.push_back(branch);
  }
  auto chain = NewPipeline(entries);
  if (!chain) return lang::Fail(chain.error());
  return std::optional<Processors>(std::move(*chain));
}

}  // namespace

lang::Result<std::shared_ptr<IfThenElseProcessor>> NewIfElseThenProcessor(const config::Config& cfg) {
  internal::ifThenElseConfig c;
  if (lang::error err = cfg.Unpack(&c)) return lang::Fail(err);
  auto cond = conditions::NewCondition(&c.Cond);
  if (!cond) return lang::Fail(cond.error());
  auto then = BuildBranch(c.Then);
  if (!then) return lang::Fail(then.error());
  auto els = BuildBranch(c.Else);
  if (!els) return lang::Fail(els.error());
  // `**then` opens the result and then the optional. The second step needs a branch to be present,
  // which rests on the `required` rule for `then`; `els` stays optional and is opened once.
  return std::make_shared<IfThenElseProcessor>(std::move(*cond), std::move(**then), std::move(*els));
}

lang::error IfThenElseProcessor::Process(Context* ctx) {
  if (!ctx->ShouldContinue()) {
    if (lang::DebugMode()) LOG_DEBUGF("filter [%v] not continued", Name());
    ctx->AddFlowProcess("skipped");
    return nullptr;
  }
  // A null condition counts as not holding and leads to the else-chain. Without an else-chain
  // nothing runs and no flow entry is added.
  if (cond_ != nullptr && cond_->Check(*ctx)) {
    if (lang::DebugMode()) LOG_TRACE("if -> then branch");
    ctx->AddFlowProcess("then");
    (void)then_.Process(ctx);
  } else if (els_) {
    if (lang::DebugMode()) LOG_TRACE("if -> else branch");
    ctx->AddFlowProcess("else");
    (void)els_->Process(ctx);
  }
  return nullptr;
}

// A null condition prints as empty text between "if" and "then".
std::string IfThenElseProcessor::String() const {
  std::string out = "if " + (cond_ ? cond_->String() : std::string()) + " then " + then_.Name();
  if (els_) out += " else " + els_->Name();
  return out;
}

// ---- filters -----------------------------------------------------------------------

namespace {

// A request context as a condition's value source.
class RequestValues final : public conditions::ValuesMap {
 public:
  explicit RequestValues(briskhttp::RequestCtx* ctx) : ctx_(ctx) {}
  lang::Result<lang::Value> GetValue(std::string_view key) override { return ctx_->GetValue(key); }

 private:
  // Not owned. The adapter lives on the stack of one FilterRequest call and must not outlive the
  // context.
  briskhttp::RequestCtx* ctx_;
};

}  // namespace

lang::Result<FilterPtr> NewFilterConditionRule(FilterPtr f, const config::Config& when) {
  return WrapWhen<FilterPtr>(std::move(f), when, [](conditions::ConditionPtr c, FilterPtr inner) {
    return FilterPtr(std::make_shared<WhenFilter>(std::move(c), std::move(inner)));
  });
}

FilterConstructor NewFilterConditional(FilterConstructor inner) {
  return Conditional(std::move(inner), &NewFilterConditionRule);
}

// Follows the same three outcomes and flow names as WhenProcessor::Process, but a filter has no
// error to discard.
void WhenFilter::FilterRequest(briskhttp::RequestCtx* ctx) {
  if (!ctx->ShouldContinue()) {
    if (lang::DebugMode()) LOG_DEBUGF("filter [%v] not continued", Name());
    ctx->AddFlowProcess("when-skipped");
    return;
  }
  RequestValues values(ctx);
  if (condition_->Check(values)) {
    ctx->AddFlowProcess(f_->Name());
    f_->FilterRequest(ctx);
    return;
  }
  ctx->AddFlowProcess(f_->Name() + "-skipped");
}

std::string WhenFilter::String() const {
  return lang::Sprintf("%v, condition=%v", f_->Name(), condition_->String());
}

}  // namespace framework::core::pipeline
