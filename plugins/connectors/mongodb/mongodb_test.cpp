#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "framework/core/lang/json.h"
#include "plugins/connectors/mongodb/config.h"
#include "plugins/connectors/mongodb/scanner.h"

namespace plugins::connectors::mongodb {
namespace {

BsonPtr FromJSON(const std::string& json) {
  bson_error_t error;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()),
                                 &error));
  EXPECT_TRUE(doc) << json << ": " << error.message;
  return doc;
}

std::string JSONOf(const lang::Value& v) {
  std::string out;
  EXPECT_EQ(lang::json::Write(out, v), nullptr);
  return out;
}

Config ValidConfig() {
  Config c;
  c.ConnectionURI = "mongodb://127.0.0.1:1";
  c.Database = "shop";
  c.Collection = "orders";
  return c;
}

Config IncrementalConfig(const std::string& type) {
  Config c = ValidConfig();
  c.Incremental.Enabled = true;
  c.Incremental.Property = "updated_at";
  c.Incremental.PropertyType = type;
  c.Incremental.TieBreaker = "_id";
  return c;
}

TEST(MongoDriver, LeavesNoSharedMemoryFileBehind) {
  // The driver's library made /dev/shm/mongoc-<pid> when this binary loaded.
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(::getpid())));
}

TEST(MongoConfig, ValidateChecksAndDefaults) {
  struct {
    const char* name;
    std::function<void(Config&)> change;
    std::string want_error;
    uint64_t want_page_size;
  } cases[] = {
      {"valid, page size 0", [](Config&) {}, "", 500},
      {"no uri", [](Config& c) { c.ConnectionURI = ""; }, "connection_uri is required", 0},
      {"no database", [](Config& c) { c.Database = ""; }, "database is required", 0},
      {"no collection", [](Config& c) { c.Collection = ""; }, "collection is required", 0},
      {"incremental without tie-breaker",
       [](Config& c) {
         c.Incremental.Enabled = true;
         c.Incremental.Property = "updated_at";
       },
       "incremental.tie_breaker is required when incremental sync is enabled", 0},
      {"paged 20000", [](Config& c) {
         c.Pagination = true;
         c.PageSize = 20000;
       }, "page_size cannot exceed 10000", 0},
      {"paged 10000", [](Config& c) {
         c.Pagination = true;
         c.PageSize = 10000;
       }, "", 10000},
      {"unpaged 20000 is capped", [](Config& c) { c.PageSize = 20000; }, "", 10000},
  };
  for (auto& tc : cases) {
    Config c = ValidConfig();
    tc.change(c);
    lang::error err = c.Validate();
    if (tc.want_error.empty()) {
      EXPECT_EQ(err, nullptr) << tc.name << ": " << err.Error();
      EXPECT_EQ(c.GetPageSize(), tc.want_page_size) << tc.name;
    } else {
      ASSERT_NE(err, nullptr) << tc.name;
      EXPECT_EQ(err.Error(), tc.want_error) << tc.name;
    }
  }
  Config shown = IncrementalConfig("datetime");
  EXPECT_EQ(shown.String(), "MongoDB{db=shop, collection=orders, incremental=true, property=updated_at}");
}

