// File: common.h
// What the server's modules share: the index-name suffix of the server's
// records, and the hook through which the assistant service (registered
// when it exists) answers the calls other modules make of it.
//
//   std::string index = prefix + "session" + GetSchemaSuffix();    // "...session-v2"
//   int cancelled = StopAllMessageReplyTasks();                     // 0 until registered
//
// Registration happens at start-up; the calls may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/assistant.h"
#include "framework/core/lang/error.h"

namespace modules::common {

namespace lang = framework::core::lang;

// "-v2": the suffix of every index of the server's records and of the
// index templates that first-run setup installs.
std::string GetSchemaSuffix();

// The assistant service's operations that other modules call.
struct AssistantServices {
  // Cancels every reply still being produced; how many were cancelled.
  std::function<int()> StopAllMessageReplyTasks;
  // The number of stored assistants.
  std::function<lang::Result<int64_t>()> CountAssistants;
  // The assistant of that identifier, read without permission checks.
  std::function<lang::Result<std::shared_ptr<core::Assistant>>(const std::string& id)> InternalGetAssistant;
};

// Installs the assistant service's operations (the last registration wins).
void RegisterAssistantServices(AssistantServices services);

// 0 while no service is registered.
int StopAllMessageReplyTasks();
// The engine's count of enabled assistants (CountEnabledAssistants) while
// no service is registered.
lang::Result<int64_t> CountAssistants();
// "assistant service is not registered" while none is.
lang::Result<std::shared_ptr<core::Assistant>> InternalGetAssistant(const std::string& id);

}  // namespace modules::common
