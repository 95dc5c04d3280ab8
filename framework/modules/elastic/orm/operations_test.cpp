// The record operations over a client that records each call and answers
// with canned replies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/core/elastic/test_support.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/legacy_query.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/util/http/request.h"
#include "framework/modules/elastic/orm/elastic_orm.h"
#include "framework/modules/elastic/orm/json_text_test.h"

namespace framework::modules::elastic::orm {

// Together with the fixture's prefix "p_", this type gives the index name p_opsdoc seen in the
// recorded calls.
struct OpsDoc : orm::ORMObjectBase {
  std::string Title;
};
DESCRIBE_RECORD(OpsDoc, BASES(orm::ORMObjectBase), (Title, R"(json:"title,omitempty")"));

namespace {

namespace errors = ::framework::core::errors;

// A reply record decoded from its body, with the body kept as the raw reply.
template <class T>
std::shared_ptr<T> Reply(int status, const std::string& body) {
  auto r = std::make_shared<T>();
  // An empty body is not decoded: the record keeps its defaults, yet still has a raw reply whose
  // body is empty. The "no body" case of GetByReply relies on this.
  if (!body.empty()) {
    // Decode returns an error that tests false on success, so a mistyped canned body fails the
    // test here.
    EXPECT_FALSE(lang::json::Decode(body, *r)) << body;
  }
  r->StatusCode = status;
  r->RawResult = std::make_shared<util::http::Result>();
  r->RawResult->Body = body;
  r->RawResult->StatusCode = status;
  return r;
}

// Stands in for the engine. Each override first appends a line to calls, so a test can check which
// requests were sent, in what order and with which arguments. Get and the searches answer with
// whatever the test has stored; the other operations have fixed answers.
class OpsClient : public elastic::testing::UnimplementedAPI {
 public:
  std::vector<std::string> calls;  // "Op index [id] refresh" or "Op index body"
  // Both answers stay in force until a test replaces them, so several calls in a row can receive
  // the same reply.
  elastic::Answer<std::shared_ptr<elastic::GetResponse>> getAnswer;
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> searchAnswer;
  // Written by Search and QueryDSL only; after a SearchByTemplate call it still holds the body of
  // an earlier search.
  std::string lastSearchBody;

  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Index(const std::string& index, const std::string& type,
                                                                   const lang::Value& id, const lang::Value& doc,
                                                                   const std::string& refresh) override {
    return Write("Index", index, type, id, doc, refresh);
  }
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Create(const std::string& index, const std::string& type,
                                                                    const lang::Value& id, const lang::Value& doc,
                                                                    const std::string& refresh) override {
    return Write("Create", index, type, id, doc, refresh);
  }
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Update(const std::string& index, const std::string& type,
                                                                    const lang::Value& id, const lang::Value& doc,
                                                                    const std::string& refresh) override {
    return Write("Update", index, type, id, doc, refresh);
  }
  elastic::Answer<std::shared_ptr<elastic::DeleteResponse>> Delete(const std::string& index, const std::string& type,
                                                                    const std::string& id,
                                                                    const std::vector<std::string>& refresh) override {
    // The refresh values arrive as a list here; the first is recorded, and an empty list is
    // written as nothing after the equals sign.
    calls.push_back("Delete " + index + " [" + type + "] " + id + " refresh=" + (refresh.empty() ? "" : refresh[0]));
    return {std::make_shared<elastic::DeleteResponse>(), nullptr};
  }
  elastic::Answer<std::shared_ptr<elastic::GetResponse>> Get(const std::string& index, const std::string& type,
                                                             const std::string& id) override {
    calls.push_back("Get " + index + " [" + type + "] " + id);
    return getAnswer;
  }
  elastic::Answer<std::shared_ptr<elastic::CountResponse>> Count(const elastic::OptionalContext&,
                                                                 const std::string& index,
                                                                 const std::string& body) override {
    calls.push_back("Count " + index + " " + body);
    // Answers 7 whatever the query is, so the tests look at the recorded body to see what was
    // asked.
    return {Reply<elastic::CountResponse>(200, R"({"count":7})"), nullptr};
  }
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> Search(const std::string& index,
                                                                   elastic::SearchRequest& req) override {
    // The request is turned into text during the call, because it is only a reference and is not
    // kept afterwards.
    lastSearchBody = req.ToJSONString();
    calls.push_back("Search " + index);
    return searchAnswer;
  }
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> QueryDSL(const elastic::OptionalContext&,
                                                                     const std::string& index,
                                                                     const std::vector<util::KV>& args,
                                                                     const std::string& body) override {
    std::string argText;
    // Arguments are written in the order received, each closed by a semicolon, as in
    // "routing=r1;".
    for (const util::KV& kv : args) argText += kv.Key + "=" + kv.Value + ";";
    lastSearchBody = body;
    calls.push_back("QueryDSL " + index + " " + argText);
    return searchAnswer;
  }
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> SearchByTemplate(const std::string& index,
                                                                             const std::string& id,
                                                                             const lang::Map&) override {
    calls.push_back("SearchByTemplate " + index + " " + id);
    return searchAnswer;
  }
  elastic::Answer<std::shared_ptr<elastic::DeleteByQueryResponse>> DeleteByQuery(const std::string& index,
                                                                                 const std::string& body) override {
    calls.push_back("DeleteByQuery " + index + " " + body);
    auto r = std::make_shared<elastic::DeleteByQueryResponse>();
    // The two counts differ, so a response that mixed them up would fail the test.
    r->Deleted = 2;
    r->Total = 3;
    return {r, nullptr};
  }

