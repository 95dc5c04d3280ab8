// Record descriptions of orm.h.
#include "framework/core/orm/orm.h"

namespace framework::core::orm {

DESCRIBE_RECORD(DeleteByQueryResponse, NO_BASES, (Deleted, R"(json:"deleted")"), (Total, R"(json:"total")"));

}  // namespace framework::core::orm