TEST(MongoConfig, ConnectionURIPasswordIsMasked) {
  struct {
    const char* uri;
    const char* want;
  } cases[] = {
      {"mongodb://app:s3cret@db1:27017,db2/shop?authSource=admin", "mongodb://app:***@db1:27017,db2/shop?authSource=admin"},
      {"mongodb://app:p@ss@db1/", "mongodb://app:***@db1/"},
      {"mongodb://app@db1/", "mongodb://app@db1/"},
      {"mongodb://db1:27017/?a=b@c", "mongodb://db1:27017/?a=b@c"},
      {"mongodb+srv://u:pw@cluster.example", "mongodb+srv://u:***@cluster.example"},
      {"mongodb://u:@db1", "mongodb://u:***@db1"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskConnectionURI(tc.uri), tc.want) << tc.uri;
  EXPECT_EQ(ConnectionURIPassword("mongodb://app:p@ss@db1/"), "p@ss");
  EXPECT_EQ(ConnectionURIPassword("mongodb://app@db1/"), "");
}

TEST(MongoValues, EveryKindBecomesAPlainValue) {
  BsonPtr doc = FromJSON(R"({
    "oid": {"$oid": "65a1b2c3d4e5f60718293a4b"},
    "when": {"$date": {"$numberLong": "1700000000123"}},
    "ts": {"$timestamp": {"t": 1700000000, "i": 7}},
    "dec": {"$numberDecimal": "12.50"},
    "bin": {"$binary": {"base64": "AAEC", "subType": "00"}},
    "re": {"$regularExpression": {"pattern": "^ab", "options": "i"}},
    "code": {"$code": "x = 1"},
    "symbol": {"$symbol": "sym"},
    "i32": 7, "i64": {"$numberLong": "9007199254740993"}, "dbl": 1.5, "s": "text", "b": true, "nil": null,
    "nested": {"inner": {"$oid": "65a1b2c3d4e5f60718293a4c"}, "list": [1, {"$date": {"$numberLong": "0"}}]}
  })");
  lang::Map m = normalizeBSONDocument(doc.get());
  EXPECT_EQ(m["oid"].AsString(), "65a1b2c3d4e5f60718293a4b");
  ASSERT_EQ(m["when"].kind(), lang::Kind::Time);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(m["when"].AsTime().time_since_epoch()).count(),
            1700000000123);
  ASSERT_EQ(m["ts"].kind(), lang::Kind::Time);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(m["ts"].AsTime().time_since_epoch()).count(),
            1700000000);
  EXPECT_EQ(m["dec"].AsString(), "12.50");
  ASSERT_TRUE(m["bin"].IsBytes());
  EXPECT_EQ(m["bin"].AsString(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(m["re"].AsString(), "^ab");
  EXPECT_EQ(m["code"].AsString(), "x = 1");
  EXPECT_EQ(m["symbol"].AsString(), "sym");
  EXPECT_EQ(m["i32"].kind(), lang::Kind::Int32);
  EXPECT_EQ(m["i64"].kind(), lang::Kind::Int64);
  EXPECT_EQ(m["i64"].AsInt(), 9007199254740993) << "no float64 on the way";
  EXPECT_EQ(m["dbl"].AsFloat(), 1.5);
  EXPECT_EQ(m["s"].AsString(), "text");
  EXPECT_TRUE(m["b"].AsBool());
  EXPECT_TRUE(m["nil"].IsNull());
  EXPECT_EQ(JSONOf(m["nested"]), R"({"inner":"65a1b2c3d4e5f60718293a4c","list":[1,"1970-01-01T00:00:00Z"]})");
}

TEST(MongoValues, CursorValuesKeepTheirRawType) {
  BsonPtr doc = FromJSON(R"({"oid": {"$oid": "65A1B2C3D4E5F60718293A4B"},
    "when": {"$date": {"$numberLong": "1700000000123"}}, "n": 5, "s": "abc"})");
  struct {
    const char* field;
    const char* type;
    const char* want_type;
    const char* want_value;
    const char* want_raw;
  } cases[] = {
      {"oid", "string", "string", "65a1b2c3d4e5f60718293a4b", "ObjectId"},
      {"oid", "int", "string", "65a1b2c3d4e5f60718293a4b", "ObjectId"},
      {"when", "datetime", "datetime", "2023-11-14T22:13:20.123Z", "DateTime"},
      {"when", "string", "datetime", "2023-11-14T22:13:20.123Z", "DateTime"},
      {"n", "int", "int", "5", ""},
      {"n", "datetime", "datetime", "1970-01-01T00:00:00.005Z", ""},
      {"s", "", "string", "abc", ""},
  };
  for (const auto& tc : cases) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), tc.field));
    auto got = normalizeBSONForCursor(&it, tc.type);
    ASSERT_TRUE(got) << tc.field << "/" << tc.type << ": " << got.error().Error();
    EXPECT_EQ(got->Stored.Type, tc.want_type) << tc.field << "/" << tc.type;
    EXPECT_EQ(got->Stored.Value, tc.want_value) << tc.field << "/" << tc.type;
    EXPECT_EQ(got->Stored.RawType, tc.want_raw) << tc.field << "/" << tc.type;
  }
}