 private:
  // Shared by Index, Create and Update, which differ only in the name they record. The document is
  // written as JSON with its keys sorted, so the expected lines can be plain strings.
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Write(const std::string& op, const std::string& index,
                                                                  const std::string& type, const lang::Value& id,
                                                                  const lang::Value& doc, const std::string& refresh) {
    std::string body;
    (void)lang::json::Write(body, doc);
    calls.push_back(op + " " + index + " [" + type + "] " + id.AsString() + " refresh=" + refresh + " " + body);
    return {std::make_shared<elastic::InsertResponse>(), nullptr};
  }
};

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() {
    // The client already exists here, since member initializers run before the constructor's body.
    ORMConfig cfg;
    cfg.IndexPrefix = "p_";
    backend = std::make_shared<ElasticORM>(client, cfg);
  }
  // The backend holds the same object, so the calls it makes can be read back through this
  // pointer.
  std::shared_ptr<OpsClient> client = std::make_shared<OpsClient>();
  std::shared_ptr<ElasticORM> backend;
  OpsDoc doc;
};

// The first hit's source has an id of its own, "own", and the second has none. That lets the tests
// tell a search that fills in missing ids from one that replaces them all.
constexpr const char* kHits = R"({"hits":{"total":{"value":2,"relation":"eq"},"hits":[
    {"_id":"h1","_source":{"id":"own","title":"a"}},{"_id":"h2","_source":{"title":"b"}}]}})";

// Covers the four single-record writes with and without a context. Save arrives at the client as
// Index, and a null context leaves refresh empty.
TEST_F(OperationsTest, SingleRecordWritesPassIdAndRefresh) {
  doc.ID = "d1";
  doc.Title = "t";
  orm::ContextRef ctx = orm::NewContext();
  ctx->Refresh = "wait_for";
  // These calls return an error value that is false when there is none, so EXPECT_FALSE means
  // success.
  EXPECT_FALSE(backend->Create(ctx, &doc));
  EXPECT_FALSE(backend->Save(nullptr, &doc));
  EXPECT_FALSE(backend->Update(ctx, &doc));
  EXPECT_FALSE(backend->Delete(nullptr, &doc));
  // Comparing the whole list also shows that each operation sends exactly one request, in this
  // order.
  EXPECT_EQ(client->calls, (std::vector<std::string>{
                               R"(Create p_opsdoc [] d1 refresh=wait_for {"id":"d1","title":"t"})",
                               R"(Index p_opsdoc [] d1 refresh= {"id":"d1","title":"t"})",
                               R"(Update p_opsdoc [] d1 refresh=wait_for {"id":"d1","title":"t"})",
                               "Delete p_opsdoc [] d1 refresh=",
                           }));
}

