#include "modules/assistant/service/assistant_lookup.h"

namespace modules::assistant::service {

const std::string_view kDefaultRolePrompt =
    "You are a personal AI assistant designed by the Ruvo team, here to help you with your work.";

}  // namespace modules::assistant::service
