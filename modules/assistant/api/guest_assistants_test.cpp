/*
 * Runs IntegrationOffersAssistant over a table of listed and asked ids, covering both the search
 * of a filled list and the fallback to "default" when the list is empty.
 */
#include "modules/assistant/api/guest_assistants.h"

#include <gtest/gtest.h>

namespace modules::assistant::api {
namespace {

TEST(GuestAssistantsTest, AnIntegrationOffersWhatItLists) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::string asked;
    bool offered;
  } cases[] = {
      {"listed", {"helper", "it"}, "it", true},
      {"not listed", {"helper", "it"}, "finance", false},
      {"default not listed", {"helper"}, "default", false},
      {"none listed: the default", {}, "default", true},
      {"none listed: another", {}, "helper", false},
      {"empty id", {"helper"}, "", false},
  };
  for (const Case& c : cases) {
    core::Integration integration;
    integration.EnabledModule.AIChat.Assistants = c.listed;
    // The case's name is appended because a failure in any row reports this same line, and EXPECT
    // rather than ASSERT lets the remaining rows run.
    EXPECT_EQ(IntegrationOffersAssistant(integration, c.asked), c.offered) << c.name;
  }
}

}  // namespace
}  // namespace modules::assistant::api
