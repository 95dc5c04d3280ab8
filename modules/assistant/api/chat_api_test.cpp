/*
 * Runs the chat and session handlers directly, without a router or a network, against in-memory
 * stores and a scripted model. A test puts records into the store, calls a handler as a named user
 * and checks the recorded status, the body or stream lines, and what the store holds afterwards.
 * Ownership is played by a read hook, so "ann" owns session s1 and "bob" is the stranger. The last
 * test needs none of this and checks the rewriting of attachment links on plain text.
 */
#include "modules/assistant/api/chat_api.h"

#include <gtest/gtest.h>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/httpserver/recorder.h"
#include "modules/assistant/service/reply_task.h"
#include "modules/assistant/service/service_test_support.h"

namespace modules::assistant::api {
namespace {

namespace security = framework::core::security;
namespace orm = framework::core::orm;
namespace service = modules::assistant::service;
using service::testsupport::Compact;

// The handlers over the in-memory stores, with a read hook that refuses a
// record owned by someone other than the caller (as the security hooks do
// for a user who is not an administrator).
class ChatRoutes : public service::testsupport::ReplyStores {
 protected:
  // The base set-up comes first, as the hook and the session record build on the stores it
  // prepares. Tests can rely on s1 being there: active, visible and owned by ann.
  void SetUp() override {
    ReplyStores::SetUp();
    orm::RegisterDataOperationPostHook(
        10,
        [](const orm::ContextRef& ctx, std::string_view, const orm::RecordRef& record) {
          auto user = security::GetUserFromContext(&ctx->RequestContext());
          // A record without an owner is readable by anyone, which lets tests store sessions and
          // messages without an `_system` member. For an owned record the user must be present in
          // the request's context and have the same identifier: s1 passes for "ann" and is refused
          // for "bob".
          const std::string owner = orm::GetOwnerID(record);
          const bool allowed = owner.empty() || (user && *user && owner == (*user)->UserID);
          return orm::HookResult{ctx, record, allowed ? nullptr : lang::NewError("refused")};
        },
        {orm::kOpGet});
    backend_->Put("session", "s1", R"({"id":"s1","status":"active","visible":true,"_system":{"owner_id":"ann"}})");
  }

  // Builds a request that already carries a logged-in user in its context, in place of a real
  // login. An empty `user` still gives a user object, but one whose identifier is empty.
  static httpserver::Request As(const std::string& user, const std::string& method, const std::string& target,
                                std::string_view body = {}) {
    auto u = std::make_shared<security::UserSessionInfo>();
    u->UserID = user;
    u->Login = user;
    u->Provider = "test";
    httpserver::Request r = httpserver::NewRequest(method, target, body);
    return r.WithContext(security::AddUserToContext(r.Context(), u));
  }

  using Method = void (APIHandler::*)(httpserver::ResponseWriter&, httpserver::Request&, const router::Params&);
  // No router parses `target`, so path parameters must be given again in `ps`; "/chat/s1" alone
  // does not tell the handler its session. The query string is read from `target`, so
  // `assistant_id` and `message_id` belong there. Route permissions play no part, as the handler
  // is called directly.
  httpserver::ResponseRecorder Call(Method m, const std::string& user, const std::string& method,
                                    const std::string& target, router::Params ps = {}, std::string_view body = {}) {
    httpserver::Request r = As(user, method, target, body);
    httpserver::ResponseRecorder w;
    (handler_.*m)(w, r, ps);
    return w;
  }

  // The lines of a reply stream.
  static std::vector<lang::Value> Lines(const std::string& body) {
    std::vector<lang::Value> out;
    size_t start = 0;
    // Splits at line breaks and parses each piece. For "a\nb\n" the pieces are [0,1) and [2,3),
    // then `start` is 4 and the loop ends, so a closing line break adds no empty line. A last line
    // without a break runs to the end of the body. A piece that is not JSON fails the test and is
    // left out of the result.
    while (start < body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      auto line = lang::json::Parse(std::string_view(body).substr(start, end - start));
      EXPECT_TRUE(line) << body;
      if (line) out.push_back(*line);
      start = end + 1;
    }
    return out;
  }

