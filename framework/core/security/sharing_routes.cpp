#include "framework/core/security/sharing_routes.h"

namespace framework::core::security {

void RegisterSharingRoutes() {}

}  // namespace framework::core::security
