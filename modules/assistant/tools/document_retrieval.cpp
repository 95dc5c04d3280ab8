#include "modules/assistant/tools/document_retrieval.h"

namespace modules::assistant::tools {

const lang::ContextKey<std::string> kOwnerIDKey{"owner_id"};
const lang::ContextKey<std::vector<std::string>> kTeamsIDKey{"teams_id"};

}  // namespace modules::assistant::tools