class MongoScannerTest : public ::testing::Test {
 protected:
  scanner Make(Config cfg) {
    std::string type = cfg.GetPropertyType();
    return scanner(std::move(cfg), connector_, datasource_,
                   common::CursorStateManager{"mongodb", "ds", common::NewCursorSerializer(type),
                                              common::NewSyncStateStore()},
                   nullptr);
  }
  core::Connector connector_;
  core::DataSource datasource_;
};

TEST_F(MongoScannerTest, FiltersAfterTheCursorAreTyped) {
  Config cfg = IncrementalConfig("datetime");
  cfg.Incremental.Validate();
  scanner s = Make(cfg);
  BsonPtr raw = FromJSON(R"({"_id": {"$oid": "65a1b2c3d4e5f60718293a4b"},
                             "updated_at": {"$date": {"$numberLong": "1700000000123"}}})");
  auto cursor = s.extractCursor(raw.get());
  ASSERT_TRUE(cursor) << cursor.error().Error();
  ASSERT_TRUE(cursor->Stored);
  EXPECT_EQ(cursor->Stored->Property.RawType, "DateTime");
  EXPECT_EQ(cursor->Stored->Tie->RawType, "ObjectId");

  auto query = s.buildQuery(&*cursor);
  ASSERT_TRUE(query) << query.error().Error();
  EXPECT_EQ(BsonJSON(query->get()),
            R"({ "$or" : [ { "updated_at" : { "$gt" : { "$date" : "2023-11-14T22:13:20.123Z" } } }, )"
            R"({ "updated_at" : { "$date" : "2023-11-14T22:13:20.123Z" }, )"
            R"("_id" : { "$gt" : { "$oid" : "65a1b2c3d4e5f60718293a4b" } } } ] })");

  // A cursor from resume_from has no tie value.
  auto resumed = common::NewCursorSerializer("datetime").FromResume("2024-01-02T03:04:05Z");
  ASSERT_TRUE(resumed && *resumed);
  auto first = s.buildQuery(&**resumed);
  ASSERT_TRUE(first);
  EXPECT_EQ(BsonJSON(first->get()), R"({ "updated_at" : { "$gt" : { "$date" : "2024-01-02T03:04:05Z" } } })");

  Config withQuery = cfg;
  withQuery.Query = R"({"status": "open"})";
  scanner joined = Make(withQuery);
  auto both = joined.buildQuery(&**resumed);
  ASSERT_TRUE(both);
  EXPECT_EQ(BsonJSON(both->get()), R"({ "$and" : [ { "status" : "open" }, )"
                                   R"({ "updated_at" : { "$gt" : { "$date" : "2024-01-02T03:04:05Z" } } } ] })");
  auto unchanged = joined.buildQuery(nullptr);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(BsonJSON(unchanged->get()), R"({ "status" : "open" })");
}

TEST_F(MongoScannerTest, PlainCursorValuesBecomeTheirBSONKinds) {
  struct {
    const char* name;
    lang::Value value;
    const char* raw;
    const char* want;
  } cases[] = {
      {"hex text looks like an ObjectId", lang::Value("65a1b2c3d4e5f60718293a4b"), "",
       R"({ "v" : { "$oid" : "65a1b2c3d4e5f60718293a4b" } })"},
      {"date read back as text stays text", lang::Value("2023-11-14T22:13:20Z"), "DateTime",
       R"({ "v" : "2023-11-14T22:13:20Z" })"},
      {"time", lang::Value(lang::Time(std::chrono::milliseconds(5))), "", R"({ "v" : { "$date" : "1970-01-01T00:00:00.005Z" } })"},
      {"int64", lang::Value::Int64(1) , "", R"({ "v" : 1 })"},
      {"float", lang::Value::Float64(0.5), "", R"({ "v" : 0.5 })"},
      {"bool", lang::Value(true), "", R"({ "v" : true })"},
      {"23 hex characters", lang::Value("65a1b2c3d4e5f60718293a4"), "", R"({ "v" : "65a1b2c3d4e5f60718293a4" })"},
  };
  for (const auto& tc : cases) {
    BsonPtr doc = NewBson();
    convertToBSONValueWithType(doc.get(), "v", tc.value, tc.raw);
    EXPECT_EQ(BsonJSON(doc.get()), tc.want) << tc.name;
  }
}

