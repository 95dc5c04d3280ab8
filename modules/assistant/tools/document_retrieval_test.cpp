/*
 * Tests the three retrieval steps and the enterprise search tool against an in-memory document
 * store and a scripted model. Plain tests pin the text builders; the fixture then runs the steps
 * and reads their results back from the recording sender, the reply and the retrieval context. The
 * steps hand data on through that context: the summary block goes into the picking prompt, and the
 * picked identifiers decide what the deep read loads. A test that skips an earlier step therefore
 * fills those fields itself. The ORM registry and the shared cache outlive the fixture, so it
 * resets both before and after a test.
 */
#include "modules/assistant/tools/document_retrieval.h"

#include <gtest/gtest.h>

#include <set>

#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/security/session_user.h"
#include "framework/core/lang/panic.h"
#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "modules/assistant/tools/enterprise_search_tool.h"
#include "modules/common/lookups.h"
#include "quillmesh/llms/llmtesting/standin_suite.h"

namespace modules::assistant::tools {
namespace {

namespace orm = framework::core::orm;
namespace security = framework::core::security;

// One recorded chunk. The strings are owned copies, since the views handed to the sender need not
// outlive the call.
struct Chunk {
  std::string type;
  int64_t seq;
  std::string text;
};

class RetrievalChunks final : public core::MessageSender {
 public:
  // Records the chunk before answering with failWith, so a refused chunk is still listed. A
  // default failWith means success; once a test sets it, the sends that follow fail.
  lang::error SendChunkMessage(std::string_view, std::string_view type, std::string_view text, int64_t seq) override {
    chunks.push_back({std::string(type), seq, std::string(text)});
    return failWith;
  }
  // Goes through the same recorder, so chunks sent either way end up in one list in the order they
  // came.
  lang::error SendMessage(const core::MessageChunk& c) override {
    return SendChunkMessage(c.MessageType, c.ChunkType, c.Chunk, c.ChunkSequence);
  }
  // Joins by arrival and ignores seq, so a test that cares about the numbering must check seq
  // itself.
  std::string Joined(std::string_view type) const {
    std::string out;
    for (const Chunk& c : chunks) {
      if (c.type == type) out += c.text;
    }
    return out;
  }
  std::vector<Chunk> chunks;
  lang::error failWith;
};

std::string JSONOf(const lang::Value& v) {
  std::string out;
  EXPECT_FALSE(lang::json::Write(out, v));
  return out;
}

// The 600-byte summary is longer than the 500 bytes a pick list keeps, which makes the cut
// visible. Updated stays unset and no owner is given; Store adds the owner.
core::Document Doc(const std::string& id, const std::string& title) {
  core::Document d;
  d.ID = id;
  d.Title = title;
  d.URL = "https://docs.test/" + id;
  d.Source.ID = "ds1";
  d.Source.Type = "connector";
  d.Summary = std::string(600, 's');
  d.Content = "content of " + id;
  return d;
}

// In the last row the text is 511 + 3 + 1 = 515 bytes. A cut at 512 would split the three-byte
// character after its first byte, so the first piece ends at 511 and the second holds 3 + 1 = 4
// bytes.
TEST(RetrievalTexts, PiecesRejoinToThePayload) {
  struct {
    const char* name;
    std::string text;
    std::vector<size_t> sizes;
  } rows[] = {
      {"1300 bytes", std::string(1300, 'x'), {512, 512, 276}},
      {"exactly one piece", std::string(512, 'x'), {512}},
      {"empty", "", {}},
      // A three-byte character across the first boundary moves to the next piece.
      {"character on the boundary", std::string(511, 'x') + "\xE2\x82\xAC" + "y", {511, 4}},
  };
  for (const auto& r : rows) {
    std::vector<std::string_view> pieces = internal::Pieces(r.text, kFetchSourcePieceSize);
    std::vector<size_t> sizes;
    std::string joined;
    for (std::string_view p : pieces) {
      sizes.push_back(p.size());
      joined += p;
    }
    // The sizes pin where the cuts fall, and the joined text shows that no byte is lost or
    // doubled. Empty text gives no piece at all, not one empty piece.
    EXPECT_EQ(sizes, r.sizes) << r.name;
    EXPECT_EQ(joined, r.text) << r.name;
  }
}

TEST(RetrievalTexts, PayloadsPickListAndReferences) {
  std::vector<core::Document> docs = {Doc("d1", "First <a>"), Doc("d2", "Second")};
  // The second document mirrors the first: no source but an update time, so one list covers the
  // filled and the empty form of both fields. 1700000000 seconds is 2023-11-14 22:13:20 UTC.
  docs[1].Source = {};
  docs[1].Updated = lang::Time(std::chrono::seconds(1700000000));

  std::string display = internal::DisplayPayload(docs);
  EXPECT_EQ(display,
            "<Payload total=2>\n"
            R"([{"icon":"","id":"d1","source":{"id":"ds1","type":"connector"},"title":"First \u003ca\u003e",)"
            R"("url":"https://docs.test/d1"},{"icon":"","id":"d2","source":{},"title":"Second",)"
            R"("url":"https://docs.test/d2"}])"
            "</Payload>");
  EXPECT_EQ(internal::DisplayPayload({}), "<Payload total=0>\n[]</Payload>");

  lang::Value picks = internal::PickList(docs);
  ASSERT_EQ(picks.Size(), 2u);
  // 600 bytes go in and 500 come out. In the next check a missing update time stays in the entry
  // as null instead of being left out.
  EXPECT_EQ(picks.AsList()[0].Find("summary")->AsString().size(), 500u);
  EXPECT_TRUE(picks.AsList()[0].Find("updated")->IsNull());
  EXPECT_NE(JSONOf(picks.AsList()[1]).find(R"("updated":"2023-11-14T)"), std::string::npos);
  EXPECT_EQ(internal::SummaryBlock({}), "<Payload total=0>\n[]</Payload>");

  std::string refs = internal::ReplyReferences(docs);
  EXPECT_TRUE(refs.starts_with("<REFERENCES>\n<Doc>ID #1 - d1\nTitle: First <a>\nSource: {connector  ds1 }\n"
                               "Updated: <nil>\nCategory: \nContent: content of d1\n</Doc>\n<Doc>ID #2 - d2\n"))
      << refs;
  EXPECT_NE(refs.find("Updated: 2023-11-1"), std::string::npos) << refs;
  EXPECT_TRUE(refs.ends_with("Content: content of d2\n</Doc>\n</REFERENCES>")) << refs;
}

// The memory store with the engine's "_id in [...]" lookup, which returns
// each stored document once in the list's order, however many are asked.
class IDListORM final : public orm::testing::MemoryORM {
 public:
  // Takes over only when the query is a single condition on "_id"; other queries go to the base
  // store. The deep read test relies on this lookup to load documents by their identifiers.
  lang::Result<orm::SimpleResult> SearchWithResultItemMapper(const orm::ResultList& list, const orm::ItemMapper& mapper,
                                                             const orm::Query& q) override {
    if (q.Conds.size() != 1 || q.Conds[0]->Field != "_id") return MemoryORM::SearchWithResultItemMapper(list, mapper, q);
    orm::SimpleResult r;
    std::set<std::string> seen;
    for (const lang::Value& id : q.Conds[0]->Value.AsList()) {
      std::string json = Stored("document", id.AsString());
      // The empty check comes first, so an unknown identifier is skipped without being marked as
      // seen. Asking for p10, p11, p10 with both stored gives two rows and a Total of 2.
      if (json.empty() || !seen.insert(id.AsString()).second) continue;
      // The slot is added to the list before the mapper fills it, and a mapper error ends the
      // lookup at once.
      if (lang::error err = mapper(*lang::json::Parse(json), list.EmplaceBack())) return lang::Fail(err);
      ++r.Total;
    }
    return r;
  }
  lang::Result<orm::SearchResult> SearchV2(const orm::ContextRef& ctx, orm::QueryBuilder* qb) override {
    // Taken before the base search runs, so the body is kept even if that search fails. The next
    // search overwrites it.
    if (qb) lastBody = std::string(qb->RequestBodyBytesVal());
    return MemoryORM::SearchV2(ctx, qb);
  }
  std::string lastBody;  // the raw body the last search carried
};

// A user with documents in the memory store; the picking model is the stand-in.
class Retrieval : public quillmesh::llms::llmtesting::StandinSuite {
 protected:
  // The registry reset has to come before Register, or it would drop the new backend. Clearing the
  // cache keeps entries of an earlier test from answering this one's lookups.
  void SetUp() override {
    StandinSuite::SetUp();
    backend_ = std::make_shared<IDListORM>();
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    modules::common::SharedCache().Clear();
    llmchain::testsupport::PutProvider("pick-p", "openai", llm_->url(), "pm", false);

    core::DataSource ds;
    ds.ID = "ds1";
    ds.Name = "mine";
    ds.Enabled = true;
    // The datasource, the stored documents and the session user share the owner "A"; with
    // differing owners the visibility clauses could hide the expected hits.
    ds.SetOwnerID("A");
    backend_->Put("datasource", "ds1", *lang::json::Encode(ds));

    auto assistant = std::make_shared<core::Assistant>();
    assistant->DeepThinkCfg.emplace();
    assistant->DeepThinkCfg->PickingDocModel.ProviderID = "pick-p";
    assistant->DeepThinkCfg->PickingDocModel.Name = "pm";
    assistant_ = assistant;
    // The context shares this assistant instead of copying it, so a test can change assistant_
    // later and the next step sees the change.
    rag_.AssistantCfg = assistant_;
    request_.Message = "report";

    auto user = std::make_shared<security::UserSessionInfo>();
    user->Provider = "native";
    user->Login = "A";
    user->UserID = "A";
    ctx_ = security::AddUserToContext(lang::Background(), user);
  }
  void TearDown() override {
    modules::common::SharedCache().Clear();
    orm::internal::ResetRegistriesForTest();
  }
  void Store(const core::Document& d) {
    core::Document owned = d;
    owned.SetOwnerID("A");
    backend_->Put("document", d.ID, *lang::json::Encode(owned));
  }
  lang::Result<std::vector<core::Document>> Pick(const std::vector<core::Document>& docs) {
    return PickingDocuments(ctx_, request_, reply_, rag_, docs, sender_);
  }

  std::shared_ptr<IDListORM> backend_;
  std::shared_ptr<core::Assistant> assistant_;
  common::RAGContext rag_;
  core::ChatMessage request_;
  core::ChatMessage reply_;
  RetrievalChunks sender_;
  lang::Context ctx_;
};

TEST_F(Retrieval, BriefSearchSendsThePayloadAndKeepsTheSummaryBlock) {
  // Six entries of over 100 bytes each do not fit into one 512-byte piece, so the payload needs at
  // least two chunks.
  for (int i = 0; i < 6; i++) Store(Doc("d" + std::to_string(i), "report number " + std::to_string(i)));
  auto docs = InitialDocumentBriefSearch(ctx_, "A", request_, reply_, rag_, 0, 10, sender_);
  ASSERT_TRUE(docs.has_value()) << docs.error().Error();
  ASSERT_EQ(docs->size(), 6u);
  EXPECT_EQ(sender_.Joined("fetch_source"), internal::DisplayPayload(*docs));
  ASSERT_GE(sender_.chunks.size(), 2u);
  // Sequence numbers start at 0 and rise by one without gaps across the pieces.
  for (size_t i = 0; i < sender_.chunks.size(); i++) EXPECT_EQ(sender_.chunks[i].seq, static_cast<int64_t>(i));
  EXPECT_EQ(rag_.SourceDocsSummaryBlock, internal::SummaryBlock(*docs));
  ASSERT_TRUE(reply_.Details);
  // The order places the step within the reply's details: 20 for the search, 30 for picking and 40
  // for the deep read.
  EXPECT_EQ((*reply_.Details)[0].Order, 20);
  EXPECT_EQ((*reply_.Details)[0].Type, "fetch_source");
  EXPECT_EQ((*reply_.Details)[0].Payload.Size(), 6u);
}

TEST_F(Retrieval, TheAssistantsFilterJoinsTheSearchInFilterContext) {
  auto none = InitialDocumentBriefSearch(ctx_, "A", request_, reply_, rag_, 0, 10, sender_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(backend_->lastBody, "");

  assistant_->Datasource.Enabled = true;
  assistant_->Datasource.Filter = *lang::json::Parse(R"({"term":{"category":"hr"}})");
  auto filtered = InitialDocumentBriefSearch(ctx_, "A", request_, reply_, rag_, 0, 10, sender_);
  ASSERT_TRUE(filtered.has_value());
  // Merged under the search's own query (visibility clauses included), never in its place.
  EXPECT_EQ(backend_->lastBody, R"({"query":{"bool":{"filter":[{"term":{"category":"hr"}}]}}})");

  // The filter itself is still set here; switching the datasource off is enough to keep it out of
  // the body.
  assistant_->Datasource.Enabled = false;
  (void)InitialDocumentBriefSearch(ctx_, "A", request_, reply_, rag_, 0, 10, sender_);
  EXPECT_EQ(backend_->lastBody, "");
}

TEST_F(Retrieval, BriefSearchWithoutHitsAndWithARefusingSender) {
  // No hits still counts as success: a single chunk carries the empty list, and the detail's
  // payload is an empty list, not null.
  auto none = InitialDocumentBriefSearch(ctx_, "A", request_, reply_, rag_, 0, 10, sender_);
  ASSERT_TRUE(none.has_value()) << none.error().Error();
  ASSERT_EQ(sender_.chunks.size(), 1u);
  EXPECT_EQ(sender_.chunks[0].text, "<Payload total=0>\n[]</Payload>");
  EXPECT_EQ(rag_.SourceDocsSummaryBlock, "<Payload total=0>\n[]</Payload>");
  EXPECT_EQ(JSONOf((*reply_.Details)[0].Payload), "[]");

  sender_.failWith = lang::NewError("client disconnected");
  auto refused = InitialDocumentBriefSearch(ctx_, "A", request_, reply_, rag_, 0, 10, sender_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Error(), "client disconnected");
}

TEST_F(Retrieval, PickingKeepsKnownPicksInTheModelsOrder) {
  // The answer arrives in two parts and names d2, zz, d2, d1. The unknown zz is dropped and the
  // repeat stays, which leaves d2, d2, d1.
  llm_->Script(R"({"rules":[{"reply":{"content":["<JSON>[{\"id\":\"d2\",\"title\":\"two\"},",
      "{\"id\":\"zz\"},{\"id\":\"d2\"},{\"id\":\"d1\"}]</JSON>"]}}]})");
  rag_.SourceDocsSummaryBlock = internal::SummaryBlock({Doc("d1", "one"), Doc("d2", "two")});
  auto picked = Pick({Doc("d1", "one"), Doc("d2", "two")});
  ASSERT_TRUE(picked.has_value()) << picked.error().Error();
  ASSERT_EQ(picked->size(), 3u);
  EXPECT_EQ((*picked)[0].ID, "d2");
  EXPECT_EQ((*picked)[2].ID, "d1");
  EXPECT_EQ(rag_.PickedDocIDS, (std::vector<std::string>{"d2", "d2", "d1"}));
  // An empty chunk numbered 0 opens the step, and the model's text follows from 1, so two answer
  // parts make at least three chunks.
  ASSERT_GE(sender_.chunks.size(), 3u);
  EXPECT_EQ(sender_.chunks[0].type, "pick_source");
  EXPECT_EQ(sender_.chunks[0].seq, 0);
  EXPECT_EQ(sender_.chunks[0].text, "");
  EXPECT_EQ(sender_.chunks[1].seq, 1);
  ASSERT_TRUE(reply_.Details);
  EXPECT_EQ((*reply_.Details)[0].Order, 30);
  EXPECT_EQ((*reply_.Details)[0].Payload.Size(), 3u);
  // The prompt carried the summary block and "null" for a missing intent.
  std::string sent = JSONOf(LastBody());
  // The searched texts are spelt as they look inside JSON: the line break as a backslash and n,
  // and the angle brackets as unicode escapes.
  EXPECT_NE(sent.find("The primary intent behind this query is:\\nnull"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\\u003cPayload total=2\\u003e"), std::string::npos) << sent;
}

TEST_F(Retrieval, PickingFailuresLeaveThePicksAlone) {
  EXPECT_TRUE(Pick({})->empty());
  EXPECT_TRUE(sender_.chunks.empty());

  rag_.PickedDocIDS = {"earlier"};
  // The identifier d1 is a known document, so it is the words ahead of the JSON tag that make the
  // answer unparsable. Neither the earlier picks nor the reply's details may change then.
  llm_->Script(R"({"rules":[{"reply":{"content":"Sure: <JSON>[{\"id\":\"d1\"}]</JSON>"}}]})");
  auto bad = Pick({Doc("d1", "one")});
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(rag_.PickedDocIDS, (std::vector<std::string>{"earlier"}));
  EXPECT_FALSE(reply_.Details);

