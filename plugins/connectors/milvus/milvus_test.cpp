/*
 * Exercises the connector's config, filter expressions and scanner runs without a server. The
 * fixture registers an in-memory ORM and builds scanners whose factory hands out a scripted
 * FakeClient; the client notes its calls in a log shared with the test, documents land in the
 * fixture, and cursors are saved in the ORM. Tests either drive the scanner's steps one by one or
 * call Scan and compare the log, the documents and the stored cursor. As the ORM outlives a
 * scanner, a second one in the same test resumes from the first one's cursor.
 */
#include <gtest/gtest.h>

#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "plugins/connectors/milvus/milvus.h"
#include "plugins/connectors/milvus/scanner.h"

namespace plugins::connectors::milvus {
namespace {

namespace orm = framework::core::orm;

// Id and ts have to be int64 values here, since an int cursor refuses another kind, as the float64
// case in ExpressionsFollowThePropertyType shows.
Row R(int64_t id, int64_t ts, const char* title = "t") {
  return Row{{"id", lang::Value::Int64(id)}, {"ts", lang::Value::Int64(ts)}, {"title", lang::Value(title)}};
}

// A scripted server: query i answers pages[i] (nothing after the last).
class FakeClient final : public Client {
 public:
  // Held by shared_ptr because the scanner owns its client and may destroy it before the test
  // reads the log.
  struct Log {
    std::vector<std::string> calls;
    std::vector<std::string> exprs;
    std::vector<std::vector<std::string>> fields;
  };
  // A progress of 100 stands for a collection that is already loaded; with 0 the run has to load
  // it and then release it.
  FakeClient(std::shared_ptr<Log> log, CollectionSchema schema, int64_t progress, std::vector<std::vector<Row>> pages)
      : log_(std::move(log)), schema_(std::move(schema)), progress_(progress), pages_(std::move(pages)) {}

  lang::Result<CollectionSchema> DescribeCollection(const lang::Context&, const std::string&) override {
    log_->calls.push_back("describe");
    return schema_;
  }
  lang::Result<int64_t> GetLoadingProgress(const lang::Context&, const std::string&) override { return progress_; }
  // Leaves progress_ alone: like RESTClient, which polls inside its own LoadCollection, this
  // client counts the load as finished once the call returns.
  lang::error LoadCollection(const lang::Context&, const std::string&) override {
    log_->calls.push_back("load");
    return nullptr;
  }
  // A release that shared a cancelled run's context would be logged as release(done) and break the
  // comparison in AnEndedRunSaysHowAndStillReleases.
  lang::error ReleaseCollection(const lang::Context& ctx, const std::string&) override {
    log_->calls.push_back(ctx.Done() ? "release(done)" : "release");
    return nullptr;
  }
  lang::Result<std::vector<Row>> Query(const lang::Context&, const std::string&, const std::string& expr,
                                       const std::vector<std::string>& fields, const QueryOptions&) override {
    log_->calls.push_back("query");
    log_->exprs.push_back(expr);
    log_->fields.push_back(fields);
    if (next_ >= pages_.size()) return std::vector<Row>{};
    return pages_[next_++];
  }
  lang::error Close() override {
    log_->calls.push_back("close");
    return nullptr;
  }

 private:
  std::shared_ptr<Log> log_;
  CollectionSchema schema_;
  int64_t progress_;
  std::vector<std::vector<Row>> pages_;
  size_t next_ = 0;
};

// The order matters, because detected output fields follow it. The vector fields stand between the
// others, and id comes first here although it must end up last in that list.
CollectionSchema Schema() {
  return CollectionSchema{"docs",
                          {{"id", true, false, "Int64"},
                           {"vec", false, false, "FloatVector"},
                           {"title", false, false, "VarChar"},
                           {"ts", false, false, "Int64"},
                           {"bits", false, false, "BinaryVector"},
                           {"score", false, false, "Double"},
                           {"name", false, false, "VarChar"}}};
}

Config BaseConfig() {
  Config c;
  c.Address = "127.0.0.1:1";
  c.Collection = "docs";
  return c;
}

// Validates before returning, so a value that a test changes afterwards reaches the scanner
// unchecked by Validate.
Config Incremental(const std::string& type, const std::string& property = "ts") {
  Config c = BaseConfig();
  c.Incremental.Enabled = true;
  c.Incremental.Property = property;
  c.Incremental.PropertyType = type;
  c.Incremental.TieBreaker = "id";
  EXPECT_EQ(c.Validate(), nullptr);
  return c;
}

// Without a tie the expression is a plain comparison, such as score > 2; with one it becomes the
// two-part condition on property and tie-breaker.
common::CursorWatermark Cursor(const std::string& type, lang::Value property, lang::Value tie = {}) {
  auto w = common::NewCursorSerializer(type).FromValue(property, tie);
  EXPECT_TRUE(w) << w.error().Error();
  return *w;
}

class MilvusScannerTest : public ::testing::Test {
 protected:
  // The registries are shared between tests, so they are emptied before the backend is registered
  // and again in the destructor. The data source ID becomes part of the cursor's key, milvus:ds1.
  MilvusScannerTest() : backend_(std::make_shared<orm::testing::MemoryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    datasource_.ID = "ds1";
    datasource_.Name = "docs";
  }
  ~MilvusScannerTest() override { orm::internal::ResetRegistriesForTest(); }

