// File: handler.h
// The one observer of the toolkit: model clients, chains, agents and tools
// report their events to an optional Handler. Handlers return nothing, so
// they can never change or stop the work they observe. A raiser holds the
// handler in a shared pointer and raises nothing when it is null.
//
// A handler is called on the thread of the work it observes; one handler may
// be shared by concurrent calls, so an implementation that keeps state
// guards it itself.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "quillmesh/llms/content.h"
#include "quillmesh/llms/model.h"
#include "quillmesh/schema/schema.h"

namespace quillmesh::callbacks {

namespace lang = framework::core::lang;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void HandleAgentAction(const lang::Context& ctx, const schema::AgentAction& action) = 0;
  virtual void HandleAgentFinish(const lang::Context& ctx, const schema::AgentFinish& finish) = 0;
  virtual void HandleChainEnd(const lang::Context& ctx, const std::map<std::string, lang::Value>& outputs) = 0;
  virtual void HandleChainError(const lang::Context& ctx, const lang::error& err) = 0;
  virtual void HandleChainStart(const lang::Context& ctx, const std::map<std::string, lang::Value>& inputs) = 0;
  virtual void HandleLLMError(const lang::Context& ctx, const lang::error& err) = 0;
  virtual void HandleLLMGenerateContentEnd(const lang::Context& ctx, const llms::ContentResponse& res) = 0;
  virtual void HandleLLMGenerateContentStart(const lang::Context& ctx,
                                             const std::vector<llms::MessageContent>& messages) = 0;
  virtual void HandleLLMStart(const lang::Context& ctx, const std::vector<std::string>& prompts) = 0;
  virtual void HandleRetrieverEnd(const lang::Context& ctx, std::string_view query,
                                  const std::vector<schema::Document>& documents) = 0;
  virtual void HandleRetrieverStart(const lang::Context& ctx, std::string_view query) = 0;
  virtual void HandleStreamingFunc(const lang::Context& ctx, std::string_view chunk) = 0;
  virtual void HandleText(const lang::Context& ctx, std::string_view text) = 0;
  virtual void HandleToolEnd(const lang::Context& ctx, std::string_view output) = 0;
  virtual void HandleToolError(const lang::Context& ctx, const lang::error& err) = 0;
  virtual void HandleToolStart(const lang::Context& ctx, std::string_view input) = 0;
};

// Lets a runner find the handler of a chain; null when it has none.
class HandlerHaver {
 public:
  virtual ~HandlerHaver() = default;
  virtual std::shared_ptr<Handler> GetCallbackHandler() const = 0;
};

}  // namespace quillmesh::callbacks
