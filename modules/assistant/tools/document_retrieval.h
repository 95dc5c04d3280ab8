// File: document_retrieval.h
// Grounding a reply in the indexed documents, in up to three steps: the
// brief search over the assistant's datasources ("fetch_source", the pick
// list kept as the retrieval context's summary block), picking by the
// picking model ("pick_source", the picked identifiers kept in the
// retrieval context) and the deep read of the picked documents
// ("deep_read", their references put into the answer's input values).
//
//   auto docs = InitialDocumentBriefSearch(replyCtx, userID, userMsg, replyMsg, *rag, 0, 10, sender);
//   if (!docs) ...                     // logged; the flow goes on without documents
//   auto picked = PickingDocuments(replyCtx, userMsg, replyMsg, *rag, *docs, sender);
//   (void)FetchDocumentInDepth(replyCtx, userMsg, replyMsg, *rag, rag->InputValues, sender);
//
// `replyCtx` carries the reply's time limit, cancellation and user session.
// Every step runs on the reply's thread and touches only that reply's
// records. Failures the steps "raise" throw lang::Panic.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat.h"
#include "core/document.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "modules/assistant/common/rag_context.h"

namespace modules::assistant::tools {

namespace lang = framework::core::lang;

// The picking prompt used unless the picking model has its own template.
// Variables: query, intent, docs.
extern const std::string_view kPickingDocumentsPrompt;

// Bytes per "fetch_source" chunk.
inline constexpr size_t kFetchSourcePieceSize = 512;
// At most this many documents are read in depth.
inline constexpr int kDeepReadLimit = 10;

// The context keys under which the brief search's caller and teams travel
// ("owner_id"; "teams_id" is the security package's teams key).
extern const lang::ContextKey<std::string> kOwnerIDKey;
extern const lang::ContextKey<std::vector<std::string>>& kTeamsIDKey;

// The brief search (steps in the .cpp). Search and send errors are logged
// and returned.
lang::Result<std::vector<core::Document>> InitialDocumentBriefSearch(const lang::Context& replyCtx,
                                                                     const std::string& userID,
                                                                     const core::ChatMessage& reqMsg,
                                                                     core::ChatMessage& replyMsg,
                                                                     common::RAGContext& rag, int from, int size,
                                                                     core::MessageSender& sender);

// The user's teams in managed mode (from the "user_profile" bucket); empty
// otherwise.
std::vector<std::string> GetTeamsIDByUserID(const lang::Context& replyCtx, const std::string& userID);

// The documents the picking model chose, in its order (repeats kept). No
// documents: an empty list, nothing sent. A missing model, a model error
// or an unparsable answer is returned.
lang::Result<std::vector<core::Document>> PickingDocuments(const lang::Context& replyCtx,
                                                           const core::ChatMessage& reqMsg,
                                                           core::ChatMessage& replyMsg, common::RAGContext& rag,
                                                           const std::vector<core::Document>& docs,
                                                           core::MessageSender& sender);

// Loads the picked documents (at most kDeepReadLimit) and sets
// inputValues["references"]; nothing picked does nothing. A send error is
// returned.
lang::error FetchDocumentInDepth(const lang::Context& replyCtx, const core::ChatMessage& reqMsg,
                                 core::ChatMessage& replyMsg, const common::RAGContext& rag,
                                 std::map<std::string, lang::Value>& inputValues, core::MessageSender& sender);

// The texts the steps build, exposed for their tests and the research search.
namespace internal {
// "<Payload total=N>\n" + the client's JSON list + "</Payload>".
std::string DisplayPayload(const std::vector<core::Document>& docs);
// The pick list as a JSON list value (summary cut to 500 bytes).
lang::Value PickList(const std::vector<core::Document>& docs);
// "<Payload total=N>\n" + the pick list's JSON + "</Payload>".
std::string SummaryBlock(const std::vector<core::Document>& docs);
// "<REFERENCES>\n" + one <Doc> block per document + "</REFERENCES>".
std::string ReplyReferences(const std::vector<core::Document>& docs);
// `text` cut into pieces of at most `size` bytes.
std::vector<std::string_view> Pieces(std::string_view text, size_t size);
}  // namespace internal

}  // namespace modules::assistant::tools