  // The scanner keeps a reference to datasource_ and its collect lambda captures this, so it must
  // not outlive the fixture.
  std::unique_ptr<scanner> Make(Config cfg, std::vector<std::vector<Row>> pages = {}, int64_t progress = 100,
                                std::function<lang::error(const core::Document&)> collect = nullptr) {
    // Read before cfg is moved: the scanner's arguments below have no fixed order of evaluation.
    const std::string type = cfg.Incremental.GetPropertyType();
    // The factory keeps the log that is current now, so a test that wants a fresh one for its next
    // run has to replace log_ before calling Make.
    auto log = log_;
    auto factory = [log, pages, progress](const ClientConfig&) -> lang::Result<std::unique_ptr<Client>> {
      return std::unique_ptr<Client>(std::make_unique<FakeClient>(log, Schema(), progress, pages));
    };
    return std::make_unique<scanner>(
        std::move(cfg), datasource_,
        common::CursorStateManager{"milvus", "ds1", common::NewCursorSerializer(type), common::NewSyncStateStore()},
        [this, collect](core::Document doc) -> lang::error {
          // The hook sees the document before it is moved away. A refused document is recorded
          // too, so collected_ holds what was offered, not what was accepted.
          lang::error err = collect ? collect(doc) : nullptr;
          collected_.push_back(std::move(doc));
          return err;
        },
        factory);
  }

  std::shared_ptr<FakeClient::Log> log_ = std::make_shared<FakeClient::Log>();
  std::shared_ptr<orm::testing::MemoryORM> backend_;
  core::DataSource datasource_;
  std::vector<core::Document> collected_;
};

TEST(MilvusFilter, StringsAreEscapedAndQuoted) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {R"(\")", R"("\\\"")"},
      {"", R"("")"},
      {"x) or (y", nullptr},
      {"x) and (y", nullptr},
  };
  // The text of a backslash and a quote rules out escaping quotes first: the backslash added for
  // the quote would then be doubled as well, and the bare quote would end the literal early.
  for (const auto& tc : cases) {
    auto got = escapeStringForFilter(tc.text);
    if (tc.want == nullptr) {
      ASSERT_FALSE(got) << tc.text;
      EXPECT_EQ(got.error().Error(),
                std::string("string value contains suspicious filter expression patterns: \"") + tc.text + "\"");
    } else {
      ASSERT_TRUE(got) << tc.text;
      EXPECT_EQ(*got, tc.want) << tc.text;
    }
  }
}

