#include "framework/core/security/sharing_service.h"

namespace framework::core::security {

DESCRIBE_RECORD(ShareRequest, NO_BASES,
  (Shares,  R"(json:"shares,omitempty")"),
  (Revokes, R"(json:"revokes,omitempty")"));

SharingBulkOpResponses NewBulkOpResponses() { return {}; }
SharingService NewSharingService() { return {}; }

}  // namespace framework::core::security