  APIHandler handler_;
};

// Seven handlers are called by bob on ann's session, and each must answer 404, as for a session
// that does not exist.
TEST_F(ChatRoutes, OthersSessionsAnswerNotFound) {
  const router::Params s1{{"session_id", "s1"}};
  const struct {
    const char* name;
    Method method;
    const char* verb;
    const char* target;
  } cases[] = {
      {"read", &APIHandler::getSession, "GET", "/chat/s1"},
      {"history", &APIHandler::getChatHistoryBySession, "GET", "/chat/s1/_history"},
      {"cancel", &APIHandler::cancelReplyMessage, "POST", "/chat/s1/_cancel?message_id=m1"},
      {"chat", &APIHandler::sendChatMessageV2, "POST", "/chat/s1/_chat?assistant_id=a1"},
      {"open", &APIHandler::openChatSession, "POST", "/chat/s1/_open"},
      {"rename", &APIHandler::updateSession, "PUT", "/chat/s1"},
      {"delete", &APIHandler::deleteSession, "DELETE", "/chat/s1"},
  };
  // The assistant must exist, or the "chat" case could get its 404 from the assistant lookup and
  // prove nothing about the session.
  Assistant("simple");
  backend_->Put("chatmessage", "m1", R"({"id":"m1","session_id":"s1","type":"user","message":"hi","_system":{"owner_id":"ann"}})");
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  // Stands in for a running reply: the key joins session and message id, as the cancel route's
  // `message_id=m1` on s1 will look it up. If bob's call got through, `ctx` would be done.
  service::RegisterMessageTask("s1_m1", {"s1", cancel});
  for (const auto& c : cases) {
    // One body serves all the cases: `message` is for the chat entry and `title` for the rename.
    httpserver::ResponseRecorder w = Call(c.method, "bob", c.verb, c.target, s1, R"({"message":"x","title":"t"})");
    EXPECT_EQ(w.Code, 404) << c.name << ": " << w.Body;
  }
  EXPECT_FALSE(ctx.Done()) << "bob's cancel reached ann's reply";
  EXPECT_NE(backend_->Stored("session", "s1"), "");
  EXPECT_NE(backend_->Stored("chatmessage", "m1"), "");

  // The owner's cancel does reach the task, which shows that bob's attempt failed for lack of
  // access and not because of a wrong key.
  httpserver::ResponseRecorder mine = Call(&APIHandler::cancelReplyMessage, "ann", "POST", "/chat/s1/_cancel?message_id=m1", s1);
  EXPECT_EQ(mine.Code, 200);
  EXPECT_EQ(Compact(*lang::json::Parse(mine.Body)), R"({"acknowledged":true})");
  EXPECT_TRUE(ctx.Done());
  // The entry was registered by hand and no reply runs here that would end it, so the test takes
  // it out itself.
  service::internal::RemoveMessageTask("s1_m1");
  // Without a message identifier nothing runs under the key: still acknowledged.
  EXPECT_EQ(Compact(*lang::json::Parse(Call(&APIHandler::cancelReplyMessage, "ann", "POST", "/chat/s1/_cancel", s1).Body)),
            R"({"acknowledged":true})");
}

// A session may be created without a message. The handler then returns the acknowledgement as one
// JSON object and never starts the stream, so there is neither a payload nor a line break in the
// body.
TEST_F(ChatRoutes, CreateWithoutMessageAnswersPlainJSON) {
  Assistant("simple");
  httpserver::ResponseRecorder w =
      Call(&APIHandler::createChatSession, "ann", "POST", "/chat/_create?assistant_id=a1", {}, "");
  ASSERT_EQ(w.Code, 200) << w.Body;
  auto ack = lang::json::Parse(w.Body);
  ASSERT_TRUE(ack) << w.Body;
  EXPECT_EQ(ack->Find("result")->AsString(), "created");
  EXPECT_EQ(ack->Find("payload"), nullptr);
  EXPECT_TRUE(ack->Find("_source")->Find("visible")->AsBool());
  EXPECT_EQ(w.Body.find('\n'), std::string::npos) << "no stream";

  httpserver::ResponseRecorder unknown =
      Call(&APIHandler::createChatSession, "ann", "POST", "/chat/_create?assistant_id=nobody", {}, R"({"message":"hi"})");
  EXPECT_EQ(unknown.Code, 200);
  // For an assistant that does not exist, this entry answers 200 with `open` set, unlike the chat
  // and ask entries, which answer 404.
  EXPECT_EQ(unknown.Body, R"({"_id":"nobody","open":true})");
}

// Follows one whole stream: the acknowledgement, reply_start, the content and reply_end, hence at
// least four lines.
TEST_F(ChatRoutes, CreateStreamsTheReply) {
  llm_->Script(R"({"rules":[{"reply":{"content":["Hel","lo"]}}]})");
  Assistant("simple");
  httpserver::ResponseRecorder w = Call(&APIHandler::createChatSession, "ann", "POST",
                                        "/chat/_create?assistant_id=a1", {}, R"({"message":"hi"})");
  ASSERT_EQ(w.Code, 200) << w.Body;
  std::vector<lang::Value> lines = Lines(w.Body);
  ASSERT_GE(lines.size(), 4u) << w.Body;
  EXPECT_TRUE(w.Body.starts_with(R"({"_id":")")) << w.Body;
  // The member order in the first line is checked on the raw text, since parsing would lose it:
  // _id, _source, payload, result.
  EXPECT_LT(w.Body.find(R"("_source":)"), w.Body.find(R"("payload":)"));
  EXPECT_LT(w.Body.find(R"("payload":)"), w.Body.find(R"("result":"created"})"));
  EXPECT_EQ(lines[1].Find("chunk_type")->AsString(), "reply_start");
  EXPECT_EQ(lines[1].Find("message_type")->AsString(), "system");
  EXPECT_EQ(lines.back().Find("chunk_type")->AsString(), "reply_end");
  // The chunk is a string that itself holds JSON text, so it is compared as text and not looked
  // into as an object.
  EXPECT_EQ(lines.back().Find("message_chunk")->AsString(), R"({"reason":"completed"})");
  const std::string session = lines[0].Find("_id")->AsString();
  const std::string user = lines[0].Find("payload")->Find("id")->AsString();
  // The reply runs on the calling thread, so its registry entry must already be gone when the
  // handler returns; no waiting is needed. The key is rebuilt from the session id and the user
  // message's id in the first line.
  EXPECT_FALSE(service::internal::HasMessageTask(service::GetReplyMessageTaskID(session, user)));
}

// Unlike session creation, this entry needs a message. The failure leaves the handler as a
// lang::Panic instead of a written answer, so the test catches it rather than reading a status
// code.
TEST_F(ChatRoutes, ChatWithAnEmptyBodyRaises) {
  Assistant("simple");
  try {
    (void)Call(&APIHandler::sendChatMessageV2, "ann", "POST", "/chat/s1/_chat?assistant_id=a1",
               {{"session_id", "s1"}}, "");
    ADD_FAILURE() << "no failure";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "invalid chat message");
  }
}

// The identifier is taken before the stream begins, so the failure can still become a plain 400;
// the empty body shows that nothing had been written. The ask entry looks up its assistant before
// the identifier, so without the stored assistant it would write a 404 and not raise at all.
TEST_F(ChatRoutes, AUserWithoutIdentifierIsRefusedBeforeTheStream) {
  Assistant("simple");
  const struct {
    const char* name;
    Method method;
    const char* target;
    router::Params ps;
  } cases[] = {
      {"create", &APIHandler::createChatSession, "/chat/_create?assistant_id=a1", {}},
      {"chat", &APIHandler::sendChatMessageV2, "/chat/s0/_chat?assistant_id=a1", {{"session_id", "s0"}}},
      {"ask", &APIHandler::askAssistant, "/assistant/a1/_ask", {{"id", "a1"}}},
  };
  backend_->Put("session", "s0", R"({"id":"s0","status":"active","visible":true})");
  for (const auto& c : cases) {
    httpserver::Request r = As("", "POST", c.target, R"({"message":"hi"})");
    httpserver::ResponseRecorder w;
    try {
      (handler_.*c.method)(w, r, c.ps);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const lang::Panic& p) {
      EXPECT_TRUE(p.Text().starts_with("invalid user")) << c.name << ": " << p.Text();
      EXPECT_EQ(framework::core::errors::HTTPCode(p.Error()), 400) << c.name;
    }
    EXPECT_EQ(w.Body, "") << c.name;
  }
}

// The first line here is a list with one entry, while create and ask send a plain object, so a
// client has to tell the two apart by route.
TEST_F(ChatRoutes, ChatFirstLineIsAnArray) {
  llm_->Script(R"({"rules":[{"reply":{"content":"ok"}}]})");
  Assistant("simple");
  httpserver::ResponseRecorder w = Call(&APIHandler::sendChatMessageV2, "ann", "POST",
                                        "/chat/s1/_chat?assistant_id=a1", {{"session_id", "s1"}}, R"({"message":"hi"})");
  ASSERT_EQ(w.Code, 200) << w.Body;
  std::vector<lang::Value> lines = Lines(w.Body);
  ASSERT_GE(lines.size(), 3u);
  ASSERT_TRUE(lines[0].IsList()) << w.Body;
  EXPECT_EQ(lines[0].AsList()[0].Find("result")->AsString(), "created");
  EXPECT_EQ(lines[0].AsList()[0].Find("_source")->Find("session_id")->AsString(), "s1");
  EXPECT_EQ(lines.back().Find("message_chunk")->AsString(), R"({"reason":"completed"})");

  httpserver::ResponseRecorder missing = Call(&APIHandler::sendChatMessageV2, "ann", "POST",
                                              "/chat/s1/_chat?assistant_id=nobody", {{"session_id", "s1"}},
                                              R"({"message":"hi"})");
  EXPECT_EQ(missing.Code, 404);
  // The session s1 is readable by ann, so this 404 comes from the assistant lookup and names the
  // assistant's id.
  EXPECT_EQ(missing.Body, R"({"_id":"nobody","result":"not_found"})");
}

TEST_F(ChatRoutes, AskStoresTheQueryAndRecordsTheHits) {
  llm_->Script(R"({"rules":[{"reply":{"content":"answer"}}]})");
  Assistant("simple");
  // The message is JSON text inside a JSON string, as a client sends it after searching by itself.
  // It is therefore written out a second time below, which escapes its quotes.
  const std::string message = R"({"query":"find it","result":{"hits":[{"title":"doc"}]}})";
  lang::Value body(lang::Map{{"message", lang::Value(message)}});
  std::string text;
  ASSERT_FALSE(lang::json::Write(text, body));
  httpserver::ResponseRecorder w =
      Call(&APIHandler::askAssistant, "ann", "POST", "/assistant/a1/_ask", {{"id", "a1"}}, text);
  ASSERT_EQ(w.Code, 200) << w.Body;
  std::vector<lang::Value> lines = Lines(w.Body);
  ASSERT_GE(lines.size(), 3u);
  // The stored user message holds just the query, "find it", not the payload it came in. The
  // session made by an ask is hidden, so `visible` is false.
  EXPECT_EQ(lines[0].Find("payload")->Find("message")->AsString(), "find it");
  EXPECT_FALSE(lines[0].Find("_source")->Find("visible")->AsBool());
  // The model saw the whole payload; the reply recorded the hits.
  EXPECT_NE(Compact(LastBody()).find("find it"), std::string::npos);
  // The reply's id is taken from its reply_start line and leads to the stored reply. The hits must
  // be the first entry of its details, with the `hits` list itself as the payload.
  const std::string reply = lines[1].Find("message_id")->AsString();
  auto stored = lang::json::Parse(backend_->Stored("chatmessage", reply));
  ASSERT_TRUE(stored);
  const lang::Value& first = stored->Find("details")->AsList()[0];
  EXPECT_EQ(Compact(first), R"({"description":"","order":20,"payload":[{"title":"doc"}],"type":"fetch_source"})");

  // An empty message is refused with 400 before a session is created or a stream begun.
  EXPECT_EQ(Call(&APIHandler::askAssistant, "ann", "POST", "/assistant/a1/_ask", {{"id", "a1"}}, "{}").Code, 400);
}

// A body that changes nothing is refused, and a new title also marks the session as renamed by
// hand.
TEST_F(ChatRoutes, RenameNeedsAChange) {
  const router::Params s1{{"session_id", "s1"}};
  httpserver::ResponseRecorder none = Call(&APIHandler::updateSession, "ann", "PUT", "/chat/s1", s1, "{}");
  EXPECT_EQ(none.Code, 400);
  EXPECT_NE(none.Body.find("no changes found"), std::string::npos) << none.Body;
  httpserver::ResponseRecorder renamed =
      Call(&APIHandler::updateSession, "ann", "PUT", "/chat/s1", s1, R"({"title":"Trip","visible":false})");
  EXPECT_EQ(renamed.Code, 200) << renamed.Body;
  auto stored = lang::json::Parse(backend_->Stored("session", "s1"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Find("title")->AsString(), "Trip");
  EXPECT_TRUE(stored->Find("manually_renamed_title")->AsBool());
  EXPECT_TRUE(stored->Find("visible")->AsBool()) << "other members of the body are ignored";
}

// The order matters when the engine fails: the first call stops at the messages with 500 and
// leaves the session, so the same delete can be sent again. FailNext affects one operation, and
// the second call goes through.
TEST_F(ChatRoutes, DeleteRemovesMessagesFirst) {
  const router::Params s1{{"session_id", "s1"}};
  backend_->Put("chatmessage", "m1", R"({"id":"m1","session_id":"s1","type":"user"})");
  backend_->FailNext("delete_by_query", lang::NewError("engine down"));
  EXPECT_EQ(Call(&APIHandler::deleteSession, "ann", "DELETE", "/chat/s1", s1).Code, 500);
  EXPECT_NE(backend_->Stored("session", "s1"), "");
  httpserver::ResponseRecorder w = Call(&APIHandler::deleteSession, "ann", "DELETE", "/chat/s1", s1);
  EXPECT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(backend_->Stored("session", "s1"), "");
}

// s2 starts hidden and with an empty status, so the list shows s1 alone of the two. Opening it
// stores both `visible` as true and `status` as "active". An unknown session is answered with
// `found` false.
TEST_F(ChatRoutes, OpenShowsAHiddenSession) {
  backend_->Put("session", "s2", R"({"id":"s2","status":"","visible":false,"_system":{"owner_id":"ann"}})");
  const router::Params s2{{"session_id", "s2"}};
  httpserver::ResponseRecorder listed = Call(&APIHandler::getChatSessions, "ann", "GET", "/chat/_history");
  EXPECT_EQ(listed.Body.find(R"("_id":"s2")"), std::string::npos) << listed.Body;
  EXPECT_NE(listed.Body.find(R"("_id":"s1")"), std::string::npos) << listed.Body;
  EXPECT_EQ(Call(&APIHandler::openChatSession, "ann", "POST", "/chat/s2/_open", s2).Code, 200);
  auto stored = lang::json::Parse(backend_->Stored("session", "s2"));
  EXPECT_TRUE(stored->Find("visible")->AsBool());
  EXPECT_EQ(stored->Find("status")->AsString(), "active");
  EXPECT_EQ(Call(&APIHandler::openChatSession, "ann", "POST", "/chat/nope/_open", {{"session_id", "nope"}}).Body,
            R"({"_id":"nope","found":false})");
}

// Each hit differs from the first in one condition. a1 is an assistant message with an attachment
// and a link beginning with "/", so it gets the prefix; a2 already has a full address, a3 comes
// from a user, and the fourth has no `attachment` member, so these three keep their links.
TEST(AttachmentLinks, EndpointPrefixesLocalLinks) {
  const std::string body =
      R"({"hits":{"hits":[)"
      R"({"_source":{"type":"assistant","payload":{"attachment":"a1","url":"/attachment/a1"}}},)"
      R"({"_source":{"type":"assistant","payload":{"attachment":"a2","url":"https://cdn/x"}}},)"
      R"({"_source":{"type":"user","payload":{"attachment":"a3","url":"/attachment/a3"}}},)"
      R"({"_source":{"type":"assistant","payload":{"url":"/attachment/a4"}}}]}})";
  const struct {
    const char* endpoint;
    std::string body;
    std::string want;
  } cases[] = {
      {"", body, body},
      {"https://ruvo.example", R"({"took":1})", R"({"took":1})"},
      {"https://ruvo.example", body,
       R"({"hits":{"hits":[)"
       R"({"_source":{"payload":{"attachment":"a1","url":"https://ruvo.example/attachment/a1"},"type":"assistant"}},)"
       R"({"_source":{"payload":{"attachment":"a2","url":"https://cdn/x"},"type":"assistant"}},)"
       R"({"_source":{"payload":{"attachment":"a3","url":"/attachment/a3"},"type":"user"}},)"
       R"({"_source":{"payload":{"url":"/attachment/a4"},"type":"assistant"}}]}})"},
  };
  for (const auto& c : cases) {
    // With an empty endpoint the body must come back exactly as given, `type` still before
    // `payload`. Once links are rewritten the body has been parsed and written anew, which is why
    // the expected text has `payload` first.
    lang::Result<std::string> got = refineAttachmentURLs(c.body, c.endpoint);
    ASSERT_TRUE(got) << c.endpoint;
    EXPECT_EQ(*got, c.want) << c.endpoint;
  }
  // With an endpoint set the body has to be parsed, so broken JSON comes back as an error.
  EXPECT_FALSE(refineAttachmentURLs("{not json", "https://ruvo.example"));
}

}  // namespace
}  // namespace modules::assistant::api
