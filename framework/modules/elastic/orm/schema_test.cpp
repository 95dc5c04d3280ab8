// Schema names, schema registration with its template and first index, and
// the start-time templates, over a client that records what it was asked.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/modules/elastic/orm/elastic_orm.h"
#include "framework/modules/elastic/orm/mapping.h"
#include "framework/modules/elastic/orm/schema_registry.h"

namespace framework::modules::elastic::orm {

// Many tests register this type again under a new name; each new name replaces the previous one as
// the type's index name.
struct SchemaDoc : orm::ORMObjectBase {
  std::string Name;
};
DESCRIBE_RECORD(SchemaDoc, BASES(orm::ORMObjectBase), (Name, R"(json:"name" elastic_mapping:"name:{type:keyword}")"));

// No test here registers this type successfully, and two tests depend on that: they expect the
// fallback name "otherdoc".
struct OtherDoc {
  std::string ID;
};
DESCRIBE_RECORD(OtherDoc, NO_BASES, (ID, R"(json:"id" elastic_meta:"_id")"));

namespace {

namespace errors = ::framework::core::errors;
namespace testing = ::framework::core::util::testing;
namespace global = ::framework::core::global;

// Index names are built from the running test's name because registry entries are never removed,
// so a fixed name could collide with one left by another test.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A record description made by hand, for types of the same name in two packages.
std::unique_ptr<lang::RecordInfo> HandMadeRecord(std::string name, std::string package) {
  auto info = std::make_unique<lang::RecordInfo>();
  info->name = std::move(name);
  info->go_package = std::move(package);
  return info;
}

TEST(SchemaRegistryTest, NamesByType) {
  const std::string name = TestName() + "-v2";
  const lang::RecordInfo& doc = lang::RecordOf<SchemaDoc>();
  const lang::RecordInfo& other = lang::RecordOf<OtherDoc>();
  EXPECT_EQ(typeKey(&doc), "framework/modules/elastic/orm-schemadoc");
  EXPECT_EQ(getIndexName(&other), "otherdoc") << "unregistered: the lower-cased type name";

  EXPECT_EQ(initIndexName(&doc, name), name);
  EXPECT_EQ(getIndexName(&doc), name);

  auto logs = testing::LogCapture::Install();
  EXPECT_EQ(initIndexName(&doc, name), name) << "the same type and name again";
  EXPECT_TRUE(logs->Contains(lang::log::Level::Warn,
                             "duplicated schema " + name + ", framework/modules/elastic/orm-schemadoc"));

  // The panic is thrown before either map entry is written, which is why the next lookup still
  // gives the fallback name.
  EXPECT_EQ(testing::PanicText([&] { initIndexName(&other, name); }),
            "index name [" + name + "][framework/modules/elastic/orm-otherdoc] already registered!");
  EXPECT_EQ(getIndexName(&other), "otherdoc") << "the refused type is not registered";

  // The new name has no entry yet, so it passes the check and overwrites the entry under the type
  // key. The entry from the first name back to the type stays in the map, and the last call finds
  // it and returns through the duplicate branch.
  EXPECT_EQ(initIndexName(&doc, name + "-second"), name + "-second");
  EXPECT_EQ(getIndexName(&doc), name + "-second") << "a second name becomes the type's index";
  EXPECT_EQ(initIndexName(&doc, name), name) << "the old name still belongs to the type";
}

// An empty name skips the holder check, so the second call does not panic although "shared" is
// already in the map. Both types keep their own entry, under "pkg/a-shared" and "pkg/b-shared",
// and both entries lead to "shared".
TEST(SchemaRegistryTest, EmptyNamesAreNotChecked) {
  auto a = HandMadeRecord("Shared", "pkg/a");
  auto b = HandMadeRecord("Shared", "pkg/b");
  EXPECT_EQ(initIndexName(a.get(), ""), "shared");
  EXPECT_EQ(initIndexName(b.get(), ""), "shared") << "two packages' types of one name share an index";
  EXPECT_EQ(getIndexName(a.get()), "shared");
  EXPECT_EQ(getIndexName(b.get()), "shared");
}

TEST(SchemaRegistryTest, ConcurrentRegistrationsAndLookups) {
  constexpr int kThreads = 8;
  const std::string prefix = TestName() + "-";
  // Each own record registers a name nobody else wants and must succeed; the rivals all ask for
  // the same name. Both vectors are filled before the first thread starts and only read
  // afterwards.
  std::vector<std::unique_ptr<lang::RecordInfo>> own, rivals;
  for (int i = 0; i < kThreads; ++i) {
    own.push_back(HandMadeRecord("Own" + std::to_string(i), "pkg/concurrent"));
    rivals.push_back(HandMadeRecord("Rival" + std::to_string(i), "pkg/concurrent"));
  }
  // Atomic because the catch blocks run on several threads at once.
  std::atomic<int> refused{0};
  {
    // The jthreads join when this vector leaves the inner scope, so the checks below see the
    // finished result of every thread.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value, since the loop variable moves on while the threads run.
      threads.emplace_back([&, i] {
        initIndexName(own[i].get(), prefix + std::to_string(i));
        // Every thread also races for one shared name: exactly one type gets it.
        try {
          initIndexName(rivals[i].get(), prefix + "shared");
        } catch (const lang::Panic&) {
          refused.fetch_add(1);
        }
        // These lookups overlap with registrations on other threads. The answer is ignored because
        // it depends on timing: for a type not registered yet it is the fallback name.
        for (int j = 0; j < kThreads; ++j) (void)getIndexName(own[j].get());
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(getIndexName(own[i].get()), prefix + std::to_string(i)) << i;
  // With 8 rivals one wins and 7 are refused; a count of 6 would mean that two types had passed
  // the check for one name.
  EXPECT_EQ(refused.load(), kThreads - 1);
  int holders = 0;
  // A refused rival has no entry and answers with its fallback name, such as "rival3", so only the
  // winner is counted.
  for (const auto& rival : rivals) holders += getIndexName(rival.get()) == prefix + "shared" ? 1 : 0;
  EXPECT_EQ(holders, 1);
}

// ---- a recording client ----------------------------------------------------------

class FakeClient : public elastic::testing::UnimplementedAPI {
 public:
  // Every operation adds its line before it does anything else, so the list also shows calls that
  // were made to fail, in the order they arrived.
  std::vector<std::string> calls;
  // Filled by the tests only: PutTemplate and PutScript do not add to it, just as CreateIndex does
  // not add to the index set, so existence answers stay the same throughout a run.
  std::set<std::string> templates;  // existing templates and scripts
  std::set<std::string> indexes;
  // The key is the bare method name, such as "PutTemplate", and the entry fails every call of that
  // method until it is removed. InitDefaultTemplate does not consult it, as it has no way to
  // return an error.
  std::map<std::string, lang::error> fail;  // by operation name
  std::string putTemplateReply = R"({"acknowledged":true})";
  std::string updateMappingReply = R"({"acknowledged":true})";
  std::map<std::string, std::string> written;  // template or script name -> body

  elastic::Answer<bool> TemplateExists(const std::string& name) override {
    calls.push_back("TemplateExists " + name);
    // Value and error travel together: a call set to fail still carries the value it would have
    // given.
    return {templates.contains(name), Fail("TemplateExists")};
  }
  elastic::Answer<std::string> BuildTemplate(const std::string& pattern, const lang::Value& settings,
                                             const lang::Value& mappings) override {
    calls.push_back("BuildTemplate " + pattern + (settings.IsNull() ? "" : " with settings"));
    std::string m;
    (void)lang::json::Write(m, mappings);
    // The mappings are embedded as JSON text, so a test can look for a field's mapping in the body
    // that PutTemplate later stores.
    return {"{\"pattern\":\"" + pattern + "\",\"mappings\":" + m + "}", Fail("BuildTemplate")};
  }
  elastic::Answer<std::string> PutTemplate(const std::string& name, const std::string& body) override {
    calls.push_back("PutTemplate " + name);
    // Stored even when the call is set to fail, so an entry here shows that a write was attempted,
    // not that it succeeded.
    written[name] = body;
    return {putTemplateReply, Fail("PutTemplate")};
  }
  elastic::Answer<std::string> UpdateMapping(const std::string& index, const std::string& docType,
                                             const std::string& mapping) override {
    // The brackets keep an empty document type visible, as "[]", and tell it apart from an update
    // sent with "[doc]".
    calls.push_back("UpdateMapping " + index + " [" + docType + "]");
    // Only the latest mapping is kept; a registration that updates mappings twice leaves the
    // second one here.
    lastMapping = mapping;
    return {updateMappingReply, Fail("UpdateMapping")};
  }
  elastic::Answer<bool> IndexExists(const std::string& name) override {
    calls.push_back("IndexExists " + name);
    return {indexes.contains(name), Fail("IndexExists")};
  }
  lang::error CreateIndex(const std::string& name, const lang::Map& settings) override {
    calls.push_back("CreateIndex " + name + (settings.empty() ? "" : " with settings"));
    return Fail("CreateIndex");
  }
  void InitDefaultTemplate(const std::string& name, const std::string& prefix) override {
    calls.push_back("InitDefaultTemplate [" + name + "] " + prefix);
  }
  elastic::Answer<bool> ScriptExists(const std::string& name) override {
    // Scripts are looked up in the same set as templates, so a test marks a script as existing by
    // adding its name there.
    calls.push_back("ScriptExists " + name);
    return {templates.contains(name), Fail("ScriptExists")};
  }
  elastic::Answer<std::string> PutScript(const std::string& name, const std::string& body) override {
    calls.push_back("PutScript " + name);
    written[name] = body;
    return {"", Fail("PutScript")};
  }

  std::string lastMapping;

 private:
  // Gives the null error, meaning success, for an operation with no entry in the fail map.
  lang::error Fail(const std::string& op) {
    auto it = fail.find(op);
    return it == fail.end() ? nullptr : it->second;
  }
};

class SchemaTest : public ::testing::Test {
 protected:
  // Backend() registers under the fixed name "elastic", so the registries are reset around each
  // test. Tests that build several backends reset them again in between.
  void SetUp() override { orm::internal::ResetRegistriesForTest(); }
  void TearDown() override { orm::internal::ResetRegistriesForTest(); }

  // A backend over the fake, installed as the facade's handler.
  std::shared_ptr<ElasticORM> Backend(ORMConfig cfg) {
    // The backend gets whatever client the fixture holds at this moment, so a test that swaps in a
    // fresh fake must do it before calling this.
    auto backend = std::make_shared<ElasticORM>(client, std::move(cfg));
    orm::Register("elastic", backend);
    return backend;
  }
  // All other settings keep their defaults, and the expected values below depend on them: index
  // names start with ".ostrel_", and a template is built from the type's fields.
  static ORMConfig Enabled() {
    ORMConfig cfg;
    cfg.Enabled = true;
    return cfg;
  }

  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  SchemaDoc doc;
};

TEST_F(SchemaTest, FirstRegistrationWritesTheTemplateAndCreatesTheIndex) {
  const std::string name = TestName() + "-v2";
  const std::string index = ".ostrel_" + name;
  auto backend = Backend(Enabled());
  EXPECT_FALSE(backend->RegisterSchemaWithName(&doc, name));
  // The order is part of the contract checked here: the template is written before the index is
  // created, and the mapping goes to the new index last. The template pattern ends in "*", while
  // the index calls use the exact name.
  EXPECT_EQ(client->calls, (std::vector<std::string>{
                               "TemplateExists " + index + "_template",
                               "BuildTemplate " + index + "*",
                               "PutTemplate " + index + "_template",
                               "IndexExists " + index,
                               "CreateIndex " + index,
                               "UpdateMapping " + index + " []",
                           }));
  EXPECT_EQ(backend->GetIndexName(&doc), index);
  EXPECT_EQ(backend->GetWildcardIndexName(&doc), index + "*");
  // The last mapping is the one sent to the new index, and it must equal the text generated from
  // the record description.
  EXPECT_EQ(client->lastMapping, MappingText(lang::RecordOf<SchemaDoc>()));
  EXPECT_NE(client->written[index + "_template"].find(R"("name":{"type":"keyword"})"), std::string::npos)
      << client->written[index + "_template"];
}

TEST_F(SchemaTest, WhatRegistrationDoesByConfiguration) {
  struct {
    const char* name;
    void (*configure)(ORMConfig&, FakeClient&, const std::string& index);
    std::vector<std::string> want;  // "T" stands for the template name, "I" for the index name
  } rows[] = {
      {"an existing template: nothing more, not even a missing index",
       [](ORMConfig&, FakeClient& c, const std::string& i) { c.templates.insert(i + "_template"); },
       {"TemplateExists T"}},
      {"an existing template overridden",
       [](ORMConfig& cfg, FakeClient& c, const std::string& i) {
         cfg.OverrideExistsTemplate = true;
         c.templates.insert(i + "_template");
         // Marking the index as existing ends the expected calls at IndexExists; without it,
         // CreateIndex and a mapping update would follow.
         c.indexes.insert(i);
       },
       {"TemplateExists T", "BuildTemplate I*", "PutTemplate T", "IndexExists I"}},
      {"mappings pushed onto the existing indexes",
       [](ORMConfig& cfg, FakeClient&, const std::string&) { cfg.OverrideExistsMapping = true; },
       {"TemplateExists T", "BuildTemplate I*", "PutTemplate T", "UpdateMapping I* [doc]", "IndexExists I",
        "CreateIndex I", "UpdateMapping I []"}},
      {"no template built from the fields",
       [](ORMConfig& cfg, FakeClient& c, const std::string& i) {
         // Only the template build and write drop out; the existence checks for the template and
         // the index are still made.
         cfg.BuildTemplateForObject = false;
         c.indexes.insert(i);
       },
       {"TemplateExists T", "IndexExists I"}},
      {"disabled: nothing at all", [](ORMConfig& cfg, FakeClient&, const std::string&) { cfg.Enabled = false; }, {}},
  };
  for (const auto& row : rows) {
    orm::internal::ResetRegistriesForTest();
    client = std::make_shared<FakeClient>();
    // The distance from the start of the array is the row number, so the third row registers a
    // name ending in "-2".
    const std::string name = TestName() + "-" + std::to_string(&row - rows);
    const std::string index = ".ostrel_" + name;
    ORMConfig cfg = Enabled();
    row.configure(cfg, *client, index);
    EXPECT_FALSE(Backend(cfg)->RegisterSchemaWithName(&doc, name)) << row.name;
    std::vector<std::string> want;
    for (std::string w : row.want) {
      // The search includes the leading space so that the first letter of "TemplateExists" or
      // "IndexExists" is not taken for a placeholder. In "BuildTemplate I*" the space is at 13, so
      // the one character at 14 is replaced and the "*" stays.
      if (auto at = w.find(" T"); at != std::string::npos) w.replace(at + 1, 1, index + "_template");
      if (auto at = w.find(" I"); at != std::string::npos) w.replace(at + 1, 1, index);
      want.push_back(w);
    }
    EXPECT_EQ(client->calls, want) << row.name;
  }
}

TEST_F(SchemaTest, AnEmptyPrefixAndAnEmptyName) {
  ORMConfig cfg = Enabled();
  cfg.IndexPrefix = "";
  auto backend = Backend(cfg);
  OtherDoc other;
  // This type is not registered, so the name comes from the registry's fallback and not from an
  // earlier call.
  EXPECT_EQ(backend->GetIndexName(&other), "otherdoc");
  const std::string name = TestName() + "-v2";
  EXPECT_FALSE(backend->RegisterSchemaWithName(&doc, name));
  EXPECT_EQ(backend->GetIndexName(&doc), name);
  EXPECT_EQ(client->calls.front(), "TemplateExists " + name + "_template");
}

TEST_F(SchemaTest, Failures) {
  const lang::error boom = errors::New("boom");
  // The rows separate three outcomes of a failed step: returned to the caller, raised as a panic,
  // or dropped so that registration still succeeds. A failed template check is returned whatever
  // the panic setting, a failed template write follows the setting, and a failed index check is
  // dropped with the setting off. The last row shows the panic text coming from the reply and not
  // from the error.
  struct {
    const char* name;
    const char* failing;
    bool panicOnError;
    std::string wantError;  // "" = success
    std::string wantPanic;  // "" = no panic
  } rows[] = {
      {"template check", "TemplateExists", false, "boom", ""},
      {"template check, even when panicking is on", "TemplateExists", true, "boom", ""},
      {"template build", "BuildTemplate", false, "boom", ""},
      {"template write", "PutTemplate", false, "boom", ""},
      {"template write raised", "PutTemplate", true, "", "boom"},
      {"first index dropped", "CreateIndex", false, "", ""},
      {"first index raised", "CreateIndex", true, "", "boom"},
      {"index check dropped", "IndexExists", false, "", ""},
      {"first mapping raised with the reply", "UpdateMapping", true, "", R"({"acknowledged":true})"},
  };
  for (const auto& row : rows) {
    orm::internal::ResetRegistriesForTest();
    client = std::make_shared<FakeClient>();
    client->fail[row.failing] = boom;
    ORMConfig cfg = Enabled();
    cfg.PanicOnInitSchemaError = row.panicOnError;
    auto backend = Backend(cfg);
    // Stays null when the call panics, because the assignment inside the lambda is never reached;
    // rows that expect a panic therefore expect an empty error text.
    lang::error err;
    std::string panic = testing::PanicText(
        [&] { err = backend->RegisterSchemaWithName(&doc, TestName() + "-" + std::to_string(&row - rows)); }, "");
    EXPECT_EQ(panic, row.wantPanic) << row.name;
    EXPECT_EQ(err ? err.Error() : "", row.wantError) << row.name;
  }
}

TEST_F(SchemaTest, ErrorMembersInReplies) {
  auto logs = testing::LogCapture::Install();
  // The call itself succeeds here, so the problem can be noticed only by looking for an error
  // member in the reply.
  client->putTemplateReply = R"({"error":{"type":"x"}})";
  const std::string name = TestName();
  EXPECT_FALSE(Backend(Enabled())->RegisterSchemaWithName(&doc, name)) << "logged, not returned";
  EXPECT_TRUE(logs->Contains(lang::log::Level::Error, "error on update template: .ostrel_" + name + ", map[type:x]"));

  // The client is kept, so the second backend receives the same error reply. With panicking on,
  // the whole reply becomes the panic text instead of a log line.
  orm::internal::ResetRegistriesForTest();
  ORMConfig cfg = Enabled();
  cfg.PanicOnInitSchemaError = true;
  auto backend = Backend(cfg);
  EXPECT_EQ(testing::PanicText([&] { (void)backend->RegisterSchemaWithName(&doc, name + "-2"); }),
            R"({"error":{"type":"x"}})");
}

TEST_F(SchemaTest, OverridingMappingsOfMissingOrFailingIndexes) {
  auto logs = testing::LogCapture::Install();
  ORMConfig cfg = Enabled();
  cfg.OverrideExistsMapping = true;
  // With the index already there, the first-index step stops after its check, so the failing
  // UpdateMapping is reached only through the update of the index pattern.
  client->indexes.insert(".ostrel_" + TestName());
  client->fail["UpdateMapping"] = errors::New(R"({"error":{"type":"index_not_found_exception"}})");
  EXPECT_FALSE(Backend(cfg)->RegisterSchemaWithName(&doc, TestName()));
  // This check has to come before the second registration, which logs a warning with this very
  // prefix into the same capture.
  EXPECT_FALSE(logs->HasPrefix(lang::log::Level::Warn, "index pattern: ")) << "no index of the pattern: fine";

  orm::internal::ResetRegistriesForTest();
  // Any text without the missing-index type will do; it must lead to a warning while the
  // registration still returns no error.
  client->fail["UpdateMapping"] = errors::New("conflict");
  client->indexes.insert(".ostrel_" + TestName() + "-2");
  EXPECT_FALSE(Backend(cfg)->RegisterSchemaWithName(&doc, TestName() + "-2")) << "warned, registration goes on";
  EXPECT_TRUE(logs->HasPrefix(lang::log::Level::Warn, "index pattern: .ostrel_" + TestName() + "-2*, { \"properties\":{"));
}

// ---- templates at start -----------------------------------------------------------------

class InitTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // InitTemplate does its work once per process, so the mark has to be cleared before each test
    // or only the first would see any calls.
    internal::ResetInitTemplateForTest();
    elastic::ElasticsearchConfig es;
    es.ID = es.Name = "init-template-" + TestName();
    es.Enabled = true;
    // InitTemplate is not handed a client. It finds the fake through the cluster ID stored under
    // the global key and the instance registered with that ID, so both steps are needed.
    elastic::RegisterInstance(es, client);
    global::Register(kSystemClusterIDKey, lang::Value(es.ID));
  }
  void TearDown() override { internal::ResetInitTemplateForTest(); }

  static ORMConfig Configured() {
    ORMConfig cfg;
    cfg.TemplateName = "tmpl";
    cfg.IndexTemplates = {{"t1", R"({"index_patterns":["a*"]})"}, {"t2", "{}"}};
    cfg.SearchTemplates = {{"s1", R"({"query":{"match":{"t":"{{q}}"}}})"}};
    return cfg;
  }

  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
};

TEST_F(InitTemplateTest, WritesWhatIsMissingOnce) {
  // With t2 present, its check is not followed by a write, while t1 and s1 are missing and get
  // both calls.
  client->templates.insert("t2");
  InitTemplate(Configured(), false);
  EXPECT_EQ(client->calls, (std::vector<std::string>{"InitDefaultTemplate [tmpl] .ostrel_", "TemplateExists t1",
                                                     "PutTemplate t1", "TemplateExists t2", "ScriptExists s1",
                                                     "PutScript s1"}));
  EXPECT_EQ(client->written["t1"], R"({"index_patterns":["a*"]})");
  // An index template is sent as configured, but a search template is wrapped: its JSON becomes an
  // escaped string in the script's source, with the {{q}} placeholder left intact.
  EXPECT_EQ(client->written["s1"], R"({"script":{"lang":"mustache","source":"{\"query\":{\"match\":{\"t\":\"{{q}}\"}}}"}})");

  client->calls.clear();
  // Forcing does not get past the run-once mark; it only counts against a switched-off
  // init_template, as the next test shows.
  InitTemplate(Configured(), true);
  EXPECT_TRUE(client->calls.empty()) << "it ran in this process already";
}

TEST_F(InitTemplateTest, Switches) {
  struct {
    const char* name;
    void (*configure)(ORMConfig&);
    bool force;
    std::vector<std::string> want;
  } rows[] = {
      {"init_template off", [](ORMConfig& c) { c.InitTemplate = false; }, false, {}},
      {"init_template off but forced", [](ORMConfig& c) {
         c.InitTemplate = false;
         // Both lists are emptied so that the expected calls shrink to the default template alone.
         c.IndexTemplates.clear();
         c.SearchTemplates.clear();
       },
       true, {"InitDefaultTemplate [tmpl] .ostrel_"}},
      {"overriding writes without asking", [](ORMConfig& c) { c.OverrideExistsTemplate = true; }, false,
       {"InitDefaultTemplate [tmpl] .ostrel_", "PutTemplate t1", "PutTemplate t2", "PutScript s1"}},
      {"no default template", [](ORMConfig& c) {
         c.SkipInitDefaultTemplate = true;
         c.SearchTemplates.clear();
       },
       false, {"TemplateExists t1", "PutTemplate t1", "TemplateExists t2", "PutTemplate t2"}},
  };
  for (const auto& row : rows) {
    internal::ResetInitTemplateForTest();
    client->calls.clear();
    ORMConfig cfg = Configured();
    row.configure(cfg);
    InitTemplate(cfg, row.force);
    EXPECT_EQ(client->calls, row.want) << row.name;
    // The follow-up run is forced and has the full configuration, so only the mark can keep it
    // silent. This covers the first row too: a run that was switched off and made no calls still
    // counts as done.
    client->calls.clear();
    InitTemplate(Configured(), true);
    EXPECT_TRUE(client->calls.empty()) << row.name << ": marked as run";
  }
}

TEST_F(InitTemplateTest, EveryErrorPanics) {
  // The names follow the order in which a run reaches the operations, so each pass gets further
  // than the one before. Clearing the map first leaves one failing operation per pass.
  for (const char* failing : {"TemplateExists", "PutTemplate", "ScriptExists", "PutScript"}) {
    internal::ResetInitTemplateForTest();
    client->fail.clear();
    client->fail[failing] = errors::New(std::string(failing) + " failed");
    EXPECT_EQ(testing::PanicText([&] { InitTemplate(Configured(), false); }), std::string(failing) + " failed");
  }
  client->fail.clear();
  client->calls.clear();
  // There is deliberately no reset before this run: the last pass panicked in PutScript, and calls
  // appear now only if that run left no mark.
  InitTemplate(Configured(), false);
  EXPECT_FALSE(client->calls.empty()) << "a run that panicked is not marked as run";
}

}  // namespace
}  // namespace framework::modules::elastic::orm