TEST(MilvusConfig, ValidateChecksAndDefaults) {
  struct {
    const char* name;
    std::function<void(Config&)> change;
    const char* want_error;
    uint64_t want_page_size;
  } cases[] = {
      {"defaults", [](Config&) {}, nullptr, 1000},
      {"blank address", [](Config& c) { c.Address = "  "; }, "address is required", 0},
      {"blank collection", [](Config& c) { c.Collection = " "; }, "collection is required", 0},
      {"10000", [](Config& c) { c.PageSize = 10000; }, nullptr, 10000},
      {"10001", [](Config& c) { c.PageSize = 10001; }, "page_size cannot exceed 10000", 0},
      {"incremental without property", [](Config& c) { c.Incremental.Enabled = true; },
       "incremental.property is required when incremental sync is enabled", 0},
  };
  // The page size limit is inclusive, 10000 passing and 10001 failing; an unset size reads as 1000
  // after Validate. An address of blanks counts as missing.
  for (auto& tc : cases) {
    Config c = BaseConfig();
    tc.change(c);
    lang::error err = c.Validate();
    if (tc.want_error == nullptr) {
      EXPECT_EQ(err, nullptr) << tc.name;
      EXPECT_EQ(c.GetPageSize(), tc.want_page_size) << tc.name;
    } else {
      ASSERT_NE(err, nullptr) << tc.name;
      EXPECT_EQ(err.Error(), tc.want_error) << tc.name;
    }
  }
  Config shown = Incremental("int");
  shown.DBName = "db";
  shown.Password = "hunter2";
  EXPECT_EQ(shown.String(), "Milvus{address=127.0.0.1:1, db=db, collection=docs, incremental=true, property=ts}");
}

TEST_F(MilvusScannerTest, ExpressionsFollowThePropertyType) {
  using V = lang::Value;
  // The odd 123 milliseconds would be lost in a conversion to whole seconds.
  const lang::Time at = lang::Time(std::chrono::milliseconds(1700000000123));
  struct {
    const char* name;
    std::string type;
    std::string property;
    std::string filter;
    // Built with a type name of its own, which need not match the scanner's: the last case hands a
    // float cursor to an int scanner to reach the check of the value's kind.
    common::CursorWatermark cursor;
    std::string want;  // or the error text
    bool error;
  } cases[] = {
      {"int with tie and filter", "int", "ts", "status == 1", Cursor("int", V::Int64(1700000000000), V::Int64(42)),
       "(status == 1) and ((ts > 1700000000000) or ((ts == 1700000000000) and (id > 42)))", false},
      {"float, shortest form", "float", "score", "", Cursor("float", V::Float64(0.1234567)), "score > 0.1234567", false},
      {"float, whole", "float", "score", "", Cursor("float", V::Float64(2)), "score > 2", false},
      {"datetime as epoch milliseconds", "datetime", "ts", "", Cursor("datetime", V(at)), "ts > 1700000000123", false},
      {"string with quote and backslash, string tie", "string", "name", "",
       Cursor("string", V(R"(a"b\c)"), V("k\"1")), R"((name > "a\"b\\c") or ((name == "a\"b\\c") and (id > "k\"1")))",
       false},
      {"string type on an integer", "string", "ts", "", Cursor("string", V::Int64(5)),
       "invalid string cursor property type: int64, expected string", true},
      {"suspicious text", "string", "name", "", Cursor("string", V("x) or (1 == 1")),
       "invalid string value in cursor property: string value contains suspicious filter expression patterns: "
       "\"x) or (1 == 1\"",
       true},
      {"suspicious tie", "string", "name", "", Cursor("string", V("a"), V("x) and (y")),
       "invalid string value in cursor tie-breaker: string value contains suspicious filter expression patterns: "
       "\"x) and (y\"",
       true},
      {"int type on a float", "int", "score", "", Cursor("float", V::Float64(1.5)),
       "invalid int cursor property type: float64, expected int64", true},
  };
  for (auto& tc : cases) {
    Config cfg = Incremental(tc.type, tc.property);
    cfg.Filter = tc.filter;
    auto s = Make(cfg);
    // Works before connect, from the config and the cursor. A configured filter is put in
    // parentheses before it is joined; otherwise an "or" inside it would bind more loosely than
    // the joining "and".
    auto got = s->buildQueryExpression(&tc.cursor);
    if (tc.error) {
      ASSERT_FALSE(got) << tc.name << ": " << *got;
      EXPECT_EQ(got.error().Error(), tc.want) << tc.name;
    } else {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().Error();
      EXPECT_EQ(*got, tc.want) << tc.name;
    }
  }
  // No cursor: the configured filter alone, possibly empty.
  Config filtered = Incremental("int");
  filtered.Filter = "status == 1";
  EXPECT_EQ(*Make(filtered)->buildQueryExpression(nullptr), "status == 1");
  EXPECT_EQ(*Make(Incremental("int"))->buildQueryExpression(nullptr), "");
}