TEST_F(OperationsTest, GetByReply) {
  // The found and title columns are compared only for rows whose error is empty; the other rows
  // are judged by the error text alone.
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool found;
    const char* error;  // "" for none
    const char* title;
  } cases[] = {
      {"found", 200, R"({"found":true,"_id":"d1","_source":{"id":"d1","title":"kept"}})", true, "", "kept"},
      {"missing", 404, R"({"found":false,"_id":"d1"})", false, "record not found", ""},
      {"no source member", 200, R"({"found":true,"_id":"d1"})", false, "Key path not found", ""},
      {"no body", 200, "", false, "nil body", ""},
      {"source of the wrong shape", 200, R"({"_source":{"title":5}})", true,
       "json: cannot unmarshal number into Go struct field OpsDoc.title of type string", ""},
  };
  for (const Case& c : cases) {
    client->getAnswer = {Reply<elastic::GetResponse>(c.status, c.body), nullptr};
    // A new record for each row, so a title decoded in one row cannot carry over into the next.
    // The id has to be set, as Get refuses a record without one.
    OpsDoc d;
    d.ID = "d1";
    lang::Result<bool> got = backend->Get(nullptr, &d);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
      EXPECT_EQ(*got, c.found) << c.name;
      EXPECT_EQ(d.Title, c.title) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Error(), c.error) << c.name;
    }
  }
  // The facade tells a missing record by identity.
  client->getAnswer = {Reply<elastic::GetResponse>(404, R"({"found":false})"), nullptr};
  doc.ID = "d1";
  lang::Result<bool> missing = backend->Get(nullptr, &doc);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == orm::ErrRecordNotFound());

  // When the client gives an error and no response, the error comes back with its text unchanged.
  client->getAnswer = {nullptr, errors::New("connection refused")};
  lang::Result<bool> failed = backend->Get(nullptr, &doc);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Error(), "connection refused");
}

TEST_F(OperationsTest, GetWithoutIdAsksNothing) {
  lang::Result<bool> got = backend->Get(nullptr, &doc);
  ASSERT_FALSE(got);
  // A position of 0 means the message starts with this text; what follows it is left open, and the
  // message is printed on failure.
  EXPECT_EQ(got.error().Error().rfind("id was not found in object: ", 0), 0u) << got.error().Error();
  EXPECT_TRUE(client->calls.empty());
}

