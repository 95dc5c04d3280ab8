#include "modules/assistant/api/assistant_api.h"

namespace modules::assistant::api {

}  // namespace modules::assistant::api
