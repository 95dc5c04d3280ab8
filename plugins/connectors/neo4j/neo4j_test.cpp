/*
 * Checks the connector at two levels. The first tests call the query builder, the settings check,
 * the flattening and the parameter helpers directly and compare whole results. The scan tests then
 * run scanner::Scan over Bolt against a Python server started as a child process, with sync states
 * kept in an in-memory ORM backend. There a fixture is written first, the server is started on it,
 * Scan runs, and the server's log shows which queries and parameters were sent. Since the log and
 * the backend outlive a single Scan, a second Scan in the same test goes on from what the first
 * one saved.
 */
#include "plugins/connectors/neo4j/neo4j.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/temp_dir.h"
#include "plugins/connectors/common/sync_state.h"

namespace plugins::connectors::neo4j {
namespace {

namespace common = plugins::connectors::common;
namespace orm = framework::core::orm;
namespace testing = framework::core::util::testing;

// The incremental fields are filled even when incremental sync is off, so the cases also show that
// a disabled section leaves the query alone. The blanks around the Cypher text and the tie breaker
// must be gone from the built query.
Config Settings(bool pagination, bool incremental, std::string type = "") {
  Config c;
  c.ConnectionURI = "bolt://localhost";
  c.Cypher = "  MATCH (n) RETURN n  ";
  c.Parameters = {{"kind", lang::Value("doc")}};
  c.Pagination = pagination;
  c.PageSize = 500;
  c.Incremental.Enabled = incremental;
  c.Incremental.Property = "n.updated";
  c.Incremental.TieBreaker = " elementId(n) ";
  c.Incremental.PropertyType = type;
  if (lang::error err = c.validate()) ADD_FAILURE() << err.Error();
  return c;
}

// Keys come out in sorted byte order, so the expected strings must list "__ruvo_limit" before
// "kind" and "PassWord" before "Token". The encode result is read without a test, so pass only
// maps that can be encoded.
std::string Json(const lang::Map& m) { return *lang::json::Encode(lang::Value(m)); }

// Compares the full query text, spaces included: the two blanks before RETURN after an incremental
// LIMIT are part of what is expected.
TEST(Neo4jQueryTest, TheQueryIsWrappedForPagingAndCursors) {
  const common::CursorSerializer strings = common::NewCursorSerializer("string");
  const common::CursorSerializer times = common::NewCursorSerializer("datetime");
  // The three cursors cover the branches of the WHERE clause: value and tie, value alone from
  // resume text, and a date-time. The cases hold pointers to them, so they must live as long as
  // the table.
  auto withTie = strings.FromValue(lang::Value("b"), lang::Value("4:x:9"));
  auto resumed = strings.FromResume("a");
  // 1709280000 is 08:00 UTC on 1 March 2024, and the offset of 7200 seconds makes it 10:00+02:00
  // locally. The case below expects the parameter "2024-03-01T08:00:00Z", so the offset must be
  // normalised away. The null tie leaves out the OR branch.
  auto at = times.FromValue(lang::Value::TimeIn(lang::Time(std::chrono::seconds(1709280000)), 7200), lang::Value());
  ASSERT_TRUE(withTie && resumed && *resumed && at);
  struct Case {
    const char* name;
    Config settings;
    const common::CursorWatermark* cursor;
    uint64_t skip;
    std::string text;
    std::string params;
  } cases[] = {
      {"plain", Settings(false, false), nullptr, 0, "MATCH (n) RETURN n", R"({"kind":"doc"})"},
      {"paged", Settings(true, false), nullptr, 500,
       "CALL () { MATCH (n) RETURN n } WITH * SKIP $__ruvo_skip LIMIT $__ruvo_limit RETURN *",
       R"({"__ruvo_limit":500,"__ruvo_skip":500,"kind":"doc"})"},
      {"first incremental page", Settings(true, true), nullptr, 0,
       "CALL () { MATCH (n) RETURN n } WITH *, n.updated AS ruvo_property, elementId(n) AS ruvo_tie "
       "ORDER BY ruvo_property ASC, ruvo_tie ASC LIMIT $__ruvo_limit  RETURN *",
       R"({"__ruvo_limit":500,"kind":"doc"})"},
      {"cursor with tie", Settings(true, true), &*withTie, 0,
       "CALL () { MATCH (n) RETURN n } WITH *, n.updated AS ruvo_property, elementId(n) AS ruvo_tie "
       "WHERE ruvo_property > $__ruvo_cursor_property OR (ruvo_property = $__ruvo_cursor_property AND "
       "ruvo_tie > $__ruvo_cursor_tie) ORDER BY ruvo_property ASC, ruvo_tie ASC LIMIT $__ruvo_limit  RETURN *",
       R"({"__ruvo_cursor_property":"b","__ruvo_cursor_tie":"4:x:9","__ruvo_limit":500,"kind":"doc"})"},
      {"resumed cursor has no tie, no paging", Settings(false, true), &**resumed, 0,
       "CALL () { MATCH (n) RETURN n } WITH *, n.updated AS ruvo_property, elementId(n) AS ruvo_tie "
       "WHERE ruvo_property > $__ruvo_cursor_property ORDER BY ruvo_property ASC, ruvo_tie ASC RETURN *",
       R"({"__ruvo_cursor_property":"a","kind":"doc"})"},
      {"datetime cursor as UTC text", Settings(false, true, "datetime"), &*at, 0,
       "CALL () { MATCH (n) RETURN n } WITH *, n.updated AS ruvo_property, elementId(n) AS ruvo_tie "
       "WHERE ruvo_property > datetime($__ruvo_cursor_property) ORDER BY ruvo_property ASC, ruvo_tie ASC RETURN *",
       R"({"__ruvo_cursor_property":"2024-03-01T08:00:00Z","kind":"doc"})"},
  };
  scanner s;
  // The settings are encoded again after each build because a scan uses the same Config for every
  // page; a paging or cursor parameter written into it would leak into later queries.
  for (const Case& c : cases) {
    auto q = s.buildQuery(c.settings, c.cursor, c.skip);
    ASSERT_TRUE(q) << c.name << ": " << q.error().Error();
    EXPECT_EQ(q->Text, c.text) << c.name;
    EXPECT_EQ(Json(q->Parameters), c.params) << c.name;
    EXPECT_EQ(Json(c.settings.Parameters), R"({"kind":"doc"})") << c.name << ": the settings stay unchanged";
  }
  // The tie breaker is blanked after validate() has passed, so the error can only come from the
  // builder's own check.
  Config blankTie = Settings(true, true);
  blankTie.Incremental.TieBreaker = "  ";
  auto q = buildIncrementalQuery(blankTie, nullptr);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Error(), "incremental.tie_breaker is required");
}

// Each change breaks one thing in settings that are otherwise valid, so the error can be put down
// to that change. The blank Cypher case shows that whitespace alone counts as missing.
TEST(Neo4jConfigTest, ValidateNamesWhatIsMissing) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;
  } cases[] = {
      {"no uri", [](Config& c) { c.ConnectionURI.clear(); }, "connection_uri is required"},
      {"blank cypher", [](Config& c) { c.Cypher = " \n "; }, "cypher is required"},
      {"no tie breaker", [](Config& c) { c.Incremental = {true, "", "n.updated", "", "", ""}; },
       "incremental.tie_breaker is required"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.ConnectionURI = "bolt://x";
    cfg.Cypher = "RETURN 1";
    c.change(cfg);
    lang::error err = cfg.validate();
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << c.name << ": " << err.Error();
  }
  // PageSize starts at 0 here, which validate() must turn into 500. A true lang::error means
  // failure, hence ASSERT_FALSE for success.
  Config ok;
  ok.ConnectionURI = "bolt://x";
  ok.Cypher = "RETURN 1";
  ASSERT_FALSE(ok.validate());
  EXPECT_EQ(ok.PageSize, 500u);
}

