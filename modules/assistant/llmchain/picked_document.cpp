/*
 * Decodes the picking model's tagged JSON answer into records, whose field tags below name the
 * JSON keys.
 */
#include "modules/assistant/llmchain/picked_document.h"

#include "framework/core/lang/json.h"
#include "framework/core/util/strings.h"

namespace modules::assistant::llmchain {

DESCRIBE_RECORD(PickedDocument, NO_BASES,
  (ID,      R"(json:"id")"),
  (Title,   R"(json:"title")"),
  (Explain, R"(json:"explain")"));

lang::Result<std::vector<PickedDocument>> PickedDocumentFromString(std::string_view text) {
  // Each tag is optional and removed on its own, so bare JSON decodes too.
  if (text.starts_with("<JSON>")) text.remove_prefix(6);
  if (text.ends_with("</JSON>")) text.remove_suffix(7);
  std::string body = framework::core::util::TrimSpaces(text);
  std::vector<PickedDocument> picks;
  // Empty text is not valid JSON, so it must return before the decoder.
  if (body.empty()) return picks;
  if (lang::error err = lang::json::Decode(body, picks)) return lang::Fail(err);
  return picks;
}

}  // namespace modules::assistant::llmchain
