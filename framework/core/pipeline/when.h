// File: when.h
// The conditional wrappers of processors and filters: a `when` condition in
// any registered processor's settings, and the if/then/else entry that
// chooses between two sub-chains.
//
//   processor:
//     - set: {key: a, value: 1, when: {equals: {kind: "doc"}}}
//     - if: {exists: [id]}
//       then: [{set: {key: seen, value: true}}]
//       else: {fail: {message: "no id"}}
//
// Wrappers hold immutable state and may run on several threads at once.
#pragma once

#include <string>

#include "framework/core/conditions/conditions.h"
#include "framework/core/config/config.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/pipeline/processors.h"

namespace framework::core::pipeline {

// A constructor that calls `inner` and, when the tree has a `when` key,
// wraps the processor in a WhenProcessor with that condition.
ProcessorConstructor NewConditional(ProcessorConstructor inner);
// Wraps `p` in a WhenProcessor with the condition of `when` (a condition
// tree); `p` itself when the tree yields no condition.
lang::Result<ProcessorPtr> NewConditionRule(ProcessorPtr p, const config::Config& when);

// Runs the wrapped processor only when the condition holds for the context;
// swallows its error.
class WhenProcessor final : public Processor {
 public:
  WhenProcessor(conditions::ConditionPtr condition, ProcessorPtr p)
      : condition_(std::move(condition)), p_(std::move(p)) {}
  std::string Name() const override { return "when"; }
  lang::error Process(Context* ctx) override;
  // "%v, condition=%v": the wrapped processor's name, the condition's text.
  std::string String() const;

 private:
  conditions::ConditionPtr condition_;
  ProcessorPtr p_;
};

class IfThenElseProcessor final : public Processor {
 public:
  IfThenElseProcessor(conditions::ConditionPtr cond, Processors then, std::optional<Processors> els)
      : cond_(std::move(cond)), then_(std::move(then)), els_(std::move(els)) {}
  std::string Name() const override { return "if"; }
  // Runs the then-chain when the condition holds, else the else-chain when
  // there is one; the branch's result is not passed on.
  lang::error Process(Context* ctx) override;
  // "if <condition> then filters[ else filters]".
  std::string String() const;

 private:
  conditions::ConditionPtr cond_;
  Processors then_;
  std::optional<Processors> els_;
};

// Builds an if/then/else processor from an entry's tree: `if` (a condition,
// required), `then` and `else` (one processor entry or a list of them;
// `then` required).
lang::Result<std::shared_ptr<IfThenElseProcessor>> NewIfElseThenProcessor(const config::Config& cfg);

// The filter counterparts.
FilterConstructor NewFilterConditional(FilterConstructor inner);
lang::Result<FilterPtr> NewFilterConditionRule(FilterPtr f, const config::Config& when);

class WhenFilter final : public Filter {
 public:
  WhenFilter(conditions::ConditionPtr condition, FilterPtr f)
      : condition_(std::move(condition)), f_(std::move(f)) {}
  void FilterRequest(framework::lib::briskhttp::RequestCtx* ctx) override;
  std::string Name() const override { return "when"; }
  std::string String() const;

 private:
  conditions::ConditionPtr condition_;
  FilterPtr f_;
};

}  // namespace framework::core::pipeline
