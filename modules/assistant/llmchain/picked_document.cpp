#include "modules/assistant/llmchain/picked_document.h"

namespace modules::assistant::llmchain {

DESCRIBE_RECORD(PickedDocument, NO_BASES,
  (ID,      R"(json:"id")"),
  (Title,   R"(json:"title")"),
  (Explain, R"(json:"explain")"));

}  // namespace modules::assistant::llmchain
