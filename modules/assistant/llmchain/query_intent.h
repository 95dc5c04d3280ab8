// File: query_intent.h
// Query intent analysis: the intent model rewrites the user's query as
// standalone search queries, keywords and suggestions and sets the flags
// for tools, datasource search and planning. Its raw output streams to the
// client as "query_intent" chunks (first attempt only); the JSON inside a
// ```json fence or <JSON></JSON> tags is parsed into a QueryIntent, with up
// to two retries that show the model its formatting error.
//
//   auto intent = ProcessQueryIntent(replyCtx, intentModel, replyMsg, assistant, inputValues, sender);
//   if (!intent) return intent.error();        // lookup, template, chain or the last parse error
//
// Runs on the reply's thread; the caller's input values are never changed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/assistant.h"
#include "core/chat.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "modules/assistant/common/rag_context.h"

namespace modules::assistant::llmchain {

namespace lang = framework::core::lang;

// The intent prompt used unless the intent model has its own template.
// Variables: history, tool_list, network_sources, query.
extern const std::string_view kQueryIntentPrompt;

// The number of parse attempts.
inline constexpr int kQueryIntentAttempts = 3;

// See the file comment. `config` has its provider and model resolved. On
// success the "query_intent" details entry (order 10) is appended to
// `replyMsg`.
lang::Result<common::QueryIntent> ProcessQueryIntent(const lang::Context& replyCtx, const core::ModelConfig& config,
                                                     core::ChatMessage& replyMsg, const core::Assistant& assistant,
                                                     const std::map<std::string, lang::Value>& inputValues,
                                                     core::MessageSender& sender);

// The intent in a model answer; no JSON markers give an empty intent. The
// decoder's error otherwise.
lang::Result<common::QueryIntent> QueryAnalysisFromString(std::string_view text);

// The trimmed JSON text of a ```json fence (reaching to the last fence of
// three or more backticks), else of <JSON>...</JSON> (first opening to last
// closing tag), else empty.
std::string extractJSON(std::string_view text);

}  // namespace modules::assistant::llmchain
