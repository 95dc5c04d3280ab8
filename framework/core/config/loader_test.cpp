/*
 * Checks loading against real files in a temporary directory, and the Config handle against short
 * YAML texts. A typical test writes its files, sets environment variables, loads, and then
 * compares single values or the whole tree printed as JSON. Environment variables and registered
 * options belong to the whole process: the fixture unsets the variables it set, while the option
 * registered near the end stays in place for the rest of the run and therefore has a name of its
 * own.
 */
#include "framework/core/config/loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/value.h"

namespace framework::core::config {
namespace {

namespace fs = std::filesystem;

class LoaderTest : public ::testing::Test {
 protected:
  // Variables are removed outright, so a value that existed under the same name before the test is
  // not brought back. The names used here carry a RUVO_TEST_ prefix to keep clear of real ones.
  void TearDown() override {
    for (const std::string& name : env_set_) ::unsetenv(name.c_str());
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string Write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(P(rel)).parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a loader. Binary mode keeps line ends as given.
    std::ofstream(P(rel), std::ios::binary) << content;
    return P(rel);
  }
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_set_.push_back(name);
  }

  // Must stay above `dir_`, whose initialiser reads its path: members are initialised in
  // declaration order.
  framework::core::util::testing::TempDir tmp_{"ruvo_cfgload"};
  std::string dir_ = tmp_.path();
  std::vector<std::string> env_set_;
};

// The tree's natural form as JSON, read with the default options.
std::string JSON(const Config& cfg) {
  cfgtree::options opts = cfgtree::makeOptions(configOpts());
  auto v = cfgtree::reifyConfig(*cfg.tree(), opts);
  // Failures come back as text, so a comparison that goes wrong prints the reason.
  if (!v) return "error: " + v.error().Error();
  std::string out;
  // A null natural form is written as an empty map, so that a tree without entries prints as {}.
  if (lang::error err = lang::json::Write(out, v->IsNull() ? lang::Value::NewMap() : *v)) return err.Error();
  return out;
}

struct Web {
  int64_t Port = 0;
  std::string Name;
};
// The dotted tags reach into the nested `web` mapping without a struct for it.
DESCRIBE_RECORD(Web, NO_BASES, (Port, R"(config:"web.port")"), (Name, R"(config:"web.name")"));

TEST_F(LoaderTest, EnvironmentOverridesTheFilesEnvSection) {
  SetEnv("RUVO_TEST_PORT", "9100");
  // The port is defined twice, 9000 in the file and 9100 in the environment, while the name exists
  // only in the file. Variables replace placeholders in the text and do not write to the `env`
  // section, so the loaded tree shows 9100 under `web` and still 9000 under `env`.
  const std::string main = Write("main.yml",
                                 "env:\n  RUVO_TEST_PORT: 9000\n  RUVO_TEST_NAME: node-a\n"
                                 "web:\n  port: $[[env.RUVO_TEST_PORT]]\n  name: $[[env.RUVO_TEST_NAME]]\n");
  LoadResult r = LoadFile(main);
  ASSERT_FALSE(r.err) << r.err.Error();
  Web web;
  ASSERT_FALSE(r.cfg.Unpack(&web));
  EXPECT_EQ(web.Port, 9100);
  EXPECT_EQ(web.Name, "node-a");
  // A number, not a text that happens to convert.
  EXPECT_EQ(JSON(r.cfg),
            R"({"env":{"RUVO_TEST_NAME":"node-a","RUVO_TEST_PORT":9000},"web":{"name":"node-a","port":9100}})");
}

TEST_F(LoaderTest, TemplateVariables) {
  SetEnv("RUVO_TEST_A", "b=c");
  // Covers a value containing "=", a list, and a variable that refers to another. `nested` needs
  // two passes: the first turns $[[env.OUTER]] into $[[env.INNER]], the second turns that into
  // deep.
  const std::string main = Write("main.yml",
                                 "env:\n  HOSTS: [h1, h2]\n  OUTER: \"$[[env.INNER]]\"\n  INNER: deep\n"
                                 "a: $[[env.RUVO_TEST_A]]\n"
                                 "hosts: $[[env.HOSTS]]\n"
                                 "nested: $[[env.OUTER]]\n"
                                 "missing: $[[env.RUVO_TEST_MISSING:fallback]]\n"
                                 "ks: $[[keystore.secret]]\n");
  LoadResult r = LoadFile(main);
  ASSERT_FALSE(r.err) << r.err.Error();
  EXPECT_EQ(*r.cfg.String("a", -1), "b=c");
  // Reading by index works only if the list was pasted as YAML; quoted as one text it would have
  // no second item.
  EXPECT_EQ(*r.cfg.String("hosts", 0), "h1");
  EXPECT_EQ(*r.cfg.String("hosts", 1), "h2");
  EXPECT_EQ(*r.cfg.String("nested", -1), "deep");
  // Not a variable name: left to the tree's own references, which keep it.
  EXPECT_EQ(*r.cfg.String("missing", -1), "$[[env.RUVO_TEST_MISSING]]");
  // `keystore` is not among the template variables, so rendering writes the placeholder back, and
  // with no resolver answering it the tree keeps it too.
  EXPECT_EQ(*r.cfg.String("ks", -1), "$[[keystore.secret]]");
}

TEST_F(LoaderTest, ValuesCannotChangeTheStructure) {
  SetEnv("RUVO_TEST_TRICKY", "x: y\nadmin: true");
  SetEnv("RUVO_TEST_HASH", "pass #word");
  SetEnv("RUVO_TEST_STAR", "*alias");
  SetEnv("RUVO_TEST_QUOTE", "say \"hi\"");
  // The same kinds of value are placed in plain, double-quoted and single-quoted positions,
  // because each calls for different escaping. Pasted raw, the first one would end its line and
  // add an `admin` key.
  const std::string main = Write("main.yml",
                                 "plain: $[[env.RUVO_TEST_TRICKY]]\n"
                                 "hash: $[[env.RUVO_TEST_HASH]]\n"
                                 "star: $[[env.RUVO_TEST_STAR]]\n"
                                 "inside: \"<$[[env.RUVO_TEST_QUOTE]] $[[env.RUVO_TEST_TRICKY]]>\"\n"
                                 "single: '$[[env.RUVO_TEST_QUOTE]]'\n");
  LoadResult r = LoadFile(main);
  ASSERT_FALSE(r.err) << r.err.Error();
  // The exact field list shows that no `admin` key slipped in. There is no `env` either: the file
  // has no such section, and the variables came from the process alone.
  EXPECT_EQ(r.cfg.GetFields(), (std::vector<std::string>{"hash", "inside", "plain", "single", "star"}));
  EXPECT_EQ(*r.cfg.String("plain", -1), "x: y\nadmin: true");
  EXPECT_EQ(*r.cfg.String("hash", -1), "pass #word");
  EXPECT_EQ(*r.cfg.String("star", -1), "*alias");
  EXPECT_EQ(*r.cfg.String("inside", -1), "<say \"hi\" x: y\nadmin: true>");
  EXPECT_EQ(*r.cfg.String("single", -1), "say \"hi\"");
}

// In each row `before` is the text already rendered, `value` the variable, and `want` the piece to
// be appended, including any quotes added around it. The rows from "inside double quotes" on vary
// the state in which the scan of `before` ends.
TEST(PasteIntoYAMLTest, QuotesOnlyWhatWouldChangeTheStructure) {
  struct {
    const char* name;
    std::string before, value, want;
  } rows[] = {
      {"number", "port: ", "9100", "9100"},
      {"bool", "on: ", "true", "true"},
      {"negative number", "n: ", "-5", "-5"},
      {"colon inside word", "url: ", "http://h:9200", "http://h:9200"},
      {"apostrophe inside", "name: ", "it's", "it's"},
      {"mapping text", "name: ", "a: b", "\"a: b\""},
      {"trailing colon", "name: ", "a:", "\"a:\""},
      {"comment text", "name: ", "x #y", "\"x #y\""},
      {"line break", "name: ", "l1\nl2", "\"l1\\nl2\""},
      {"alias char", "name: ", "*ref", "\"*ref\""},
      {"leading quote", "name: ", "'q'", "\"'q'\""},
      {"list item", "name: ", "- x", "\"- x\""},
      {"lone dash", "name: ", "-", "\"-\""},
      {"in a list", "  - ", "a: b", "\"a: b\""},
      {"previous lines ignored", "x: \"open\nname: ", "a: b", "\"a: b\""},
      {"mid word keeps leading char", "name: pre", "*x", "*x"},
      {"inside double quotes", "name: \"pre ", "a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
      {"after closed quotes", "name: \"done\" ", "a: b", "\"a: b\""},
      {"escaped quote keeps it open", "name: \"a\\\" ", "x\"", "x\\\""},
      {"inside single quotes", "name: 'pre ", "it's", "it''s"},
      {"doubled single quote keeps it open", "name: 'it''s ", "'", "''"},
      {"inside a comment", "x: 1 # note ", "a: b", "a: b"},
  };
  for (const auto& row : rows) EXPECT_EQ(internal::PasteIntoYAML(row.before, row.value), row.want) << row.name;
}

TEST_F(LoaderTest, SelfReferenceFailsInsteadOfLooping) {
  // Each pass puts one more x in front of the same placeholder, so the text keeps changing and a
  // start tag always remains.
  const std::string main = Write("main.yml", "env:\n  LOOP: \"x$[[env.LOOP]]\"\nv: $[[env.LOOP]]\n");
  LoadResult r = LoadFile(main);
  ASSERT_TRUE(r.err);
  // The 10 comes from kMaxRenderPasses, so changing that constant changes this message.
  EXPECT_EQ(r.err.Error(),
            "config template still changes after 10 rendering passes, a variable may refer to itself");
  // Doubling values are stopped just the same.
  const std::string twice = Write("twice.yml", "env:\n  D: \"$[[env.D]]$[[env.D]]\"\nv: $[[env.D]]\n");
  // Here one placeholder becomes two in every pass, so the one under `v` has grown to 2^10 = 1024
  // by the tenth. The cap thus bounds the size of the text as well as the number of passes.
  EXPECT_TRUE(LoadFile(twice).err);
}

TEST_F(LoaderTest, UnterminatedPlaceholderAborts) {
  // In a comment, so the plain read passes and only the rendering sees it.
  const std::string main = Write("main.yml", "a: $[[env.X]]\n# $[[oops\n");
  // The failure arrives as an exception and not in LoadResult::err, because RenderOnce throws when
  // the template cannot be parsed.
  EXPECT_THROW(LoadFile(main), lang::Panic);
}

TEST_F(LoaderTest, UnreadableFile) {
  LoadResult r = LoadFile(P("nope.yml"));
  ASSERT_TRUE(r.err);
  // LoadFile reads the text before any parsing, so a missing file is reported in its "path,
  // reason" form.
  EXPECT_EQ(r.err.Error(), P("nope.yml") + ", file does not exist");
}

TEST_F(LoaderTest, ConfigTemplatesAreRenderedAndMerged) {
  const std::string tpl = Write("tpl/pipeline.tpl",
                                "pipelines:\n  - name: $[[name]]\n    hosts: $[[hosts]]\n    nested: $[[deep.key]]\n");
  // This file holds no start tag itself, so LoadFile takes the plain route, the one that merges
  // template entries. Both entries use the same template file with different variables.
  const std::string main = Write("main.yml",
                                 "pipelines:\n  - name: base\n"
                                 "configs.template:\n"
                                 "  - name: first\n    path: " + tpl + "\n"
                                 "    variable:\n      name: one\n      hosts: [a, b]\n      deep: {key: k1}\n"
                                 "  - name: second\n    path: " + tpl + "\n"
                                 "    variable:\n      name: two\n      hosts: [c]\n      deep: {key: k2}\n");
  LoadResult r = LoadFile(main);
  ASSERT_FALSE(r.err) << r.err.Error();
  // Lists are appended on merge, so the base item is joined by one item from each entry: 1 + 1 + 1
  // = 3, in the order of the file.
  EXPECT_EQ(*r.cfg.CountField("pipelines"), 3);
  EXPECT_EQ(*r.cfg.String("pipelines.0.name", -1), "base");
  EXPECT_EQ(*r.cfg.String("pipelines.1.name", -1), "one");
  // Numbers in a dotted path are list indexes counted from 0, so this is the second host of the
  // second pipeline.
  EXPECT_EQ(*r.cfg.String("pipelines.1.hosts.1", -1), "b");
  EXPECT_EQ(*r.cfg.String("pipelines.1.nested", -1), "k1");
  EXPECT_EQ(*r.cfg.String("pipelines.2.name", -1), "two");
  EXPECT_EQ(*r.cfg.String("pipelines.2.hosts.0", -1), "c");
}

TEST_F(LoaderTest, MissingTemplateFileStopsWithTheTreeSoFar) {
  const std::string tpl = Write("ok.tpl", "extra: $[[v]]\n");
  // Here `template` is nested below `configs` instead of written as one dotted key; both spellings
  // must reach the same list. The second entry names a file that was never written.
  const std::string main = Write("main.yml",
                                 "base: 1\nconfigs:\n  template:\n"
                                 "    - name: good\n      path: " + tpl + "\n      variable: {v: hello}\n"
                                 "    - name: bad\n      path: " + P("gone.tpl") + "\n");
  LoadResult r = LoadFile(main);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Error(), "template " + P("gone.tpl") + " not exists");
  ASSERT_TRUE(r.cfg);
  // The first entry was merged before the second failed, so the returned tree has both the file's
  // own `base` and the template's `extra`.
  EXPECT_EQ(*r.cfg.Int("base", -1), 1);
  EXPECT_EQ(*r.cfg.String("extra", -1), "hello");
}

TEST_F(LoaderTest, DirectoryWalkWithIgnoredPath) {
  Write("config/a.yml", "list: [a]\nx: 1\n");
  Write("config/b.yml", "list: [b]\nx: 2\n");
  Write("config/c.yml", "list: [c]\nx: 3\n");
  Write("config/d.YML", "list: [d]\n");
  Write("config/notes.txt", "list: [txt]\n");
  Write("config/sub/e.yaml", "list: [e]\n");
  Write("config/sub/x.yml~", "list: [backup]\n");
  // Only the first pattern survives: its blanks are trimmed, the second is dropped as a comment,
  // so c.yml is still loaded, and the third is empty.
  PathFilter ignored = GenerateWildcardPathFilter({"  *b.yml ", "# *c.yml", ""});
  LoadResult r = LoadPathWithFilter(P("config"), {ignored});
  ASSERT_FALSE(r.err) << r.err.Error();
  // b.yml is filtered out, while d.YML, notes.txt and x.yml~ fail the suffix test. `x` is 3
  // because c.yml is the last file to set it.
  EXPECT_EQ(JSON(r.cfg), R"({"list":["a","c","e"],"x":3})");

  // Without a filter, b comes back between a and c, which also confirms the order of the walk.
  LoadResult all = LoadPathWithFilter(P("config"), {});
  ASSERT_FALSE(all.err);
  EXPECT_EQ(JSON(all.cfg), R"({"list":["a","b","c","e"],"x":3})");
}

TEST_F(LoaderTest, WildcardFilterEdges) {
  EXPECT_FALSE(GenerateWildcardPathFilter({})("/x/b.yml"));
  // Both patterns are dropped, and a filter with nothing left must exclude nothing.
  EXPECT_FALSE(GenerateWildcardPathFilter({" ", "#*"})("/x/b.yml"));
  EXPECT_TRUE(GenerateWildcardPathFilter({"*"})("/x/b.yml"));
  EXPECT_FALSE(GenerateWildcardPathFilter({"b.yml"})("/x/b.yml"));  // whole paths are matched
}

TEST_F(LoaderTest, MissingOrEmptyDirectoryGivesAnEmptyTree) {
  // The walk returns quietly when lstat fails, so a missing directory yields no files and no
  // error.
  LoadResult missing = LoadPathWithFilter(P("none"), {});
  ASSERT_FALSE(missing.err);
  EXPECT_EQ(JSON(missing.cfg), "{}");
  fs::create_directories(P("empty"));
  LoadResult empty = LoadPath(P("empty"));
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(JSON(empty.cfg), "{}");
}

TEST_F(LoaderTest, BrokenFileStopsTheDirectory) {
  Write("config/a.yml", "a: 1\n");
  Write("config/b.yml", "b: [unclosed\n");
  Write("config/c.yml", "c: 3\n");
  LoadResult r = LoadPathWithFilter(P("config"), {});
  ASSERT_TRUE(r.err);
  // The broken file's own result has a null tree; LoadFiles returns the tree it was building
  // instead. That tree holds only a.yml, as c.yml is not reached after the failure.
  ASSERT_TRUE(r.cfg);
  EXPECT_EQ(JSON(r.cfg), R"({"a":1})");
}

TEST(ConfigHandleTest, Enabled) {
  // A default-constructed Config is the null handle, so `def` comes back as given.
  EXPECT_TRUE(Config().Enabled(true));
  EXPECT_FALSE(Config().Enabled(false));
  // In the two rows that hold a real bool, `def` is its opposite, so falling back by mistake would
  // show. The other two rows must return `def`.
  struct {
    const char* yaml;
    bool def, want;
  } rows[] = {
      {"enabled: maybe\n", true, true},
      {"enabled: false\n", true, false},
      {"enabled: true\n", false, true},
      {"other: 1\n", false, false},
  };
  for (const auto& row : rows) {
    auto cfg = NewConfigWithYAML(row.yaml, "test");
    ASSERT_TRUE(cfg) << row.yaml;
    EXPECT_EQ(cfg->Enabled(row.def), row.want) << row.yaml;
  }
}

struct Secret {
  std::string Password;
};
DESCRIBE_RECORD(Secret, NO_BASES, (Password, R"(config:"password")"));

TEST(ConfigHandleTest, LaterRegistrationUnderOneNameReplaces) {
  auto answer = [](std::string text) {
    return cfgtree::Resolve([text](const std::string& name) -> lang::Result<cfgtree::Resolved> {
      // Failing for other names matters because the option stays registered: placeholders that are
      // not this resolver's own remain unanswered by it.
      if (name != "vault.pw") return lang::Fail(lang::NewError("not mine"));
      return cfgtree::Resolved{text, cfgtree::parse::LiteralParseConfig};
    });
  };
  auto cfg = NewConfigWithYAML("password: $[[vault.pw]]\n", "test");
  ASSERT_TRUE(cfg);
  Secret before;
  ASSERT_FALSE(cfg->Unpack(&before));
  // Nothing answers the reference yet, so unpacking succeeds and delivers the placeholder's own
  // text.
  EXPECT_EQ(before.Password, "$[[vault.pw]]");

  // `cfg` was parsed before these calls. Registered options are gathered at each Unpack, so the
  // existing tree picks up the resolver without being rebuilt.
  RegisterOption("loader_test_vault", answer("first"));
  RegisterOption("loader_test_vault", answer("second"));
  Secret s;
  ASSERT_FALSE(cfg->Unpack(&s));
  EXPECT_EQ(s.Password, "second");
}

TEST(ConfigHandleTest, MergeConfigsAppendsLists) {
  auto a = NewConfigWithYAML("l: [1]\nk: a\n", "a");
  auto b = NewConfigWithYAML("l: [2]\nk: b\n", "b");
  ASSERT_TRUE(a && b);
  auto merged = MergeConfigs({*a, *b});
  ASSERT_TRUE(merged);
  // The scalar `k` comes from the second tree, while `l` holds the items of both in merge order.
  EXPECT_EQ(JSON(*merged), R"({"k":"b","l":[1,2]})");
  EXPECT_EQ(merged->Path(), "");
  auto child = NewConfigWithYAML("outer:\n  inner: 1\n", "c");
  ASSERT_TRUE(child);
  auto outer = child->Child("outer", -1);
  ASSERT_TRUE(outer);
  // A child knows its position below the root, so its path is "outer", whereas the merged root
  // above has an empty path.
  EXPECT_EQ(outer->Path(), "outer");
  EXPECT_EQ(outer->PathOf("inner"), "outer.inner");
}

}  // namespace
}  // namespace framework::core::config