// Goes through three forms of the legacy query, namely empty, built from conditions and raw text,
// and then a client error.
TEST_F(OperationsTest, LegacySearchRequestsAndHits) {
  client->searchAnswer = {Reply<elastic::SearchResponse>(200, kHits), nullptr};
  orm::Query none;
  lang::Result<orm::Result> all = backend->Search(&doc, none);
  ASSERT_TRUE(all) << all.error().Error();
  // A query left at its defaults sends its size as 0, not as some larger default, and has no
  // "query" member at all.
  EXPECT_EQ(client->lastSearchBody, R"({"from":0,"size":0})") << "no conditions, no query";
  EXPECT_EQ(all->Total, 2);
  ASSERT_EQ(all->Result.size(), 2u);
  EXPECT_EQ(all->Result[0].Find("id")->AsString(), "own") << "a source's own id stays";
  // The second source has no id, so the hit's _id is filled in.
  EXPECT_EQ(all->Result[1].Find("id")->AsString(), "h2");
  // The raw result is the reply body, character for character.
  EXPECT_EQ(all->Raw, kHits);

  orm::Query q;
  q.Conds = orm::And(orm::Eq("title", lang::Value("a")));
  // An operator of "gt" becomes a range clause, and "must_not" selects the list it goes into.
  q.Conds.push_back(std::make_shared<orm::Cond>(orm::Cond{"size", "", "gt", "must_not", lang::Value(int64_t{1})}));
  // "sometimes" is not a known clause type, and the condition is expected to vanish from the
  // request without an error.
  q.Conds.push_back(std::make_shared<orm::Cond>(orm::Cond{"x", "", "match", "sometimes", lang::Value("dropped")}));
  // The filter is also a "must_not", so it is expected at the end of the same list as the size
  // condition above.
  q.Filter = std::make_shared<orm::Cond>(orm::Cond{"tenant", "", "match", "must_not", lang::Value("t")});
  q.Collapse("title").AddSort("created", "desc");
  q.Size = 5;
  // Adds the star to the index name, giving p_opsdoc* in the recorded call.
  q.WildcardIndex = true;
  ASSERT_TRUE(backend->Search(&doc, q));
  EXPECT_EQ(client->calls.back(), "Search p_opsdoc*");
  // Canon sorts the members of the expected text, so it can be written in reading order and still
  // match the request exactly.
  EXPECT_EQ(client->lastSearchBody,
            testjson::Canon(R"({"query":{"bool":{"must":[{"match":{"title":"a"}}],)"
                            R"("must_not":[{"range":{"size":{"gt":1}}},{"match":{"tenant":"t"}}]}},)"
                            R"("from":0,"size":5,"collapse":{"field":"title"},)"
                            R"("sort":[{"created":{"order":"desc"}}]})"));

  orm::Query raw;
  // A raw query goes out through QueryDSL with its text untouched. The explicit index name is used
  // as it stands, "other" and not "p_other", and the query arguments travel beside the body.
  raw.RawQuery = R"({"query":{"match_all":{}}})";
  raw.IndexName = "other";
  raw.AddQueryArgs("routing", "r1");
  ASSERT_TRUE(backend->Search(&doc, raw));
  EXPECT_EQ(client->calls.back(), "QueryDSL other routing=r1;");
  EXPECT_EQ(client->lastSearchBody, raw.RawQuery);

  client->searchAnswer = {nullptr, errors::New("boom")};
  lang::Result<orm::Result> failed = backend->Search(&doc, none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Error(), "boom");
}

TEST_F(OperationsTest, MapperSearchOverwritesIdsAndAlwaysSendsAQuery) {
  client->searchAnswer = {Reply<elastic::SearchResponse>(200, kHits), nullptr};
  // One element is present beforehand, so the two hits make three and land at positions 1 and 2.
  std::vector<OpsDoc> list(1);  // elements already there stay first
  orm::ItemMapper mapper = [](const lang::Value& source, const orm::RecordRef& item) -> lang::error {
    OpsDoc* d = item.As<OpsDoc>();
    // Reads the id from the source it is handed, so finding "h1" in the list below shows that the
    // source was changed before the mapper ran.
    d->ID = source.Find("id")->AsString();
    d->Title = source.Find("title")->AsString();
    return nullptr;
  };
  lang::Result<orm::SimpleResult> got = backend->SearchWithResultItemMapper(&list, mapper, orm::Query{});
  ASSERT_TRUE(got) << got.error().Error();
  // Unlike the legacy search, an empty query still sends a bool clause; Elasticsearch matches
  // every document with an empty one.
  EXPECT_EQ(client->lastSearchBody, R"({"from":0,"query":{"bool":{}},"size":0})");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].ID, "h1") << "the hit's id replaces the source's";
  EXPECT_EQ(list[2].ID, "h2");
  EXPECT_EQ(list[2].Title, "b");
  EXPECT_EQ(got->Total, 2);
  // The raw text shows the replaced id as well, so here it is not the reply body as received.
  EXPECT_NE(got->Raw.find(R"("_source":{"id":"h1","title":"a"})"), std::string::npos) << got->Raw;

  // An error from the mapper ends the search, and its text follows a fixed prefix.
  orm::ItemMapper failing = [](const lang::Value&, const orm::RecordRef&) -> lang::error {
    return errors::New("bad hit");
  };
  lang::Result<orm::SimpleResult> failed = backend->SearchWithResultItemMapper(&list, failing, orm::Query{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Error(), "failed to map document to struct: bad hit");

  // A default ResultList refers to no vector, and the search is refused with an error.
  lang::Result<orm::SimpleResult> notAList = backend->SearchWithResultItemMapper(orm::ResultList(), mapper, {});
  ASSERT_FALSE(notAList);
  EXPECT_EQ(notAList.error().Error(), "resultArray must be a pointer to a slice");
}