// A value is stored whole under its own key and its parts again under dotted or indexed keys, so a
// field mapping can address either.
TEST(Neo4jFlattenTest, GraphValuesBecomeDottedKeys) {
  // One node has a label, a text and a list; the other has neither labels nor properties, to show
  // which keys are left out when there is nothing to hold.
  bolt::Node doc{1, "4:x:1", {"Doc"}, bolt::Map{{"title", bolt::Value("A")}, {"tags", bolt::Value(bolt::List{bolt::Value("t")})}}};
  bolt::Node bare{2, "4:x:2", {}, {}};
  bolt::Relationship link{5, "5:x:5", 1, "4:x:1", 2, "4:x:2", "LINKS", bolt::Map{{"w", bolt::Value(int64_t{3})}}};
  // For a node, "k" holds just the properties, while labels and element id get keys of their own;
  // with no labels, "k.labels" is absent. Inside a list the whole value keeps the full node form,
  // but "k[0]" again holds only the properties. The local time counts nanoseconds: 3723500000000
  // is 3723.5 seconds, which is 1 hour, 2 minutes and 3.5 seconds.
  struct Case {
    const char* name;
    bolt::Value value;
    std::string want;
  } cases[] = {
      {"node with labels", bolt::Value(doc),
       R"({"k":{"tags":["t"],"title":"A"},"k.element_id":"4:x:1","k.labels":["Doc"],"k.tags":["t"],"k.tags[0]":"t","k.title":"A"})"},
      {"node without labels", bolt::Value(bare), R"({"k":{},"k.element_id":"4:x:2"})"},
      {"relationship", bolt::Value(link),
       R"({"k":{"w":3},"k.element_id":"5:x:5","k.end_element_id":"4:x:2","k.start_element_id":"4:x:1","k.type":"LINKS","k.w":3})"},
      {"map", bolt::Value(bolt::Map{{"a", bolt::Value(bolt::Map{{"b", bolt::Value(true)}})}}),
       R"({"k":{"a":{"b":true}},"k.a":{"b":true},"k.a.b":true})"},
      {"list of nodes", bolt::Value(bolt::List{bolt::Value(bare)}),
       R"({"k":[{"ElementId":"4:x:2","Id":2,"Labels":[],"Props":{}}],"k[0]":{},"k[0].element_id":"4:x:2"})"},
      {"null", bolt::Value(), R"({"k":null})"},
      {"local time", bolt::Value(bolt::LocalTime{3723500000000}), R"({"k":"01:02:03.5"})"},
      {"duration", bolt::Value(bolt::Duration{1, 2, 3, 4}), R"({"k":"P1M2DT3.000000004S"})"},
  };
  // The row is new for every case, since flattenValue adds to the map it is given and leftovers
  // would show in the comparison.
  for (const Case& c : cases) {
    lang::Map row;
    flattenValue(row, "k", c.value);
    EXPECT_EQ(Json(row), c.want) << c.name;
  }
  // Goes through recordToMap, so the column name "p" becomes the prefix. Nodes and relationships
  // of a path are numbered separately, each from 0.
  lang::Map row = recordToMap(bolt::Record{{"p"}, {bolt::Value(bolt::Path{{doc, bare}, {link}})}});
  for (const char* key : {"p", "p.nodes[0]", "p.nodes[0].labels", "p.nodes[1].element_id", "p.relationships[0]",
                          "p.relationships[0].type", "p.relationships[0].w"}) {
    EXPECT_TRUE(row.contains(key)) << key;
  }
  // The second node has no labels, and the path has two nodes, so index 1 is the last.
  EXPECT_FALSE(row.contains("p.nodes[1].labels"));
  EXPECT_FALSE(row.contains("p.nodes[2]"));
}

