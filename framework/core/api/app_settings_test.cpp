#include "framework/core/api/app_settings.h"

#include <gtest/gtest.h>

#include <atomic>

#include "framework/core/api/registration.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/json.h"

namespace framework::core::api {
namespace {

std::string JSON(const util::MapStr& m) { return util::MustToJSON(m); }

TEST(AppSettings, ACopyIsTakenAndFunctionsRunPerRead) {
  AppSettings s;
  util::MapStr nested{{"theme", "light"}};
  s.Add("ui", nested);
  s.Add("name", lang::Value("first"));
  s.Add("name", lang::Value("second"));
  std::atomic<int> runs{0};
  s.Add("runs", AppSettingFunc([&] { return lang::Value(++runs); }));

  util::MapStr copy = s.GetSettingsMap();
  EXPECT_EQ(runs.load(), 0);  // a copy holds functions, not results
  ASSERT_NE(AppSettings::FunctionOf(copy["runs"]), nullptr);
  EXPECT_EQ(copy["name"].AsString(), "second");
  // Changing the copy's nested level leaves the registered one alone.
  ASSERT_TRUE(copy.Put("ui.theme", lang::Value("dark")).has_value());
  EXPECT_EQ(JSON(nested), R"({"theme":"light"})");
  EXPECT_EQ(AppSettings::FunctionOf(copy["name"]), nullptr);
}

TEST(AppSettings, TheReplyPutsKeysAsPathsAndCallsFunctionsOutsideTheLock) {
  RegisterAppSetting("t1.ui.theme", lang::Value("dark"));
  RegisterAppSetting("t1.ui", util::MapStr{{"lang", "en"}});
  RegisterAppSetting("t1.flag", lang::Value(true));
  RegisterAppSetting("t1.flag.inner", lang::Value(1));  // runs into a value that is no object: skipped
  std::atomic<int> runs{0};
  RegisterAppSetting("t1.setup_required", [&] {
    // A function that registers while the settings are read must not wait
    // on the lock of that read.
    RegisterAppSetting("t1.registered_by_function", lang::Value(true));
    return lang::Value(++runs > 0);
  });
  for (int i = 1; i <= 2; i++) {
    util::MapStr reply = ApplicationSettingsReply();
    auto t1 = reply.GetValue("t1");
    ASSERT_TRUE(t1.has_value());
    const std::string text = util::MustToJSON(*t1);
    EXPECT_EQ(text, i == 1 ? R"({"flag":true,"setup_required":true,"ui":{"lang":"en","theme":"dark"}})"
                           : R"({"flag":true,"registered_by_function":true,"setup_required":true,)"
                             R"("ui":{"lang":"en","theme":"dark"}})");
    EXPECT_EQ(runs.load(), i);
  }
}

TEST(AppSettings, ARegisteredAuthEnabledReplacesTheSwitch) {
  EXPECT_TRUE(ApplicationSettingsReply()["auth_enabled"].AsBool());  // web.security.enabled defaults to true
  RegisterAppSetting("auth_enabled", lang::Value(false));
  EXPECT_FALSE(ApplicationSettingsReply()["auth_enabled"].AsBool());
}

}  // namespace
}  // namespace framework::core::api
