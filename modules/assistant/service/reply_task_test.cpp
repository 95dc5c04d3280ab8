/*
 * Runs whole replies, from an injected deep research flow to the stored message and the last
 * chunk, and checks how each kind of ending is reported. The other tests cover the registry of
 * running replies, the time limit chosen for an assistant, and the history block built from stored
 * messages. Fixture tests work on the in-memory stores, while the registry is shared by the tests
 * in this process. Tests therefore have to leave it empty, because some of them count its entries.
 */
#include "modules/assistant/service/reply_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "modules/assistant/service/flow.h"
#include "modules/assistant/service/service_test_support.h"

namespace modules::assistant::service {
namespace {

using testsupport::ChunkRecorder;
using testsupport::ReplyStores;

// How a reply flow ends, and what its reply-end payload must say.
struct FinaliserCase {
  const char* name;
  // Gets the registry key as well as the context, so that a case can stop its own reply from
  // inside the flow.
  std::function<lang::error(const lang::Context&, const std::string& key)> flow;
  lang::Duration limit;  // the reply's time limit
  bool debug;
  // Compared as exact text, so the order of the JSON keys counts: "error" and "reason" stand in
  // alphabetical order.
  std::string wantPayload;
  // True when the Panic must still leave ProcessMessageAsync after the reply has been closed and
  // stored.
  bool wantRethrow;
};

class Finaliser : public ReplyStores {};

// Each case ends the flow in another way, yet all must give a start chunk, an end chunk, a stored
// reply and an empty registry slot. A Panic reading "context canceled" counts as completed, unlike
// a real stop, which gives user_cancelled.
TEST_F(Finaliser, ReasonsAndTypes) {
  const FinaliserCase cases[] = {
      {"cancel",
       [](const lang::Context& ctx, const std::string& key) {
         // Cancels the context registered under this key, which is the one the flow runs on, so
         // the wait below returns at once instead of after 600 seconds.
         StopMessageReplyTask(key);
         ctx.Wait();
         return ctx.Err();
       },
       lang::Duration::Seconds(600), false, R"({"reason":"user_cancelled"})", false},
      {"deadline",
       [](const lang::Context& ctx, const std::string&) {
         // Nothing cancels this context while the flow runs, so the wait lasts until the 20 ms
         // limit and Err reports the deadline.
         ctx.Wait();
         return ctx.Err();
       },
       lang::Duration::Milliseconds(20), false, R"({"reason":"timeout","type":"assistant_generation"})", false},
      {"attachment time-out",
       [](const lang::Context&, const std::string&) {
         // Wraps both errors, so the result also matches a plain deadline. The expected type shows
         // that the attachment error has to win over assistant_generation.
         return lang::Errorf("%w: %w", ErrAttachmentProcessingTimeout(), lang::DeadlineExceeded());
       },
       lang::Duration::Seconds(600), false, R"({"reason":"timeout","type":"attachment_processing"})", false},
      {"returned failure",
       [](const lang::Context&, const std::string&) { return lang::NewError("model refused"); },
       lang::Duration::Seconds(600), false, R"({"error":"model refused","reason":"error"})", false},
      {"thrown failure",
       [](const lang::Context&, const std::string&) -> lang::error { throw lang::Panic("boom"); },
       lang::Duration::Seconds(600), false, R"({"error":"boom","reason":"error"})", false},
      {"thrown failure in debug mode",
       [](const lang::Context&, const std::string&) -> lang::error { throw lang::Panic("boom"); },
       lang::Duration::Seconds(600), true, R"({"error":"boom","reason":"error"})", true},
      {"thrown cancellation text",
       [](const lang::Context&, const std::string&) -> lang::error { throw lang::Panic("context canceled"); },
       lang::Duration::Seconds(600), false, R"({"reason":"completed"})", false},
  };
  for (const FinaliserCase& c : cases) {
    SetDeepResearchFlow([&c](const lang::Context& ctx, const std::string&, const core::DeepResearchConfig&,
                             const core::ChatMessage& req, core::ChatMessage& reply, core::MessageSender&,
                             const std::vector<core::Attachment>*) {
      // Set before the flow ends, so the check of the stored message shows that partial text
      // survives every ending, thrown ones included.
      reply.Message = "partial";
      return c.flow(ctx, GetReplyMessageTaskID(req.SessionID, req.ID));
    });
    auto assistant = Assistant("deep_research");
    // The case name keeps the keys apart: "cancel" gives session "s-cancel", question "q-s-cancel"
    // and task key "s-cancel_q-s-cancel".
    core::ChatMessage req = UserMessage("s-" + std::string(c.name), "go");
    core::ChatMessage reply = CreateAssistantReplyMessage(req.SessionID, assistant->ID, req.ID);
    common::RAGContext rag = Rag(assistant, req.SessionID);
    ChunkRecorder sender;
    auto [ctx, cancel] = lang::WithTimeout(lang::Background(), c.limit);
    const std::string key = GetReplyMessageTaskID(req.SessionID, req.ID);
    // Must come before ProcessMessageAsync, because the cancel case looks its task up while the
    // flow is running.
    RegisterMessageTask(key, {req.SessionID, cancel});
    lang::SetDebugMode(c.debug);
    bool rethrown = false;
    try {
      (void)ProcessMessageAsync(ctx, "u1", req, reply, rag, sender);
    } catch (const lang::Panic& p) {
      rethrown = true;
      EXPECT_EQ(p.Text(), "boom") << c.name;
    }
    // Reset before the ASSERT lines, which leave the test at once on failure and would carry debug
    // mode into later tests.
    lang::SetDebugMode(false);
    cancel();
    EXPECT_EQ(rethrown, c.wantRethrow) << c.name;
    // An ASSERT rather than an EXPECT, since front() and back() below are undefined on an empty
    // vector.
    ASSERT_GE(sender.chunks.size(), 2u) << c.name;
    EXPECT_EQ(sender.chunks.front().type, "reply_start") << c.name;
    EXPECT_EQ(sender.chunks.back().type, "reply_end") << c.name;
    EXPECT_EQ(sender.chunks.back().text, c.wantPayload) << c.name;
    // Nothing in this test removes the entry, so its absence shows that processing cleans up after
    // itself, even when the flow throws.
    EXPECT_FALSE(internal::HasMessageTask(key)) << c.name;
    // The reply is stored with what the flow had put on it and the closing entry.
    lang::Result<lang::Value> stored = lang::json::Parse(backend_->Stored("chatmessage", reply.ID));
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->Find("message")->AsString(), "partial") << c.name;
    const lang::List& details = stored->Find("details")->AsList();
    ASSERT_FALSE(details.empty()) << c.name;
    // The closing entry holds the payload as a JSON object, not as quoted text, and it must be the
    // last one in the list.
    EXPECT_EQ(testsupport::Compact(details.back()),
              lang::Sprintf(R"({"description":"","order":99,"payload":%s,"type":"reply_end"})", c.wantPayload))
        << c.name;
  }
  SetDeepResearchFlow({});
}

// An empty message ID drops the separator, while an empty session keeps it, giving "_m1".
TEST(ReplyRegistry, TaskIDs) {
  const struct {
    const char* session;
    const char* message;
    const char* want;
  } cases[] = {{"s1", "m1", "s1_m1"}, {"s1", "", "s1"}, {"", "m1", "_m1"}};
  for (const auto& c : cases) EXPECT_EQ(GetReplyMessageTaskID(c.session, c.message), c.want) << c.want;
}

TEST(ReplyRegistry, StopCancelsAndLeavesTheEntry) {
  // Holds only if earlier tests in the process removed what they registered.
  EXPECT_EQ(StopAllMessageReplyTasks(), 0);
  StopMessageReplyTask("nobody_here");  // only logged
  auto [a, cancelA] = lang::WithCancel(lang::Background());
  auto [b, cancelB] = lang::WithCancel(lang::Background());
  RegisterMessageTask("r_a", {"r", cancelA});
  RegisterMessageTask("r_b", {"r", cancelB});
  StopMessageReplyTask("r_a");
  EXPECT_TRUE(a.Done());
  EXPECT_FALSE(b.Done());
  EXPECT_TRUE(internal::HasMessageTask("r_a"));
  // Counts registered entries, not fresh cancellations: r_a was stopped above and is still
  // included.
  EXPECT_EQ(StopAllMessageReplyTasks(), 2);
  EXPECT_TRUE(b.Done());
  internal::RemoveMessageTask("r_a");
  internal::RemoveMessageTask("r_b");
  EXPECT_EQ(StopAllMessageReplyTasks(), 0);
}

// Replies start, are cancelled and end on many threads while the server's
// stop walks the registry.
TEST(ReplyRegistry, ConcurrentRepliesAndStop) {
  constexpr int kThreads = 4;
  constexpr int kReplies = 50;
  std::atomic<bool> done{false};
  // Cancels whatever is registered, again and again, so registering, stopping and removing overlap
  // with a full walk of the registry.
  std::thread stopper([&] {
    while (!done) (void)StopAllMessageReplyTasks();
  });
  std::vector<std::thread> replies;
  std::atomic<int> cancelled{0};
  for (int t = 0; t < kThreads; t++) {
    replies.emplace_back([&, t] {
      for (int i = 0; i < kReplies; i++) {
        // Thread and round make each key unique, from "c0_0" to "c3_49", so no thread touches the
        // entry of another.
        const std::string key = GetReplyMessageTaskID("c" + std::to_string(t), std::to_string(i));
        auto [ctx, cancel] = lang::WithCancel(lang::Background());
        RegisterMessageTask(key, {"c", cancel});
        StopMessageReplyTask(key);
        // Either this thread or the stopper may have cancelled first, but the context is done by
        // now in both cases. That makes the total exactly 4 * 50 = 200.
        if (ctx.Done()) cancelled++;
        internal::RemoveMessageTask(key);
        cancel();
      }
    });
  }
  for (std::thread& r : replies) r.join();
  // Set after the replies are joined, so the stopper runs throughout, and before its own join,
  // which would otherwise never return.
  done = true;
  stopper.join();
  EXPECT_EQ(cancelled.load(), kThreads * kReplies);
  EXPECT_EQ(StopAllMessageReplyTasks(), 0);
}

// Only deep_research reads the setting; the other types keep 600 seconds even with "45m" present.
// Empty, zero, negative and unreadable values fall back to 1800 seconds.
TEST(ReplyTimeout, ByTypeAndSetting) {
  const struct {
    const char* type;
    std::optional<std::string> timeout;
    lang::Duration want;
  } cases[] = {
      {"simple", std::nullopt, lang::Duration::Seconds(600)},
      {"deep_think", std::string("45m"), lang::Duration::Seconds(600)},
      {"deep_research", std::string("45m"), lang::Duration::Minutes(45)},
      {"deep_research", std::string("1h30m"), lang::Duration::Minutes(90)},
      {"deep_research", std::string(""), lang::Duration::Seconds(1800)},
      {"deep_research", std::string("0s"), lang::Duration::Seconds(1800)},
      {"deep_research", std::string("-5m"), lang::Duration::Seconds(1800)},
      {"deep_research", std::string("soon"), lang::Duration::Seconds(1800)},
      {"deep_research", std::nullopt, lang::Duration::Seconds(1800)},
  };
  for (const auto& c : cases) {
    core::Assistant a;
    a.Type = c.type;
    // Without a value the whole config stays unset, which is a different case from a config with
    // an empty text.
    if (c.timeout) {
      a.DeepResearchCfg.emplace();
      a.DeepResearchCfg->Timeout = *c.timeout;
    }
    EXPECT_EQ(resolveTimeout(a), c.want) << c.type << " " << c.timeout.value_or("<none>");
  }
}

class History : public ReplyStores {};

// With a limit of 3, the newest three messages of h1 remain: m1 falls out by age and m5 by
// session. They are then listed oldest first.
TEST_F(History, BlockOldestFirstWithCutsAndVotes) {
  // Longer than the 1000 characters the block keeps, so the expected text ends in "..." before the
  // vote notes.
  const std::string longText(1200, 'x');
  PutMessage("h1", "m1", "user", "first question", 1);
  PutMessage("h1", "m2", "assistant", longText, 2, 3, 1);
  PutMessage("h1", "m3", "system", "note", 3);
  PutMessage("h1", "m4", "user", "second question", 4);
  PutMessage("other", "m5", "user", "elsewhere", 5);
  core::ChatMessage req;
  req.SessionID = "h1";
  lang::Result<SessionHistory> got = FetchSessionHistory(lang::Background(), req, 3);
  ASSERT_TRUE(got) << testsupport::Text(got.error());
  EXPECT_EQ(got->Block, "<conversation>\nassistant: " + std::string(1000, 'x') +
                            "...(3 people up voted this answer)(1 people down voted this answer)\n\n"
                            "system: note\n\nuser: second question\n\n</conversation>");
  auto messages = got->ChatHistory->Messages(lang::Background());
  ASSERT_TRUE(messages);
  // The chat history must hold the same three messages as the block, with "assistant" turned into
  // the type "ai".
  ASSERT_EQ((*messages)->size(), 3u);
  EXPECT_EQ((*messages)->at(0)->GetType(), "ai");
  EXPECT_EQ((*messages)->at(1)->GetType(), "system");
  EXPECT_EQ((*messages)->at(2)->GetContent(), "second question");
}

// A single stored message is a success with an empty block and a null history, so callers must
// check the pointer before use.
TEST_F(History, OneMessageGivesNoHistory) {
  PutMessage("h2", "m1", "user", "only one", 1);
  core::ChatMessage req;
  req.SessionID = "h2";
  lang::Result<SessionHistory> got = FetchSessionHistory(lang::Background(), req, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Block, "");
  EXPECT_EQ(got->ChatHistory, nullptr);
}

TEST_F(History, SearchFailureIsReturned) {
  // Makes the next search fail; the error must come back with its text unchanged rather than as an
  // empty history.
  backend_->FailNext("search", lang::NewError("engine down"));
  core::ChatMessage req;
  req.SessionID = "h3";
  lang::Result<SessionHistory> got = FetchSessionHistory(lang::Background(), req, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Error(), "engine down");
}

}  // namespace
}  // namespace modules::assistant::service
