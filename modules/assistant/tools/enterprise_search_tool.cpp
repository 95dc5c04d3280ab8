#include "modules/assistant/tools/enterprise_search_tool.h"
