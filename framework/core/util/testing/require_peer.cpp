/*
 * Reads CI from the environment on each call; unset or other than exactly "true" gives false.
 */
#include "framework/core/util/testing/require_peer.h"

#include <cstdlib>
#include <string_view>

namespace framework::core::util::testing {

bool PeersRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace framework::core::util::testing