  // A template naming the summary renders: the block goes under both names.
  llm_->Script(R"({"rules":[]})");
  assistant_->DeepThinkCfg->PickingDocModel.Prompt.emplace();
  assistant_->DeepThinkCfg->PickingDocModel.Prompt->PromptTemplate = "Pick from {{.summary}} for {{.query}}";
  // A short marker replaces the real block, so the rendered prompt can be matched as one plain
  // phrase. The outcome of the call is ignored; just the request that reached the model counts.
  rag_.SourceDocsSummaryBlock = "BLOCK";
  (void)Pick({Doc("d1", "one")});
  EXPECT_NE(JSONOf(LastBody()).find("Pick from BLOCK for report"), std::string::npos) << JSONOf(LastBody());
}

TEST_F(Retrieval, DeepReadLoadsAtMostTenPickedDocumentsOnce) {
  std::map<std::string, lang::Value> values;
  EXPECT_FALSE(FetchDocumentInDepth(ctx_, request_, reply_, rag_, values, sender_));
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(reply_.Details);

  for (int i = 0; i < 12; i++) {
    Store(Doc("p" + std::to_string(10 + i), "T" + std::to_string(10 + i)));
    rag_.PickedDocIDS.push_back("p" + std::to_string(10 + i));
  }
  // That makes 13 identifiers, p10 to p21 and p10 again, against a limit of 10. Ten progress
  // chunks and references numbered up to 10 must come out.
  rag_.PickedDocIDS.push_back("p10");
  ASSERT_FALSE(FetchDocumentInDepth(ctx_, request_, reply_, rag_, values, sender_));
  ASSERT_EQ(sender_.chunks.size(), 10u);
  EXPECT_EQ(sender_.chunks[0].text, "Analyzing:  T10\n");
  // Unlike the brief search, this step does not count its chunks up: the tenth one still carries
  // 0.
  EXPECT_EQ(sender_.chunks[9].seq, 0);
  ASSERT_TRUE(reply_.Details);
  EXPECT_EQ((*reply_.Details)[0].Order, 40);
  EXPECT_EQ((*reply_.Details)[0].Description, sender_.Joined("deep_read"));
  const std::string& refs = values["references"].AsString();
  EXPECT_NE(refs.find("ID #10 - "), std::string::npos);
  EXPECT_EQ(refs.find("ID #11 - "), std::string::npos);
}

TEST_F(Retrieval, TheSearchToolRendersHitsForAModel) {
  Store(Doc("e1", "report one"));
  Store(Doc("e2", "report two"));
  EnterpriseSearchTool tool;
  auto text = tool.Call(ctx_, "report");
  ASSERT_TRUE(text.has_value()) << text.error().Error();
  EXPECT_EQ(*text,
            "[Result 1]\nTitle: report one\nID: e1\nURL: https://docs.test/e1\nContent: content of e1\n"
            "\n---\n"
            "[Result 2]\nTitle: report two\nID: e2\nURL: https://docs.test/e2\nContent: content of e2\n");
  // A datasource without documents yields an empty text, not an error, whereas a context without a
  // user raises.
  EnterpriseSearchTool elsewhere({"ds-none"});
  EXPECT_EQ(*elsewhere.Call(ctx_, "report"), "");
  EXPECT_THROW((void)tool.Call(lang::Background(), "report"), lang::Panic);
}

}  // namespace
}  // namespace modules::assistant::tools
