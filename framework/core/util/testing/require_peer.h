// File: require_peer.h
// Test-only: the one way a test gives up when a peer it starts (a server,
// a tool, a stand-in under tests/peers) is missing. Outside CI the test is
// skipped; in CI (CI=true) it fails with the same reason, because CI runs
// scripts/install-deps.sh and a missing peer there means a missing install
// step, not a machine that lacks it.
//
//   void SetUp() override {
//     RUVO_REQUIRE_PEER(port_ != 0) << "python3 peer did not start";
//   }
//
// Only for peers that scripts/install-deps.sh installs; a test that depends
// on the machine (IPv6, a second CPU, ThreadSanitizer) keeps GTEST_SKIP.
// Like GTEST_SKIP it returns from the calling function, so use it in a test
// body or SetUp.
#pragma once

#include <gtest/gtest.h>

namespace framework::core::util::testing {

// True when missing peers fail tests: the CI variable is "true".
bool PeersRequired();

}  // namespace framework::core::util::testing

#define RUVO_REQUIRE_PEER(available)                                                                         \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                              \
  if (available)                                                                                             \
    ;                                                                                                        \
  else                                                                                                       \
    return ::testing::internal::AssertHelper(::framework::core::util::testing::PeersRequired()               \
                                                 ? ::testing::TestPartResult::kFatalFailure                  \
                                                 : ::testing::TestPartResult::kSkip,                         \
                                             __FILE__, __LINE__,                                             \
                                             ::framework::core::util::testing::PeersRequired()               \
                                                 ? "a peer that scripts/install-deps.sh installs is missing" \
                                                   " (CI=true)"                                              \
                                                 : "")                                                       \
           = ::testing::Message()
