#include "modules/connector/api.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/lang/json.h"

namespace modules::connector {
namespace {

namespace lang = framework::core::lang;

TEST(MapIcons, FollowsTheAssetsAndLeavesNamesAndDataURIsAlone) {
  core::Config on;
  on.ServerInfo.emplace();
  on.ServerInfo->EncodeIconToBase64 = true;
  core::Config off = on;
  off.ServerInfo->EncodeIconToBase64 = false;
  const std::string png = "data:image/png;base64,AA==";
  struct {
    const char* name;
    const core::Config* settings;
    std::string in;
    std::string want;
  } rows[] = {
      {"encoding off keeps everything", &off, R"({"icon":"default","assets":{"icons":{"default":")" + png + R"("}}})",
       R"({"assets":{"icons":{"default":")" + png + R"("}},"icon":"default"})"},
      {"icon named in the assets takes the entry", &on, R"({"icon":"default","assets":{"icons":{"default":")" + png + R"("}}})",
       R"({"assets":{"icons":{"default":")" + png + R"("}},"icon":")" + png + R"("})"},
      {"assets without an icons object keep the icon", &on, R"({"icon":"default","assets":{}})",
       R"({"assets":{},"icon":"default"})"},
      {"no assets: the icon itself", &on, R"({"icon":"font_github"})", R"({"icon":"font_github"})"},
      {"no entry of that name", &on, R"({"icon":"font_x","assets":{"icons":{"other":"font_y"}}})",
       R"({"assets":{"icons":{"other":"font_y"}},"icon":"font_x"})"},
      {"an icon that is no text", &on, R"({"icon":3})", R"({"icon":3})"},
  };
  for (const auto& r : rows) {
    lang::Value source = *lang::json::Parse(r.in);
    MapIcons(*r.settings, source);
    std::string got;
    ASSERT_FALSE(lang::json::Write(got, source));
    EXPECT_EQ(got, r.want) << r.name;
  }
}

}  // namespace
}  // namespace modules::connector
