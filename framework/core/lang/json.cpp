#include "framework/core/lang/json.h"

namespace framework::core::lang::internal {
error DecodeInto(void*, const TypeInfo& type, const Value&) {
  return NewError("json: decoding into " + type.go_type + " is not available yet");
}
}  // namespace framework::core::lang::internal