// Names match by substring in any letter case: "api_KEY" is masked for "key" and "client_secret"
// for "secret". The connector's own "__ruvo_limit" holds none of the words and stays readable in
// logs.
TEST(Neo4jParamsTest, SecretsAreMaskedOnlyInTheLoggedCopy) {
  const lang::Map params{{"Token", lang::Value("t1")},       {"api_KEY", lang::Value("k1")},
                         {"PassWord", lang::Value("p1")},    {"client_secret", lang::Value("s1")},
                         {"name", lang::Value("visible")},   {"__ruvo_limit", lang::Value::Int64(5)}};
  EXPECT_EQ(Json(paramsForLogging(params)),
            R"({"PassWord":"***","Token":"***","__ruvo_limit":5,"api_KEY":"***","client_secret":"***","name":"visible"})");
  // The query is still sent with the real values, so masking must not touch the source map.
  EXPECT_EQ(params.at("Token").AsString(), "t1");
}

// Integers matter to the server, as SKIP and LIMIT, for instance, take no fractions. 5 must arrive
// as an int64 and 1.5 as a double, the rule must reach into lists, and a null inside a map stays
// as an entry.
TEST(Neo4jParamsTest, SettingsNumbersGoAsIntegersWhenIntegral) {
  auto parsed = lang::json::Parse(R"({"a": 5, "b": 1.5, "c": [1, "x"], "d": {"e": null}})");
  ASSERT_TRUE(parsed);
  bolt::Map out;
  for (const auto& [k, v] : parsed->AsMap()) out[k] = ToBolt(v);
  EXPECT_EQ(*out["a"].As<int64_t>(), 5);
  EXPECT_EQ(*out["b"].As<double>(), 1.5);
  EXPECT_EQ(*(*out["c"].As<bolt::List>())[0].As<int64_t>(), 1);
  EXPECT_TRUE(out["d"].As<bolt::Map>()->at("e").IsNull());
}