TEST_F(MilvusScannerTest, OutputFieldsComeFromTheSchema) {
  auto detected = Make(Incremental("int"));
  // describeCollection needs the client that connect makes, and the required fields are checked
  // against the schema it read, so the steps keep this order.
  ASSERT_EQ(detected->connect(), nullptr);
  ASSERT_EQ(detected->describeCollection(lang::Background()), nullptr);
  ASSERT_EQ(detected->ensureRequiredOutputFields(), nullptr);
  EXPECT_EQ(detected->PrimaryKey(), "id");
  EXPECT_EQ(detected->OutputFields(), (std::vector<std::string>{"title", "ts", "score", "name", "id"}))
      << "vectors left out, the primary key read last";

  struct {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;
  } failures[] = {
      {"unknown output field", [](Config& c) { c.OutputFields = {"title", "nope"}; },
       "configured output_field \"nope\" not found in collection \"docs\" schema"},
      {"unknown tie-breaker", [](Config& c) { c.Incremental.TieBreaker = "id) or (1"; },
       "required field \"id) or (1\" not found in collection \"docs\" schema"},
      {"unknown property", [](Config& c) { c.Incremental.Property = "missing"; },
       "required field \"missing\" not found in collection \"docs\" schema"},
  };
  for (auto& tc : failures) {
    Config cfg = Incremental("int");
    tc.change(cfg);
    auto s = Make(cfg);
    ASSERT_EQ(s->connect(), nullptr);
    lang::error err = s->describeCollection(lang::Background());
    // Either step may refuse; the test fixes the message, not the step. The tie-breaker id) or (1
    // fails because no field has that name, before it could be written into an expression.
    if (!err) err = s->ensureRequiredOutputFields();
    ASSERT_NE(err, nullptr) << tc.name;
    EXPECT_EQ(err.Error(), tc.want) << tc.name;
  }
}

TEST_F(MilvusScannerTest, IncrementalPagesAskAfterTheGreatestCursorAndSaveIt) {
  Config cfg = Incremental("int");
  cfg.PageSize = 2;
  // Milvus answers in its own order: the page's cursor is its greatest pair.
  auto s = Make(cfg, {{R(2, 10), R(1, 10)}, {R(3, 11)}}, /*progress=*/0);
  // Page one ends with id 1, but its greatest pair is (10, 2), so the second query asks after
  // that; asking after the last row would read id 2 again. Page two has one row for a page size of
  // 2, which ends the run without a third query.
  ASSERT_EQ(s->Scan(lang::Background()), nullptr);
  EXPECT_EQ(log_->exprs, (std::vector<std::string>{"", "(ts > 10) or ((ts == 10) and (id > 2))"}));
  EXPECT_EQ(log_->calls,
            (std::vector<std::string>{"describe", "load", "query", "query", "release", "close"}));
  ASSERT_EQ(collected_.size(), 3u);
  EXPECT_EQ(collected_[0].ID, "2");
  EXPECT_EQ(collected_[0].Payload["title"].AsString(), "t");
  // The record holds page two's greatest pair, (11, 3), with the values stored as text next to
  // their types.
  const std::string stored = backend_->Stored("syncstate", "milvus:ds1");
  EXPECT_NE(stored.find(R"("cursor":{"property":{"type":"int","value":"11"},"tie":{"type":"int","value":"3"}})"),
            std::string::npos)
      << stored;

  // The next run starts after the saved cursor; an already loaded collection stays loaded.
  log_ = std::make_shared<FakeClient::Log>();
  auto again = Make(cfg, {{}}, 100);
  ASSERT_EQ(again->Scan(lang::Background()), nullptr);
  EXPECT_EQ(log_->exprs, (std::vector<std::string>{"(ts > 11) or ((ts == 11) and (id > 3))"}));
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"describe", "query", "close"}));
}

TEST_F(MilvusScannerTest, APageThatDoesNotAdvanceStopsTheRun) {
  Config cfg = Incremental("int");
  cfg.PageSize = 2;
  // Both pages are full and equal. The first raises the cursor to (10, 2); the second has the same
  // greatest pair, so going on would repeat the same query.
  auto s = Make(cfg, {{R(1, 10), R(2, 10)}, {R(1, 10), R(2, 10)}}, 0);
  lang::error err = s->Scan(lang::Background());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(),
            "cursor stagnation detected after page 2: incremental scan cannot proceed without unique tie_breaker - "
            "property=\"ts\" value=10 did not advance");
  EXPECT_EQ(log_->calls.back(), "close");
  EXPECT_EQ(log_->calls[log_->calls.size() - 2], "release") << "a failed run still releases what it loaded";
}

