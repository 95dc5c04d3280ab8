/*
 * Checks the mapped search, with a list holder and in its records-only form, against a backend
 * that replies with a payload the test chooses. Each test calls Backend().Answer before it
 * searches, and the payload stays in force until the next Answer. The backend is one object for
 * the whole process, so tests share that state and must not rely on what an earlier one left. The
 * last test runs both forms on the same payloads and compares their results.
 */
#include "framework/core/elastic/search_mapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"

namespace framework::core::elastic {
namespace {

// A backend whose search answers a set payload.
class FixedReplyORM : public orm::testing::MemoryORM {
 public:
  // The mutex covers payload_ both here and in SearchV2, so a search sees either the old payload
  // or the new one, not a half-moved value.
  void Answer(lang::Value payload) {
    std::lock_guard lock(mu_);
    payload_ = std::move(payload);
  }
  lang::Result<orm::SearchResult> SearchV2(const orm::ContextRef&, orm::QueryBuilder*) override {
    std::lock_guard lock(mu_);
    orm::SearchResult r;
    r.Status = 200;
    r.Payload = payload_;
    return r;
  }

 private:
  std::mutex mu_;
  lang::Value payload_;
};

// The static's initialiser runs once, so the backend is registered on the first call and later
// calls only return it.
FixedReplyORM& Backend() {
  static std::shared_ptr<FixedReplyORM> backend = [] {
    auto b = std::make_shared<FixedReplyORM>();
    orm::Register("elastic_mapper_test", b);
    return b;
  }();
  return *backend;
}

struct Note {
  std::string ID;
  std::string Title;
  int64_t Rank = 0;
};
DESCRIBE_RECORD(Note, NO_BASES, (ID, R"(json:"id")"), (Title, R"(json:"title")"), (Rank, R"(json:"rank")"));

// The first hit carries its own "id" that differs from its "_id", and the second has no "_source"
// at all: the two cases in which RunSearchV2 has to write "id" itself.
const char* kTwoHits =
    R"({"took":3,"hits":{"total":{"value":2,"relation":"eq"},"hits":[)"
    R"({"_id":"a","_source":{"id":"stale","title":"first","rank":1}},{"_id":"b"}]}})";

TEST(SearchV2WithResultItemMapper, DefaultMapperSeesEachHitsIdAndRawCarriesIt) {
  Backend().Answer(lang::Value::Bytes(kTwoHits));
  std::vector<Note> notes{{"old", "kept", 0}};
  orm::QueryBuilder qb;
  auto r = SearchV2WithResultItemMapper(orm::NewContext(), &notes, &qb);
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(notes.size(), 3u);  // appended to what the caller had
  EXPECT_EQ(notes[1].ID, "a");  // the hit's _id overwrites the source's own "id"
  EXPECT_EQ(notes[1].Title, "first");
  EXPECT_EQ(notes[1].Rank, 1);
  EXPECT_EQ(notes[2].ID, "b");  // a hit without a source gets one holding "id"
  EXPECT_EQ(r->Total, 2);
  // Raw is the decoded reply encoded again, not the payload: map keys come out sorted ("relation"
  // before "value", "rank" before "title") and both sources hold the "id" that was put in.
  EXPECT_EQ(r->Raw,
            R"({"took":3,"hits":{"total":{"relation":"eq","value":2},"hits":[)"
            R"({"_id":"a","_source":{"id":"a","rank":1,"title":"first"}},{"_id":"b","_source":{"id":"b"}}]}})");
}

TEST(SearchV2WithResultItemMapper, MapperAndItsErrors) {
  Backend().Answer(lang::Value::Bytes(kTwoHits));
  std::vector<std::string> ids;
  orm::QueryBuilder qb;
  ResultItemMapper<std::string> mapper = [](const lang::Map& source, std::string& id) -> lang::error {
    // Reads the key without checking for it, which works because RunSearchV2 has set "id" in every
    // source before a mapper runs.
    id = source.at("id").AsString();
    return nullptr;
  };
  auto r = SearchV2WithResultItemMapper(orm::NewContext(), &ids, &qb, mapper);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));

  ResultItemMapper<std::string> failing = [](const lang::Map&, std::string&) { return lang::NewError("no"); };
  // The mapper fails on the first hit, before MapHits appends anything, so this call adds nothing
  // to ids.
  r = SearchV2WithResultItemMapper(orm::NewContext(), &ids, &qb, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "failed to map document to struct: no");
  // The %w in MapHits keeps the mapper's own error reachable beneath the added text.
  EXPECT_EQ(lang::Unwrap(r.error()).Error(), "no");