// Scans over the stand-in server with sync states in memory.
class Neo4jScanTest : public ::testing::Test {
 protected:
  // The ORM registries are global to the process, so they are emptied before the memory backend
  // goes in and again in the destructor; otherwise one test could see another's backend.
  Neo4jScanTest() : dir_("neo4j_scan"), backend_(std::make_shared<orm::testing::MemoryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
  }
  ~Neo4jScanTest() override { orm::internal::ResetRegistriesForTest(); }

  // Port 0 lets the system choose a free port, which the child process object then reports.
  // Calling this again replaces the server. The ASSERT ends only this helper, not the calling
  // test.
  void StartPeer(const std::string& fixture) {
    testing::WriteFile(dir_.Path("data.json"), fixture);
    peer_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/bolt/bolt.py", "--port", "0", "--data",
        dir_.Path("data.json"), "--log", dir_.Path("log.jsonl")});
    ASSERT_GT(peer_->port(), 0);
  }

  // Puts the server's real port into the settings, then runs one scan with fixed connector and
  // datasource ids. Those ids name the sync state, so repeated calls in a test share one cursor.
  lang::error Scan(const std::string& settingsJSON, std::vector<core::Document>* docs) {
    auto settings = lang::json::Parse(settingsJSON);
    if (!settings) return settings.error();
    (*settings).MutableMap()["connection_uri"] = lang::Value("bolt://127.0.0.1:" + std::to_string(peer_->port()));
    connector_.ID = "neo4j";
    datasource_.ID = "ds1";
    datasource_.Name = "graph";
    datasource_.Connector.Config = *settings;
    Config parsed;
    // The settings are loaded here just to learn the property type, which the serializer needs
    // before the scan; Scan loads them again for itself.
    if (lang::error err = loadSettings(lang::Background(), &connector_, &datasource_, &parsed)) return err;
    scanner s;
    s.ConnectorRecord = &connector_;
    s.DatasourceRecord = &datasource_;
    s.Serializer = common::NewCursorSerializer(parsed.Incremental.GetPropertyType());
    // The state manager gets the same serializer as the scanner, so cursors are stored and read
    // back in the form in which rows are compared.
    s.StateManager = common::CursorStateManager{"neo4j", "ds1", s.Serializer, common::NewSyncStateStore()};
    s.CollectFunc = [docs](core::Document d) {
      docs->push_back(std::move(d));
      return lang::error();
    };
    return s.Scan(lang::Background());
  }

  // Gives the log entries that carry a "text" field, one for each query the server was sent, in
  // order. The log covers every scan since the server started, so counts add up across scans.
  std::vector<lang::Value> Runs() {
    std::vector<lang::Value> out;
    std::string log = testing::ReadFile(dir_.Path("log.jsonl"));
    for (size_t pos = 0; pos < log.size();) {
      size_t end = log.find('\n', pos);
      auto v = lang::json::Parse(log.substr(pos, end - pos));
      if (v && v->Find("text")) out.push_back(*v);
      // A last line without a newline makes find return npos; substr then takes the rest, and the
      // position jumps to the end to stop the loop.
      pos = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
  }

  // Members are destroyed in reverse order, so the server process goes before the directory that
  // holds its data and log.
  testing::TempDir dir_;
  std::shared_ptr<orm::testing::MemoryORM> backend_;
  std::unique_ptr<testing::ChildProcess> peer_;
  core::Connector connector_;
  core::DataSource datasource_;
};