TEST_F(MilvusScannerTest, AnEndedRunSaysHowAndStillReleases) {
  struct {
    const char* name;
    std::function<std::pair<lang::Context, lang::CancelFunc>()> make;
    const char* want;
  } cases[] = {
      {"cancelled",
       [] {
         auto made = lang::WithCancel(lang::Background());
         made.second();
         return made;
       },
       "context canceled"},
      {"deadline", [] { return lang::WithTimeout(lang::Background(), lang::Duration::Nanoseconds(1)); },
       "context deadline exceeded"},
  };
  for (auto& tc : cases) {
    log_ = std::make_shared<FakeClient::Log>();
    // The deadline of one nanosecond may still be ahead when the context is returned, so the loop
    // below waits until it has passed.
    auto [ctx, cancel] = tc.make();
    while (!ctx.Done()) ctx.WaitFor(lang::Duration::Milliseconds(1));
    auto s = Make(Incremental("int"), {{R(1, 1)}}, /*progress=*/0);
    lang::error err = s->Scan(ctx);
    cancel();
    ASSERT_NE(err, nullptr) << tc.name;
    EXPECT_EQ(err.Error(), tc.want) << tc.name;
    // The fake ignores the context in describe and load, so the run gets that far and stops before
    // its first query.
    EXPECT_EQ(log_->calls, (std::vector<std::string>{"describe", "load", "release", "close"}))
        << tc.name << ": the release does not share the run's end";
  }
}

TEST_F(MilvusScannerTest, MoreThanHalfOfAPageFailingEndsTheRun) {
  struct {
    const char* name;
    int failing;  // of 4 rows
    bool want_error;
  } cases[] = {{"exactly half only logs", 2, false}, {"three of four", 3, true}};
  for (const auto& tc : cases) {
    int seen = 0;
    Config cfg = BaseConfig();
    cfg.PageSize = 10;
    // The hook refuses the first documents, up to the failing count. Four rows under a page size
    // of 10 make one page: 2 of 4 is 50 percent and tolerated, 3 of 4 is 75 percent and ends the
    // run.
    auto s = Make(cfg, {{R(1, 1), R(2, 2), R(3, 3), R(4, 4)}}, 100, [&](const core::Document&) -> lang::error {
      return seen++ < tc.failing ? lang::NewError("queue full") : nullptr;
    });
    lang::error err = s->Scan(lang::Background());
    if (!tc.want_error) {
      EXPECT_EQ(err, nullptr) << tc.name;
      continue;
    }
    ASSERT_NE(err, nullptr) << tc.name;
    EXPECT_EQ(err.Error(),
              "high document processing failure rate: 3/4 failed (75.0%) - transform_errors=0 collect_errors=3")
        << tc.name;
  }
}

TEST_F(MilvusScannerTest, DocumentIdentifiers) {
  Config plain = BaseConfig();
  auto s = Make(plain);
  ASSERT_EQ(s->connect(), nullptr);
  // Sets the primary key name that mapToDocument looks up in the row.
  ASSERT_EQ(s->describeCollection(lang::Background()), nullptr);
  auto doc = s->mapToDocument(R(42, 1));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->ID, "42");
  EXPECT_EQ(doc->Payload.size(), 3u);
  auto missing = s->mapToDocument(Row{{"title", lang::Value("x")}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Error(), "primary key field \"id\" not found in Milvus document for ID generation");

  Config mapped = BaseConfig();
  // Enabling the mapping without a rule is enough to turn the ID from 42 into a hash. The expected
  // text pins that hash, because a different one would give entities that were already read new
  // IDs.
  mapped.FieldMapping.Enabled = true;
  auto hashed = Make(mapped);
  ASSERT_EQ(hashed->connect(), nullptr);
  ASSERT_EQ(hashed->describeCollection(lang::Background()), nullptr);
  auto h = hashed->mapToDocument(R(42, 1));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ID, "b6df540be6a474b35ee0faebe07418bd") << "no mapping: hashed";
}

}  // namespace
}  // namespace plugins::connectors::milvus
