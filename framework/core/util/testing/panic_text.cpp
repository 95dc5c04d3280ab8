/*
 * Calls fn in a try block whose one handler takes lang::Panic, so anything else thrown reaches the
 * caller.
 */
#include "framework/core/util/testing/panic_text.h"

#include "framework/core/lang/panic.h"

namespace framework::core::util::testing {

std::string PanicText(const std::function<void()>& fn, std::string_view if_none) {
  try {
    fn();
  } catch (const framework::core::lang::Panic& p) {
    return p.Text();
  }
  return std::string(if_none);
}

}  // namespace framework::core::util::testing
