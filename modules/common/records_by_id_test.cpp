/*
 * Checks the query text built for a list of identifiers and the records that come back for it. The
 * backend plays the engine by overriding the mapper search: it parses the raw query, looks up the
 * identifiers in a map and stops at the requested size. Another backend that fails on each search
 * covers the error path.
 */
#include "modules/common/records_by_id.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/datasource.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/memory_backend_test.h"

namespace modules::common {
namespace {

// Remembers the raw queries it was given and answers them by their "terms"
// on "id", up to their "size", as the engine would.
class RawQueryORM : public orm::testing::MemoryORM {
 public:
  lang::Result<orm::SimpleResult> SearchWithResultItemMapper(const orm::ResultList& list, const orm::ItemMapper& mapper,
                                                             const orm::Query& q) override {
    raw.push_back(q.RawQuery);
    auto parsed = lang::json::Parse(q.RawQuery);
    if (!parsed) return lang::Fail(parsed.error());
    // This path fits only the nesting that QueryByIDs builds; a raw query of another shape must
    // not reach this backend.
    const lang::Value& must = *parsed->Find("query")->Find("bool")->Find("filter")->Find("bool")->Find("must");
    // Ten hits apply when the query names no size, so a forgotten size would show up as lost
    // records.
    int64_t size = 10;
    if (const lang::Value* s = parsed->Find("size")) s->NumberToInt64(size);
    orm::SimpleResult out;
    for (const lang::Value& id : must.AsList().front().Find("terms")->Find("id")->AsList()) {
      auto it = store.find(id.AsString());
      // Total counts only the hits already mapped, so it also tells when the page is full.
      if (it == store.end() || out.Total >= size) continue;
      if (lang::error err = mapper(*lang::json::Parse(it->second), list.EmplaceBack())) return lang::Fail(err);
      ++out.Total;
    }
    return out;
  }
  std::map<std::string, std::string> store;
  // Lets a test prove that no search was made at all.
  std::vector<std::string> raw;
};

class RecordsByIDTest : public ::testing::Test {
 protected:
  RecordsByIDTest() : backend_(std::make_shared<RawQueryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
  }
  ~RecordsByIDTest() override { orm::internal::ResetRegistriesForTest(); }
  void Put(const std::string& id, bool enabled) {
    core::DataSource ds;
    ds.ID = id;
    ds.Enabled = enabled;
    backend_->store[id] = *lang::json::Encode(ds);
  }
  std::shared_ptr<RawQueryORM> backend_;
};

TEST_F(RecordsByIDTest, AsksForOneHitPerIdentifier) {
  EXPECT_EQ(QueryByIDs({"a", "b"}).RawQuery,
            R"({"query":{"bool":{"filter":{"bool":{"must":[{"terms":{"id":["a","b"]}}]}}}},"size":2})");
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back("d" + std::to_string(i));
    // Every second record is disabled, so a rule that hid disabled ones would leave 6 of the 12.
    Put(ids.back(), i % 2 == 0);
  }
  // Thirteen identifiers now ask for size 13; the unmatched one adds no record and no error.
  ids.push_back("missing");
  auto found = RecordsByID<core::DataSource>(ids);
  ASSERT_TRUE(found) << found.error()->Error();
  ASSERT_EQ(found->size(), 12u) << "past the engine's default page of ten, disabled ones included";
  EXPECT_EQ(found->front().ID, "d0");
  EXPECT_FALSE((*found)[1].Enabled);
}

TEST_F(RecordsByIDTest, AnEmptyListAsksNothing) {
  auto found = RecordsByID<core::DataSource>({});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // Shows that the search was skipped, not merely that it found nothing.
  EXPECT_TRUE(backend_->raw.empty());
}

TEST_F(RecordsByIDTest, TheSearchErrorIsReturned) {
  struct FailingORM : orm::testing::MemoryORM {
    lang::Result<orm::SimpleResult> SearchWithResultItemMapper(const orm::ResultList&, const orm::ItemMapper&,
                                                               const orm::Query&) override {
      return lang::Fail(lang::NewError("engine down"));
    }
  };
  // The fixture has already registered its own backend, which must go before the failing one can
  // take its place.
  orm::internal::ResetRegistriesForTest();
  orm::Register("failing", std::make_shared<FailingORM>());
  auto found = RecordsByID<core::DataSource>({"a"});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error()->Error(), "engine down");
}

}  // namespace
}  // namespace modules::common