// Rows "a" and "b" share one time, so only the tie can order them. Row "c" is written with a
// +01:00 offset: 01:00 there is midnight UTC on 2 January, the form the stored cursor must have.
constexpr const char* kTimedRows = R"({"property": "updated", "tie": "id", "rows": [
  {"n": {"$node": {"id": 1, "element_id": "e1", "labels": ["Doc"], "properties": {"title": "one"}}}, "updated": {"$datetime": "2024-01-01T00:00:00Z"}, "id": "a"},
  {"n": {"$node": {"id": 2, "element_id": "e2", "labels": ["Doc"], "properties": {"title": "two"}}}, "updated": {"$datetime": "2024-01-01T00:00:00Z"}, "id": "b"},
  {"n": {"$node": {"id": 3, "element_id": "e3", "labels": ["Doc"], "properties": {"title": "three"}}}, "updated": {"$datetime": "2024-01-02T01:00:00+01:00"}, "id": "c"}
]})";

// The query returns "updated" and "id" as columns of their own, so "updated" is also a key of the
// flattened row, which is where the scan looks up the incremental property.
constexpr const char* kIncremental = R"({"cypher": "MATCH (n) RETURN n, n.updated AS updated, n.id AS id",
  "pagination": true, "page_size": 2,
  "incremental": {"enabled": true, "property": "updated", "property_type": "datetime", "tie_breaker": "id"},
  "field_mapping": {"enabled": true, "mapping": {"id": "n.element_id", "title": "n.title"}}})";

// With three rows and a page size of 2, the first page gives "a" and "b", and the second gives "c"
// and, being short, ends the run.
TEST_F(Neo4jScanTest, IncrementalPagesSaveTheCursorAndTheNextRunResumesFromIt) {
  StartPeer(kTimedRows);
  std::vector<core::Document> docs;
  ASSERT_FALSE(Scan(kIncremental, &docs));
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].Title, "one");
  EXPECT_EQ(docs[2].Title, "three");
  // The property column stays in the payload, while the tie column is dropped before the mapping.
  EXPECT_EQ(docs[0].Payload.count("ruvo_property"), 1u);
  EXPECT_EQ(docs[0].Payload.count("ruvo_tie"), 0u);
  EXPECT_EQ(docs[0].Source.ID, "ds1");
  EXPECT_EQ(docs[0].ID, "ds1-e1") << "the datasource id and the mapped id";
  const std::string stored = backend_->Stored("syncstate", common::SyncStateID("neo4j", "ds1"));
  EXPECT_NE(stored.find(R"("value":"2024-01-02T00:00:00Z")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("value":"c")"), std::string::npos) << stored;

  // The second query must carry the position of row "b": the shared time plus its tie. With the
  // time alone, a row of the same time beyond the page edge would be lost.
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  const lang::Value* second = runs[1].Find("parameters");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Find("__ruvo_cursor_property")->AsString(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(second->Find("__ruvo_cursor_tie")->AsString(), "b");

  // The next run starts after the saved cursor and finds nothing new.
  docs.clear();
  // One more query is enough: it starts after "c", gets no rows, and so yields no cursor to go on
  // from.
  ASSERT_FALSE(Scan(kIncremental, &docs));
  EXPECT_TRUE(docs.empty());
  runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].Find("parameters")->Find("__ruvo_cursor_property")->AsString(), "2024-01-02T00:00:00Z");
}