TEST_F(MongoScannerTest, SortIsConfiguredForFullScansOnly) {
  Config full = ValidConfig();
  full.Sort = R"({"b": 1, "a": -1, "c": {"$numberLong": "1"}})";
  scanner s = Make(full);
  ASSERT_EQ(s.buildSort(), nullptr);
  EXPECT_EQ(s.Sort(), (std::vector<std::pair<std::string, int>>{{"b", 1}, {"a", -1}, {"c", 1}}));

  Config incremental = IncrementalConfig("datetime");
  incremental.Sort = full.Sort;
  scanner inc = Make(incremental);
  ASSERT_EQ(inc.buildSort(), nullptr);
  EXPECT_EQ(inc.Sort(), (std::vector<std::pair<std::string, int>>{{"updated_at", 1}, {"_id", 1}}));

  struct {
    const char* sort;
    const char* want_prefix;
  } bad[] = {
      {R"({"a": "up"})", "invalid sort JSON: the direction of \"a\" is not an integer"},
      {R"({"a": )", "invalid sort JSON: "},
  };
  for (const auto& tc : bad) {
    Config c = ValidConfig();
    c.Sort = tc.sort;
    scanner b = Make(c);
    lang::error err = b.buildSort();
    ASSERT_NE(err, nullptr) << tc.sort;
    EXPECT_EQ(err.Error().rfind(tc.want_prefix, 0), 0u) << err.Error();
  }
  Config badQuery = ValidConfig();
  badQuery.Query = "{nope";
  auto q = Make(badQuery).buildQuery(nullptr);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Error().rfind("invalid query JSON: ", 0), 0u) << q.error().Error();
}

TEST_F(MongoScannerTest, MissingCursorFieldsAreNamed) {
  scanner s = Make(IncrementalConfig("datetime"));
  auto noProperty = s.extractCursor(FromJSON(R"({"_id": 1})").get());
  ASSERT_FALSE(noProperty);
  EXPECT_EQ(noProperty.error().Error(), "field updated_at not found in document");
  auto noTie = s.extractCursor(FromJSON(R"({"updated_at": 1})").get());
  ASSERT_FALSE(noTie);
  EXPECT_EQ(noTie.error().Error(), "tie-breaker field _id not found in document");
}

TEST_F(MongoScannerTest, DocumentsCarryTheFieldsAndTheMappedID) {
  datasource_.ID = "ds1";
  datasource_.Name = "orders";
  BsonPtr raw = FromJSON(R"({"_id": {"$oid": "65a1b2c3d4e5f60718293a4b"}, "name": "Lamp", "qty": 3})");

  scanner plain = Make(ValidConfig());
  core::Document doc = plain.bsonToDocument(raw.get());
  EXPECT_EQ(doc.ID, "") << "no mapped id, no id";
  EXPECT_EQ(doc.Source.Type, "connector");
  EXPECT_EQ(doc.Source.ID, "ds1");
  EXPECT_EQ(doc.Source.Name, "orders");
  EXPECT_EQ(doc.Payload.size(), 3u);
  EXPECT_EQ(doc.Payload["_id"].AsString(), "65a1b2c3d4e5f60718293a4b");

  for (bool hashed : {false, true}) {
    Config mapped = ValidConfig();
    mapped.FieldMapping.Enabled = true;
    mapped.FieldMapping.Mapping = common::Mapping{};
    mapped.FieldMapping.Mapping->ID = "_id";
    mapped.FieldMapping.Mapping->Title = "name";
    mapped.FieldMapping.Mapping->Hashed = hashed;
    core::Document m = Make(mapped).bsonToDocument(raw.get());
    EXPECT_EQ(m.ID, hashed ? "1294fc31118973b51b94554cb87c8cb2" : "ds1-65a1b2c3d4e5f60718293a4b") << hashed;
    EXPECT_EQ(m.Title, "Lamp");
    EXPECT_EQ(m.Payload.size(), 1u) << "only the unmapped field";
    EXPECT_EQ(m.Payload["qty"].AsInt(), 3);
  }
}

}  // namespace
}  // namespace plugins::connectors::mongodb
