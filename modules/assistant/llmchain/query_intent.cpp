#include "modules/assistant/llmchain/query_intent.h"
