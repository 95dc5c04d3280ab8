/*
 * Turns a lang::Value into JSON text, compact or indented, one caller at a time.
 */
#include "framework/core/util/json.h"

#include <mutex>

namespace framework::core::util::internal {

std::string ToJsonLocked(const lang::Value& v, bool indent) {
  // Never freed, so calls late in shutdown still find it.
  static std::mutex* mu = new std::mutex();
  std::lock_guard lock(*mu);
  if (v.IsNull()) return "";
  std::string out;
  lang::error err = indent ? lang::json::WriteIndent(out, v, " ", " ") : lang::json::Write(out, v);
  if (err) return "";
  return out;
}

}  // namespace framework::core::util::internal
