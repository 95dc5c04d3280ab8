/*
 * Checks the store's packaging helpers and its server-extension templates against real files in
 * temporary folders. The packaging cases go from name clean-up and link building to the path of a
 * package file and the zip written from a folder, which is read back with libzip. The template
 * cases write small plugin.json trees, gather them with GenerateServerExts, and unpack a payload
 * into a model provider. A lang::error tests true when it holds an error, so ASSERT_FALSE around
 * such a call means that it must succeed.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/testing/temp_dir.h"
#include "core/model_provider.h"
#include "plugins/enterprise/store/package.h"
#include "plugins/enterprise/store/store_internal.h"

namespace plugins::enterprise::store {
namespace {

namespace fs = std::filesystem;
namespace testing_util = framework::core::util::testing;
using framework::core::util::cert::MD5digest;

// A hyphen in the input becomes an underscore and an inner space becomes a hyphen, so the two
// replacements must not feed each other: "a-b c-d" gives "a_b-c_d", not "a_b_c_d". Outer blanks,
// the tab included, are dropped rather than turned into hyphens.
TEST(StorePackage, CleanupName) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"My Tool-X", "my-tool_x"},
      {"  Spaced Name \t", "spaced-name"},
      {"a-b c-d", "a_b-c_d"},
      {"plain", "plain"},
  };
  for (const Row& row : rows) EXPECT_EQ(cleanupName(row.in), row.want) << row.in;
}

// An empty extension name addresses the developer's own assets, without a doubled slash where the
// name would stand. An absolute link passes through unchanged, and an empty asset stays empty
// instead of becoming a link to the folder.
TEST(StorePackage, AssetAndDownloadURLs) {
  EXPECT_EQ(buildAssetURL("http://h", "acme", "My Tool-X", "icon.png"),
            "http://h/extensions/acme/My Tool-X/assets/icon.png");
  EXPECT_EQ(buildAssetURL("http://h", "acme", "", "me.png"), "http://h/extensions/acme/assets/me.png");
  EXPECT_EQ(buildAssetURL("http://h", "acme", "E", "https://cdn.test/i.png"), "https://cdn.test/i.png");
  EXPECT_EQ(buildAssetURL("http://h", "acme", "E", ""), "");

  struct Row {
    const char* asset;
    const char* package;
    const char* want;
  };
  // A package value that is a path is appended to the asset host, while a full link replaces the
  // host. The second row has a trailing slash on the host and no package path, and must still give
  // one slash before "acme".
  const Row rows[] = {
      {"http://h", "/packages", "http://h/packages/acme/id/x-1.zip"},
      {"http://h/", "", "http://h/acme/id/x-1.zip"},
      {"http://h", "https://dl.test/p", "https://dl.test/p/acme/id/x-1.zip"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(JoinURLPath(PackageBase(row.asset, row.package), {"acme", "id", "x-1.zip"}), row.want) << row.package;
  }
}

TEST(StorePackage, PackagePathStaysInsideThePackageFolder) {
  testing_util::TempDir dir("ruvo_store_pkg");
  const std::string root = dir.Path("packages");
  auto ok = PackageFilePath(root, "acme", "abc", "my-tool_x-1.2.zip");
  ASSERT_TRUE(ok) << ok.error().Error();
  // The expected root is resolved first because the temporary folder may itself lie behind a link,
  // and the returned path is the resolved one.
  EXPECT_EQ(*ok, fs::weakly_canonical(root).string() + "/acme/abc/my-tool_x-1.2.zip");
  // The call creates the folder as a side effect; the link made further down needs it to exist.
  EXPECT_TRUE(fs::is_directory(root + "/acme/abc"));

  // "x-.." is an ordinary folder name, so the ".." after it merely cancels it. Resolved as text,
  // the first name ends at acme/x.zip and the second at acme/abc/y/z.zip: both must be refused
  // although neither leaves the root.
  for (const char* name : {"x-../../../x.zip", "x-../../y/z.zip"}) {
    EXPECT_FALSE(PackageFilePath(root, "acme", "abc", name)) << name;
  }
  // A link inside the package folder that points out of it.
  fs::create_directories(dir.Path("outside"));
  // The name "link/x.zip" has no ".." in it, so a check of the text alone would accept it; the
  // links have to be resolved.
  fs::create_symlink(dir.Path("outside"), root + "/acme/abc/link");
  EXPECT_FALSE(PackageFilePath(root, "acme", "abc", "link/x.zip"));
}

// Returns name and content pairs in archive order, which lets the caller compare order as well as
// content. An archive that can't be opened gives an empty list, so the comparison then fails. Each
// entry must also be stored deflated.
std::vector<std::pair<std::string, std::string>> ReadZip(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::string body(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, body.data(), st.size);
    zip_fclose(f);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    out.emplace_back(st.name, body);
  }
  zip_discard(z);
  return out;
}

TEST(StorePackage, ZipFolderPacksRegularFilesInLexicalOrder) {
  testing_util::TempDir dir("ruvo_store_zip");
  const std::string src = dir.Path("ext");
  fs::create_directories(src + "/assets/sub");
  testing_util::WriteFile(src + "/plugin.json", "{\"id\":\"x\"}");
  testing_util::WriteFile(src + "/assets/icon.png", "PNG");
  testing_util::WriteFile(src + "/assets/sub/b.txt", "b");
  testing_util::WriteFile(dir.Path("secret"), "outside");
  fs::create_symlink(dir.Path("secret"), src + "/link");
  fs::create_directories(dir.Path("other"));
  fs::create_directory_symlink(dir.Path("other"), src + "/dirlink");

  const std::string zipPath = dir.Path("out.zip");
  // The target exists beforehand, so leftovers of the old content would show up as a damaged or
  // wrong archive.
  testing_util::WriteFile(zipPath, "old content");
  ASSERT_FALSE(zipFolder(src, zipPath));
  auto entries = ReadZip(zipPath);
  // plugin.json was written first but comes last, since "assets/..." sorts before it. Names are
  // relative to the packed folder, and the linked file's content must not appear.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"assets/icon.png", "PNG"}, {"assets/sub/b.txt", "b"}, {"plugin.json", "{\"id\":\"x\"}"}};
  EXPECT_EQ(entries, want);

  EXPECT_TRUE(zipFolder(dir.Path("missing"), dir.Path("m.zip")));
}

// Here `rel` is type/developer/extension, the depth at which the gathering looks for plugin.json.
void WriteTemplate(const std::string& root, const std::string& rel, std::string_view json) {
  fs::create_directories(root + "/" + rel);
  testing_util::WriteFile(root + "/" + rel + "/plugin.json", std::string(json));
}

TEST(ServerExtensions, GatherInFolderOrderWithDerivedFields) {
  testing_util::TempDir dir("ruvo_store_tpl");
  const std::string root = dir.path();
  // Written before the datasource yet expected second, because "datasource" sorts before "mcp".
  // Its two false flags must both come out true.
  WriteTemplate(root, "mcp/acme/b", R"({"name":"B","type":"mcp","visible":false,"enabled":false})");
  WriteTemplate(root, "datasource/acme/a",
                R"({"name":"A","type":"datasource","screenshots":[{"url":"/assets/s.png"},{"url":"/assets/gone.png"},)"
                R"({"url":"/assets/../../../etc/hostname"},{"url":"https://x.test/s.png"}]})");
  fs::create_directories(root + "/datasource/acme/a/assets");
  // The length is given because the bytes contain NULs: built from the pointer alone, the string
  // would end after the eight signature bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  testing_util::WriteFile(root + "/datasource/acme/a/assets/s.png", png);
  // An extension folder without plugin.json and a plain file at the top level must be passed over
  // without an error.
  fs::create_directories(root + "/datasource/acme/no_plugin");
  testing_util::WriteFile(root + "/loose_file", "x");

  GeneratedExtensions got = GenerateServerExts(root);
  ASSERT_FALSE(got.err) << got.err.Error();
  ASSERT_EQ(got.extensions.size(), 2u);
  const ServerExtension& a = got.extensions[0];
  const ServerExtension& b = got.extensions[1];
  EXPECT_EQ(a.Name, "A");
  EXPECT_EQ(a.ID, MD5digest("A_datasource"));
  EXPECT_EQ(b.ID, MD5digest("B_mcp"));
  EXPECT_TRUE(b.Visible);
  EXPECT_EQ(b.Enabled, std::optional<bool>(true));
  EXPECT_TRUE(b.Created.has_value());
  ASSERT_EQ(a.Screenshots.size(), 4u);
  // Just the screenshot whose file exists inside the template is embedded as a data link. The
  // missing file, the path that climbs out with ".." and the web link keep their text, and none of
  // them fails the gathering.
  EXPECT_TRUE(a.Screenshots[0].URL.starts_with("data:image/png;base64,iVBORw0KGgo")) << a.Screenshots[0].URL;
  EXPECT_EQ(a.Screenshots[1].URL, "/assets/gone.png");
  EXPECT_EQ(a.Screenshots[2].URL, "/assets/../../../etc/hostname");
  EXPECT_EQ(a.Screenshots[3].URL, "https://x.test/s.png");
}

// The folders a, b and c fix the reading order: First is kept, the broken file in b ends the run,
// and Later must not be in the result. The error has to name the file at fault.
TEST(ServerExtensions, InvalidTemplateStopsTheGathering) {
  testing_util::TempDir dir("ruvo_store_bad");
  WriteTemplate(dir.path(), "a/dev/first", R"({"name":"First","type":"mcp"})");
  WriteTemplate(dir.path(), "b/dev/broken", R"({"name": )");
  WriteTemplate(dir.path(), "c/dev/later", R"({"name":"Later","type":"mcp"})");
  GeneratedExtensions got = GenerateServerExts(dir.path());
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err.Error().starts_with("failed to detect extension from file " + dir.path() +
                                          "/b/dev/broken/plugin.json: failed to unmarshal plugin.json: "))
      << got.err.Error();
  ASSERT_EQ(got.extensions.size(), 1u);
  EXPECT_EQ(got.extensions[0].Name, "First");

  GeneratedExtensions missing = GenerateServerExts(dir.Path("none"));
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(missing.err.Error().starts_with("failed to read extensions dir: ")) << missing.err.Error();
}

TEST(ServerExtensions, UnpackWorksOnACopyOfThePayload) {
  ServerExtension ext;
  ASSERT_FALSE(detectItemFromJSON(
      R"({"name":"Acme provider","type":"llm-provider","payload":{"name":"Acme","builtin":true,"api_type":"openai"}})",
      ext));
  // The whole name must match, so this also catches a suffix written back into the template: the
  // second round would then give "Acme-" with two suffixes.
  const std::regex suffixed("Acme-[a-z0-9]{6}");
  std::string firstName;
  for (int round = 0; round < 2; ++round) {
    core::ModelProvider provider;
    ASSERT_FALSE(unpackSettings(ext, provider));
    EXPECT_TRUE(std::regex_match(provider.Name, suffixed)) << provider.Name;
    EXPECT_FALSE(provider.Builtin);
    EXPECT_EQ(provider.APIType, "openai");
    if (round == 0) firstName = provider.Name;
    else EXPECT_NE(provider.Name, firstName);
  }
  // The template keeps its catalogue values.
  EXPECT_EQ(ext.Payload.at("name").AsString(), "Acme");
  EXPECT_TRUE(ext.Payload.at("builtin").AsBool());

  ServerExtension empty;
  core::ModelProvider provider;
  // Set to true beforehand to show that even a template with no payload yields an explicit
  // "builtin" false that overwrites the target's value.
  provider.Builtin = true;
  ASSERT_FALSE(unpackSettings(empty, provider));
  EXPECT_FALSE(provider.Builtin);
}

}  // namespace
}  // namespace plugins::enterprise::store