// The server ignores the cursor and returns row "a" each time. Page 1 has no earlier cursor to
// compare with; page 2 ends on the same one, so the run fails after exactly two queries.
TEST_F(Neo4jScanTest, ARepeatedCursorEndsTheRunWithAnError) {
  std::string fixture = kTimedRows;
  // Position 1 is just after the opening brace, so the new member becomes the first of the JSON
  // object.
  fixture.insert(1, R"("faults": [{"kind": "ignore_cursor"}], )");
  StartPeer(fixture);
  std::vector<core::Document> docs;
  std::string settings = kIncremental;
  // Pages of one row: the first page's cursor is read again and again.
  settings.replace(settings.find("\"page_size\": 2"), 14, "\"page_size\": 1");
  lang::error err = Scan(settings, &docs);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("cursor stagnation detected after page 2"), std::string::npos) << err.Error();
  EXPECT_EQ(Runs().size(), 2u);
}

// An expression may be fine in Cypher and still not be a key of the flattened row. No row then
// gives a cursor, so the run ends without an error, with nothing collected and no state saved.
TEST_F(Neo4jScanTest, APropertyThatIsNoRowKeySkipsEveryRowAndStopsAfterOnePage) {
  StartPeer(kTimedRows);
  std::string settings = kIncremental;
  settings.replace(settings.find("\"property\": \"updated\""), 21, "\"property\": \"max(updated)\"");
  std::vector<core::Document> docs;
  ASSERT_FALSE(Scan(settings, &docs));
  EXPECT_TRUE(docs.empty());
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_TRUE(backend_->Stored("syncstate", common::SyncStateID("neo4j", "ds1")).empty());
}

// Every error must start with the step that failed, ahead of the server's own code. A null "want"
// marks the case that has to succeed, which also shows that the token wins over the user name.
TEST_F(Neo4jScanTest, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::string fixture;
    std::string settings;
    const char* want;
  } cases[] = {
      {"refused login", R"({"rows": [], "auth": {"scheme": "basic", "principal": "u", "credentials": "right"}})",
       R"({"cypher": "RETURN 1", "username": "u", "password": "wrong"})",
       "failed to verify connectivity: Neo4jError: Neo.ClientError.Security.Unauthorized"},
      {"bearer token is sent", R"({"rows": [{"x": 1}], "auth": {"scheme": "bearer", "credentials": "tok"}})",
       R"({"cypher": "RETURN 1", "auth_token": "tok", "username": "ignored"})", nullptr},
      {"query failure", R"({"rows": [], "faults": [{"kind": "failure", "on": "RUN", "code": "Neo.ClientError.Statement.SyntaxError", "message": "bad"}]})",
       R"({"cypher": "RETURN", "parameters": {"apiKey": "k"}})", "cypher execution failed: Neo4jError: Neo.ClientError.Statement.SyntaxError (bad)"},
      {"bad resume_from", R"({"rows": []})",
       R"({"cypher": "RETURN 1", "incremental": {"enabled": true, "property": "x", "property_type": "int", "tie_breaker": "y", "resume_from": "abc"}})",
       "failed to load cursor: "},
  };
  for (const Case& c : cases) {
    // Each case needs its own server because login rules and failures are part of the fixture.
    StartPeer(c.fixture);
    std::vector<core::Document> docs;
    lang::error err = Scan(c.settings, &docs);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Error();
      EXPECT_EQ(docs.size(), 1u) << c.name;
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << c.name << ": " << err.Error();
  }
}

}  // namespace
}  // namespace plugins::connectors::neo4j