  // The default mapper reports the decoder's error the same way.
  Backend().Answer(lang::Value::Bytes(R"({"hits":{"hits":[{"_id":"a","_source":{"rank":"high"}}]}})"));
  std::vector<Note> notes;
  auto bad = SearchV2WithResultItemMapper(orm::NewContext(), &notes, &qb);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix, so the rest of the decoder's message is left open.
  EXPECT_EQ(bad.error().Error().rfind("failed to map document to struct: json: cannot unmarshal string", 0), 0u)
      << bad.error().Error();
}

TEST(SearchV2WithResultItemMapper, PayloadCases) {
  orm::QueryBuilder qb;
  std::vector<Note> notes{{"x", "y", 1}};
  Backend().Answer(lang::Value::Bytes(""));
  // An empty payload is a success with no reply: the search returns before decoding, and the
  // record already in the list stays.
  auto empty = SearchV2WithResultItemMapper(orm::NewContext(), &notes, &qb);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Raw, "");
  EXPECT_EQ(empty->Total, 0);
  EXPECT_EQ(notes.size(), 1u);

  // Without a holder nothing is decoded: the payload comes back as it is.
  Backend().Answer(lang::Value::Bytes("not json"));
  // T cannot be deduced from nullptr, so it is named here.
  auto raw = SearchV2WithResultItemMapper<Note>(orm::NewContext(), nullptr, &qb);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Raw, "not json");
  EXPECT_EQ(raw->Total, 0);

  // Same payload as above, but a list now makes decoding necessary. The decoder takes the leading
  // "n" for the start of null and stops at the "o".
  auto undecodable = SearchV2WithResultItemMapper(orm::NewContext(), &notes, &qb);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().Error(), "invalid character 'o' in literal null (expecting 'u')");

  // A value built from text is not of the bytes kind, so it is refused before any decoding.
  Backend().Answer(lang::Value("text, not bytes"));
  auto text = SearchV2WithResultItemMapper(orm::NewContext(), &notes, &qb);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Error(), "invalid search response, failed to decode from bytes");
}

// SearchV2Records gives the records, the total and the errors that
// SearchV2WithResultItemMapper gives with a list.
TEST(SearchV2Records, AgreesWithTheListForm) {
  // The first three rows succeed and the last three fail, each failure at a different stage:
  // decoding, mapping, and the check of the payload's kind.
  struct {
    const char* name;
    lang::Value payload;
  } rows[] = {
      {"two hits", lang::Value::Bytes(kTwoHits)},
      {"no total", lang::Value::Bytes(R"({"hits":{"hits":[{"_id":"c","_source":{"rank":3}}]}})")},
      {"empty payload", lang::Value::Bytes("")},
      {"no JSON", lang::Value::Bytes("not json")},
      {"a source that does not fit", lang::Value::Bytes(R"({"hits":{"hits":[{"_id":"a","_source":{"rank":"x"}}]}})")},
      {"text, not bytes", lang::Value("text")},
  };
  orm::QueryBuilder qb;
  for (const auto& row : rows) {
    Backend().Answer(row.payload);
    std::vector<Note> viaList{{"old", "kept", 0}};
    auto listed = SearchV2WithResultItemMapper(orm::NewContext(), &viaList, &qb);
    // Both lists start with the same old record, so the comparison also shows that each form
    // appends rather than replaces.
    std::vector<Note> viaRecords{{"old", "kept", 0}};
    auto recorded = SearchV2Records(orm::NewContext(), viaRecords, &qb);
    // Has to stop the test on a mismatch, because the branches below read a value or an error from
    // both results.
    ASSERT_EQ(static_cast<bool>(recorded), static_cast<bool>(listed)) << row.name;
    if (listed) {
      EXPECT_EQ(*recorded, listed->Total) << row.name;
    } else {
      EXPECT_EQ(recorded.error().Error(), listed.error().Error()) << row.name;
    }
    // Equal sizes are required before the loop, which indexes viaRecords by the length of viaList.
    ASSERT_EQ(viaRecords.size(), viaList.size()) << row.name;
    for (size_t i = 0; i < viaList.size(); ++i) {
      EXPECT_EQ(viaRecords[i].ID, viaList[i].ID) << row.name << " #" << i;
      EXPECT_EQ(viaRecords[i].Title, viaList[i].Title) << row.name << " #" << i;
      EXPECT_EQ(viaRecords[i].Rank, viaList[i].Rank) << row.name << " #" << i;
    }
  }
}

}  // namespace
}  // namespace framework::core::elastic