TEST_F(OperationsTest, SearchV2) {
  // The model in the context is what gives the index name p_opsdoc below.
  orm::ContextRef ctx = orm::WithModel(orm::NewContext(), doc);
  // With nothing to run the call succeeds with an empty result: status 0, a null payload and no
  // error.
  lang::Result<orm::SearchResult> nothing = backend->SearchV2(ctx, nullptr);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->Status, 0);
  EXPECT_TRUE(nothing->Payload.IsNull());
  EXPECT_FALSE(nothing->Error);
  EXPECT_TRUE(client->calls.empty()) << "neither a builder nor a templated query: nothing sent";

  client->searchAnswer = {Reply<elastic::SearchResponse>(200, kHits), nullptr};
  orm::QueryBuilder qb = orm::NewQuery();
  // The filter clause goes under bool.filter, and the size set here appears in the body, while no
  // "from" is sent because none was given.
  qb.Filter(orm::TermQuery("status", lang::Value("active"))).Size(3);
  lang::Result<orm::SearchResult> got = backend->SearchV2(ctx, &qb);
  ASSERT_TRUE(got) << got.error().Error();
  // The blank at the end belongs to the recording format: the index is followed by the arguments,
  // and there are none.
  EXPECT_EQ(client->calls.back(), "QueryDSL p_opsdoc ");
  EXPECT_EQ(client->lastSearchBody, R"({"query":{"bool":{"filter":[{"term":{"status":{"value":"active"}}}]}},"size":3})");
  EXPECT_EQ(got->Status, 200);
  // The payload is the reply body as text, not a decoded value.
  EXPECT_EQ(got->Payload.AsString(), kHits);

  // The client gives both a response and an error; the error decides the outcome, even though a
  // body is there to read.
  client->searchAnswer = {Reply<elastic::SearchResponse>(500, R"({"error":{"type":"x","reason":"y"},"status":500})"), errors::New("status 500")};
  lang::Result<orm::SearchResult> failed = backend->SearchV2(ctx, &qb);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Error(), "status 500");
}

TEST_F(OperationsTest, CountAndByQuery) {
  // Without a query the body is empty, which is why the recorded line ends in a blank after the
  // index name.
  lang::Result<int64_t> all = backend->Count(&doc, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 7);
  EXPECT_EQ(client->calls.back(), "Count p_opsdoc ");

  orm::QueryBuilder qb = orm::NewQuery();
  qb.Filter(orm::TermQuery("a", lang::Value("b")));
  orm::ContextRef ctx = orm::WithModel(orm::NewContext(), doc);
  // The index comes from the model in the context and the body from the builder, with the same
  // filter form as in SearchV2.
  lang::Result<orm::DeleteByQueryResponse> deleted = backend->DeleteByQuery(ctx, &qb);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Deleted, 2);
  EXPECT_EQ(deleted->Total, 3);
  EXPECT_EQ(client->calls.back(), R"(DeleteByQuery p_opsdoc {"query":{"bool":{"filter":[{"term":{"a":{"value":"b"}}}]}}})");

  // A missing builder is an error here, whereas SearchV2 answers it with an empty success.
  lang::Result<orm::DeleteByQueryResponse> noBuilder = backend->DeleteByQuery(ctx, nullptr);
  ASSERT_FALSE(noBuilder);
  EXPECT_EQ(noBuilder.error().Error(), "query builder is required for delete by query");
}

}  // namespace
}  // namespace framework::modules::elastic::orm
