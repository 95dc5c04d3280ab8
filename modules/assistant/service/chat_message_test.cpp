/*
 * Checks the start of a chat turn and the reply that follows it: reading search result payloads,
 * storing sessions and messages, and the synchronous ask. Payload parsing needs no stores and runs
 * as plain tests, while the rest uses a fixture with an in-memory backend and a scripted model.
 * Some tests go through AskAssistantSync from end to end. Others build the request, reply and RAG
 * context themselves and call ProcessMessageAsync, so they can look at the streamed chunks and at
 * the values the flow left behind.
 */
#include "modules/assistant/service/chat_message.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "modules/assistant/service/flow.h"
#include "modules/assistant/service/reply_task.h"
#include "modules/assistant/service/service_test_support.h"

namespace modules::assistant::service {
namespace {

using testsupport::ChunkRecorder;
using testsupport::Compact;

// An empty wantQuery marks a row that must fail. In the "wrapped twice" row, unwrapping once gives
// another JSON string instead of an object, which selects the "too deeply encoded" error.
TEST(SearchResultPayload, Reading) {
  const struct {
    const char* name;
    std::string message;
    std::string wantQuery;  // empty: the reading fails
    std::string wantHits;   // compact JSON; "null" for none
    std::string wantError;
  } cases[] = {
      {"object with hits", R"({"query":"q1","result":{"hits":[{"id":1}],"total":1}})", "q1", R"([{"id":1}])", ""},
      {"object without hits", R"({"query":"q1","result":{"total":0}})", "q1", R"({"total":0})", ""},
      {"result a list", R"({"query":"q1","result":[1,2]})", "q1", "[1,2]", ""},
      {"no result", R"({"query":"q1"})", "q1", "null", ""},
      {"null result", R"({"query":"q1","result":null})", "q1", "null", ""},
      {"wrapped once", R"("{\"query\":\"q2\",\"result\":{\"hits\":[]}}")", "q2", "[]", ""},
      {"wrapped twice", R"("\"{\\\"query\\\":\\\"q3\\\"}\"")", "", "", "search result payload is too deeply encoded"},
      {"empty query", R"({"query":"","result":{}})", "", "", "query is empty"},
      {"no query", R"({"result":{}})", "", "", "query is empty"},
  };
  for (const auto& c : cases) {
    lang::Result<searchResultContext> got = parseSearchResultPayload(c.message);
    if (c.wantQuery.empty()) {
      ASSERT_FALSE(got) << c.name;
      // The message is compared only where a row gives one, so a row can also ask for just any
      // failure.
      if (!c.wantError.empty()) {
        EXPECT_EQ(got.error().Error(), c.wantError) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << testsupport::Text(got.error());
    EXPECT_EQ(got->UserMessage, c.wantQuery) << c.name;
    // Compared with the whole input, so the "wrapped once" row also proves that the outer quotes
    // and escapes are kept.
    EXPECT_EQ(got->ModelMessage, c.message) << c.name;
    EXPECT_EQ(Compact(got->FetchSource), c.wantHits) << c.name;
  }
  // Plain text is no payload.
  EXPECT_FALSE(parseSearchResultPayload("what is new?"));
  // Neither text parses as JSON, so both must come back as errors; nothing may be thrown.
  EXPECT_FALSE(parseSearchResultPayload(""));
}

class ChatMessages : public testsupport::ReplyStores {};

// Each row leaves out exactly one of session, assistant and content, so each part of the check is
// proved by itself.
TEST_F(ChatMessages, InvalidRequestsRaise) {
  auto ctx = orm::NewContext();
  core::MessageRequest text;
  text.Message = "hi";
  const struct {
    const char* session;
    const char* assistant;
    core::MessageRequest req;
  } cases[] = {{"", "a1", text}, {"s1", "", text}, {"s1", "a1", {}}};
  for (const auto& c : cases) {
    // Written as try and catch because the text of the panic is checked too. ADD_FAILURE is
    // reached only when nothing was thrown.
    try {
      (void)SaveRequestMessage(ctx, c.session, c.assistant, c.req);
      ADD_FAILURE() << "no failure for session [" << c.session << "] assistant [" << c.assistant << "]";
    } catch (const lang::Panic& p) {
      EXPECT_EQ(p.Text(), "invalid chat message");
    }
  }
}

TEST_F(ChatMessages, NewSessionWithItsFirstMessage) {
  core::MessageRequest req;
  // The two-byte character fills bytes 49 and 50, so a cut at 50 keeps it whole and drops "tail".
  req.Message = std::string(48, 'a') + "\xc3\xa9" + "tail";  // a two-byte character across byte 50
  NewChatMessage made = InternalCreateAndSaveNewChatMessage(lang::Background(), "a1", req, false);
  ASSERT_FALSE(made.Err) << testsupport::Text(made.Err);
  ASSERT_TRUE(made.Message);
  EXPECT_EQ(made.Session.Status, "active");
  EXPECT_FALSE(made.Session.Visible);
  EXPECT_EQ(made.Session.Title, std::string(48, 'a') + "\xc3\xa9");
  EXPECT_EQ(made.Message->SessionID, made.Session.ID);
  EXPECT_EQ(made.Message->MessageType, "user");
  EXPECT_EQ(made.Message->AssistantID, "a1");
  std::string ack;
  ASSERT_FALSE(lang::json::Write(ack, lang::Value(made.Ack)));
  // The keys are written in sorted order, "_id", "_source", "payload", "result", whatever order
  // the code added them in; the three checks rely on that.
  EXPECT_TRUE(ack.starts_with(R"({"_id":")" + made.Session.ID + R"(","_source":{)")) << ack;
  EXPECT_NE(ack.find(R"(},"payload":{)"), std::string::npos) << ack;
  EXPECT_TRUE(ack.ends_with(R"(},"result":"created"})")) << ack;
  EXPECT_NE(backend_->Stored("session", made.Session.ID), "");
  EXPECT_NE(backend_->Stored("chatmessage", made.Message->ID), "");

  // An empty request still makes a session, but with no message and no "payload" key in the
  // acknowledgement.
  NewChatMessage empty = InternalCreateAndSaveNewChatMessage(lang::Background(), "a1", {}, true);
  ASSERT_FALSE(empty.Err);
  EXPECT_FALSE(empty.Message);
  EXPECT_FALSE(empty.Ack.contains("payload"));
  EXPECT_TRUE(empty.Session.Visible);
}

// The "deep_think" row must answer like "simple": that flow needs the request's DeepThink switch
// as well as the type, and AskAssistantSync leaves the switch off. The closing "\n" chunk shows
// that the answer is joined without trimming.
TEST_F(ChatMessages, AskSyncAnswersThroughThePlainFlow) {
  llm_->Script(R"({"rules":[{"reply":{"content":["Hel","lo","\n"]}}]})");
  for (const char* type : {"simple", "deep_think"}) {
    Assistant(type);
    lang::Result<std::string> answer = AskAssistantSync(lang::Background(), "u1", "a1", "say hello", {});
    ASSERT_TRUE(answer) << type << ": " << testsupport::Text(answer.error());
    EXPECT_EQ(*answer, "Hello\n") << type;
  }
}

TEST_F(ChatMessages, AskSyncFailures) {
  Assistant("simple");
  const struct {
    const char* assistant;
    const char* message;
    const char* want;
  } cases[] = {
      {"nobody", "hi", "assistant nobody not found"},
      {"a1", "", "message is empty"},
  };
  for (const auto& c : cases) {
    lang::Result<std::string> got = AskAssistantSync(lang::Background(), "u1", c.assistant, c.message, {});
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Error(), c.want);
  }
  // Set after the table, whose rows fail before the model is called, so the single fault is left
  // for this last ask. Only the prefix is compared, as the rest is the model call's own error.
  llm_->Fault(R"({"path":"chat/completions","count":1,"status":500,"body":{"error":{"message":"down"}}})");
  lang::Result<std::string> failed = AskAssistantSync(lang::Background(), "u1", "a1", "hi", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Error().starts_with("process message failed: ")) << testsupport::Text(failed.error());
}

TEST_F(ChatMessages, PlainReplyStreamsAndIsStored) {
  llm_->Script(R"({"rules":[{"reply":{"content":["Hi ","there"]}}]})");
  auto a = Assistant("simple");
  // Turns history on, so the stored messages of the session are looked up. The request is put into
  // the backend by hand, because this test skips SaveRequestMessage.
  a->ChatSettings.HistoryMessage.Number = 5;
  core::ChatMessage req = UserMessage("p1", "hello");
  backend_->Put("chatmessage", req.ID, *lang::json::Encode(req));
  core::ChatMessage reply = CreateAssistantReplyMessage("p1", "a1", req.ID);
  common::RAGContext rag = Rag(a, "p1");
  ChunkRecorder sender;
  lang::error err = ProcessMessageAsync(lang::Background(), "u1", req, reply, rag, sender);
  ASSERT_FALSE(err) << testsupport::Text(err);
  // At least a start chunk, some response text and the closing chunk; the number of response
  // chunks is left open.
  ASSERT_GE(sender.chunks.size(), 3u);
  EXPECT_EQ(sender.chunks.front().type, "reply_start");
  EXPECT_EQ(sender.chunks.front().messageType, "system");
  EXPECT_EQ(sender.Joined("response"), "Hi there");
  EXPECT_EQ(sender.chunks.back().text, R"({"reason":"completed"})");
  // One stored message only: the history block stays empty.
  EXPECT_EQ(rag.InputValues["history"].AsString(), "");
  // The flow writes into the caller's `rag`, which lets the test read the prompt inputs after the
  // reply is done.
  EXPECT_EQ(rag.InputValues["query"].AsString(), "hello");
  core::ChatMessage stored;
  // Read back from the backend, not from `reply`, to prove that the finished text was saved and
  // still points to the request.
  ASSERT_FALSE(lang::json::Decode(backend_->Stored("chatmessage", reply.ID), stored));
  EXPECT_EQ(stored.Message, "Hi there");
  EXPECT_EQ(stored.ReplyMessageID, req.ID);
  ASSERT_TRUE(stored.Details);
  EXPECT_EQ(stored.Details->back().Order, 99);
}

// With no history number set, the block is the marker "</empty>", unlike the empty text when
// history is on but has nothing earlier to show. No "search" call at all means that neither
// history nor documents were queried.
TEST_F(ChatMessages, HistoryOffGivesTheEmptyMarker) {
  auto a = Assistant("simple");
  core::ChatMessage req = UserMessage("p2", "hello");
  core::ChatMessage reply = CreateAssistantReplyMessage("p2", "a1", req.ID);
  common::RAGContext rag = Rag(a, "p2");
  ChunkRecorder sender;
  ASSERT_FALSE(ProcessMessageAsync(lang::Background(), "u1", req, reply, rag, sender));
  EXPECT_EQ(rag.InputValues["history"].AsString(), "</empty>");
  const std::vector<std::string> calls = backend_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "search"), 0);
}

// Relies on no deep research flow being installed in this test program. The error has to reach
// both sides: the caller as the return value, and the client as a last chunk with reason "error".
TEST_F(ChatMessages, MissingDeepFlowEndsWithAnError) {
  auto a = Assistant("deep_research");
  core::ChatMessage req = UserMessage("p3", "research this");
  core::ChatMessage reply = CreateAssistantReplyMessage("p3", "a1", req.ID);
  common::RAGContext rag = Rag(a, "p3");
  ChunkRecorder sender;
  lang::error err = ProcessMessageAsync(lang::Background(), "u1", req, reply, rag, sender);
  ASSERT_TRUE(err);
  EXPECT_EQ(sender.chunks.back().text, R"({"error":"deep_research flow is not available","reason":"error"})");
}

}  // namespace
}  // namespace modules::assistant::service
