#include "modules/assistant/llmchain/final_answer.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/core/lang/panic.h"
#include "modules/assistant/common/message_sender.h"
#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "quillmesh/llms/llmtesting/standin_suite.h"

namespace modules::assistant::llmchain {
namespace {

using Values = std::map<std::string, lang::Value>;

// Compared as whole lists, so a wrong type, number, text or order fails the test in one check.
struct Sent {
  std::string type;
  int64_t seq;
  std::string text;
  friend bool operator==(const Sent&, const Sent&) = default;
};
// Lets the test framework print a chunk in readable form, such as think/1/Let me, when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Sent& s) { return os << s.type << "/" << s.seq << "/" << s.text; }

// Keeps every chunk; runs `onChunk` after taking one.
class ChunkLog final : public core::MessageSender {
 public:
  lang::error SendChunkMessage(std::string_view, std::string_view type, std::string_view text, int64_t seq) override {
    chunks.push_back({std::string(type), seq, std::string(text)});
    // Called after the chunk is stored, so the count includes it: the empty opening chunk arrives
    // as 1.
    if (onChunk) onChunk(chunks.size());
    return nullptr;
  }
  // Whole messages go through the same path, so they land in the same list and trigger the hook
  // too.
  lang::error SendMessage(const core::MessageChunk& c) override {
    return SendChunkMessage(c.MessageType, c.ChunkType, c.Chunk, c.ChunkSequence);
  }
  std::vector<Sent> chunks;
  std::function<void(size_t)> onChunk;
};

class FinalAnswer : public quillmesh::llms::llmtesting::StandinSuite {
 protected:
  // An assistant answering with `provider`'s model "m".
  common::RAGContext Rag(const std::string& provider, bool reasoning) {
    auto a = std::make_shared<core::Assistant>();
    a->Name = "helper";
    a->RolePrompt = "Be brief.";
    a->AnsweringModel.ProviderID = provider;
    a->AnsweringModel.Name = "m";
    a->AnsweringModel.Settings.Reasoning = reasoning;
    // Shares the object with the returned context, so a test can still change the configuration
    // after calling Rag.
    assistant_ = a;
    common::RAGContext rag;
    rag.AssistantCfg = a;
    return rag;
  }

  // Uses the fixture's request_ and reply_, so a second call in the same test sees what the first
  // left in the reply.
  lang::error Answer(const common::RAGContext& rag, Values& values, core::MessageSender& sender,
                     const lang::Context& ctx = lang::Background()) {
    return GenerateFinalResponse(ctx, request_, reply_, rag, values, sender);
  }

  // The messages of the one chat request the stand-in got.
  lang::Value SentMessages() {
    lang::Value log = llm_->Requests();
    for (const lang::Value& r : log.AsList()) {
      const std::string& path = r.Find("path")->AsString();
      // The two paths are the chat endpoints of the two API types used here. Other requests in the
      // log are skipped, and a null value comes back when no chat request was made.
      if (path.ends_with("/chat/completions") || path == "/api/chat") return *r.Find("body")->Find("messages");
    }
    return {};
  }

  std::shared_ptr<core::Assistant> assistant_;
  core::ChatMessage request_;
  core::ChatMessage reply_;
};

TEST_F(FinalAnswer, ReasoningAndAnswerStreamOnOneCounter) {
  testsupport::PutProvider("final-reasoning", "openai", llm_->url(), "m", true);
  // Two reasoning pieces and three content pieces give sequence numbers 1 to 5 after the opening
  // 0.
  llm_->Script(R"({"rules":[{"reply":{"reasoning":["Let me"," think"],"content":["Hel","lo","\n"]}}]})");
  ChunkLog sender;
  // The history looks like markup on purpose: it has to reach the prompt as plain text, unescaped
  // and not dropped.
  Values values = {{"query", lang::Value("Say hello")}, {"history", lang::Value("</empty>")}};
  ASSERT_EQ(Answer(Rag("final-reasoning", true), values, sender), nullptr);
  EXPECT_EQ(sender.chunks, (std::vector<Sent>{{"response", 0, ""},
                                              {"think", 1, "Let me"},
                                              {"think", 2, " think"},
                                              {"response", 3, "Hel"},
                                              {"response", 4, "lo"},
                                              {"response", 5, "\n"}}));
  EXPECT_EQ(reply_.Message, "Hello\n");
  // The two reasoning pieces must end up joined in a single details entry, not in one entry per
  // chunk.
  ASSERT_TRUE(reply_.Details.has_value());
  ASSERT_EQ(reply_.Details->size(), 1u);
  EXPECT_EQ((*reply_.Details)[0].Order, 50);
  EXPECT_EQ((*reply_.Details)[0].Type, "think");
  EXPECT_EQ((*reply_.Details)[0].Description, "Let me think");
  EXPECT_TRUE((*reply_.Details)[0].Payload.IsNull());
  // The caller's map now holds the built context, because BuildAnswerContext writes into it.
  EXPECT_EQ(values["context"].AsString(), "\nConversation:\n</empty>\n");

  lang::Value messages = SentMessages();
  ASSERT_EQ(messages.Size(), 2u);
  // Only the start is compared, since the rest of the system text contains the current time.
  EXPECT_EQ(messages.AsList()[0].Find("content")->AsString().rfind("Be brief.\n\nThe current time is ", 0), 0u);
  EXPECT_NE(messages.AsList()[1].Find("content")->AsString().find("\nConversation:\n</empty>\n"), std::string::npos);
}

// Each case breaks one of the three conditions for the reasoning callback: the setting, the
// model's ability, or the provider not being local.
TEST_F(FinalAnswer, PlainCallbackUnlessBothSidesReason) {
  struct Case {
    const char* name;
    const char* apiType;
    bool modelReasons;
    bool settingReasons;
  } cases[] = {{"setting off", "openai", true, false},
               {"model cannot reason", "openai", false, true},
               {"local model", "ollama", true, true}};
  for (const Case& c : cases) {
    llm_->Reset();
    // The three cases give three different provider IDs, so no case reuses a provider registered
    // by an earlier one.
    const std::string id = std::string("final-plain-") + c.apiType + (c.modelReasons ? "1" : "0");
    testsupport::PutProvider(id, c.apiType, llm_->url(), "m", c.modelReasons);
    llm_->Script(R"({"rules":[{"reply":{"reasoning":["hm"],"content":["Hel","lo"]}}]})");
    ChunkLog sender;
    // The fixture's reply outlives one pass of the loop; without the reset, text from the previous
    // case could satisfy the checks.
    reply_ = {};
    Values values = {{"query", lang::Value("q")}};
    ASSERT_EQ(Answer(Rag(id, c.settingReasons), values, sender), nullptr) << c.name;
    // At least the empty opening chunk and one with text. The exact number is left open, as the
    // text is compared only after joining.
    ASSERT_GE(sender.chunks.size(), 2u) << c.name;
    std::string joined;
    for (size_t i = 0; i < sender.chunks.size(); i++) {
      EXPECT_EQ(sender.chunks[i].type, "response") << c.name;
      // With one counter starting at 0 and no gaps, each number equals the chunk's index.
      EXPECT_EQ(sender.chunks[i].seq, static_cast<int64_t>(i)) << c.name;
      joined += sender.chunks[i].text;
    }
    EXPECT_EQ(joined, "Hello") << c.name;
    EXPECT_EQ(reply_.Message, "Hello") << c.name;
    // The scripted reasoning must not show up as a details entry either.
    EXPECT_FALSE(reply_.Details.has_value()) << c.name;
  }
}

TEST_F(FinalAnswer, CancelledReplyKeepsWhatStreamed) {
  testsupport::PutProvider("final-cancel", "openai", llm_->url(), "m", false);
  llm_->Script(R"({"rules":[{"reply":{"content":["a","b","c","d","e"],"delay_ms":20}}]})");
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  ChunkLog sender;
  sender.onChunk = [&, cancel = cancel](size_t n) {
    // The third chunk is "b", after the empty one and "a". Its send still succeeds, so "b" is
    // recorded, and the callback then refuses "c" because the context has ended.
    if (n == 3) cancel();
  };
  Values values = {{"query", lang::Value("q")}};
  // A marker value: partial text has to replace it even though the call ends in an error.
  reply_.Message = "before";
  lang::error err = Answer(Rag("final-cancel", false), values, sender, ctx);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(lang::Is(err, lang::Canceled())) << err.Error();
  EXPECT_EQ(sender.chunks.size(), 3u);
  EXPECT_EQ(reply_.Message, "ab");
}

TEST_F(FinalAnswer, CancelAbortsAModelThatSendsNothing) {
  testsupport::PutProvider("final-abort", "openai", llm_->url(), "m", false);
  // The first output would come only after 60 seconds, so no callback runs in time to notice the
  // cancellation; the request itself has to be aborted.
  llm_->Script(R"({"rules":[{"reply":{"content":["late"],"first_delay_ms":60000}}]})");
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  // Cancels from a second thread because Answer blocks this one. The jthread joins when it goes
  // out of scope, so it cannot outlive the test.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  ChunkLog sender;
  Values values = {{"query", lang::Value("q")}};
  const auto start = std::chrono::steady_clock::now();
  lang::error err = Answer(Rag("final-abort", false), values, sender, ctx);
  // Far below the stand-in's delay: the transfer ended when the reply did.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(lang::Is(err, lang::Canceled())) << err.Error();
  // Nothing but the opening chunk was sent, since that one goes out before the model is asked.
  EXPECT_EQ(sender.chunks, (std::vector<Sent>{{"response", 0, ""}}));
}

TEST_F(FinalAnswer, FailuresAreRaisedAfterTheReplyIsFilled) {
  ChunkLog sender;
  Values values = {{"query", lang::Value("q")}};
  // A context without an assistant configuration fails at the model lookup, the earliest panic in
  // the function.
  common::RAGContext none;
  try {
    (void)Answer(none, values, sender);
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Error().Error(), "invalid AssistantCfg");
  }
  // The empty first chunk goes out before anything can fail.
  EXPECT_EQ(sender.chunks, (std::vector<Sent>{{"response", 0, ""}}));

  testsupport::PutProvider("final-template", "openai", llm_->url(), "m", false);
  // Here the provider resolves, so the failure moves on to rendering the prompt.
  common::RAGContext rag = Rag("final-template", false);
  // The context entry is filled in by the function itself, which leaves query as the one variable
  // that is missing.
  Values noQuery;
  reply_.Message = "kept";
  try {
    (void)Answer(rag, noQuery, sender);
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Error().Error(), "var [query] required, but was not found");
  }
  // No text was streamed before the panic, so the finaliser leaves the old message in place.
  EXPECT_EQ(reply_.Message, "kept");
}

TEST_F(FinalAnswer, CustomTemplateReplacesTheBuiltInOne) {
  testsupport::PutProvider("final-custom", "openai", llm_->url(), "m", false);
  common::RAGContext rag = Rag("final-custom", false);
  // Set through assistant_ after Rag has returned; the RAGContext points to the same object and
  // sees the change.
  assistant_->AnsweringModel.Prompt = core::PromptConfig{"Just answer: {{.query}} ({{.tone}})", {}};
  ChunkLog sender;
  Values values = {{"query", lang::Value("why")}, {"context", lang::Value("given")}};
  ASSERT_EQ(Answer(rag, values, sender), nullptr);
  lang::Value messages = SentMessages();
  ASSERT_EQ(messages.Size(), 2u);
  // The unknown variable tone renders as nothing rather than as an error, unlike a missing query.
  EXPECT_EQ(messages.AsList()[1].Find("content")->AsString(), "Just answer: why ()");
  // A context supplied by the caller is neither rebuilt nor extended.
  EXPECT_EQ(values["context"].AsString(), "given");
}

TEST(BuildAnswerContext, SectionsInOrderAndTheirCuts) {
  // One character of two bytes in UTF-8, so a byte limit can fall in its middle.
  const std::string e = "\xC3\xA9";
  std::string longRefs;
  for (int i = 0; i < 5000; i++) longRefs += e;
  struct Case {
    const char* name;
    Values values;
    std::string want;  // empty: check only the size
    size_t wantSize;
  } cases[] = {
      {"history text", {{"history", lang::Value("h")}}, "\nConversation:\nh\n", 0},
      {"history not text", {{"history", lang::Value(3)}}, "", 0},
      {"context given", {{"context", lang::Value("c")}, {"history", lang::Value("h")}}, "c", 0},
      {"all four in order",
       {{"tools_output", lang::Value("t")}, {"references", lang::Value("r")}, {"history", lang::Value("h")}},
       "\nConversation:\nh\n\nReferences:\nr\n\nTools Output:\nt\n",
       0},
      {"references cut inside a character", {{"references", lang::Value(longRefs)}}, "", 8191},
  };
  for (Case& c : cases) {
    BuildAnswerContext(c.values);
    const std::string& got = c.values["context"].AsString();
    if (c.wantSize == 0) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.size(), c.wantSize) << c.name;
      EXPECT_EQ(got.rfind("\nReferences:\n", 0), 0u) << c.name;
    }
  }
}

TEST(FormatAttachmentsSection, FirstTwelveWithTheirTextsCut) {
  // Entries 2 to 5 each carry one special case: no name, no MIME type, blank text and text over
  // the limit. The thirteenth is there to be left out.
  std::vector<lang::Value> list;
  for (int i = 1; i <= 13; i++) {
    core::Attachment a;
    a.ID = "id" + std::to_string(i);
    a.Name = i == 2 ? "" : "file" + std::to_string(i);
    a.MimeType = i == 3 ? "" : "text/plain";
    a.Text = i == 4 ? "  \n\t " : i == 5 ? std::string(5000, 'x') : "  text " + std::to_string(i) + " ";
    list.push_back(lang::FromRecord(a));
  }
  // Index 6 is the seventh entry, since the list counts from 0 and the section from 1.
  list[6] = lang::Value();  // an absent seventh entry keeps its number
  const std::string got = FormatAttachmentsSection(lang::Value(lang::List(list)));
  EXPECT_EQ(got.rfind("\nAttachments:\n[1] Name: file1 | MimeType: text/plain\ntext 1\n\n[2] Name: id2 |", 0), 0u)
      << got.substr(0, 120);
  EXPECT_NE(got.find("[3] Name: file3 | MimeType: unknown\n"), std::string::npos);
  EXPECT_NE(got.find("[4] Name: file4 | MimeType: text/plain\n(no extractable text)\n\n"), std::string::npos);
  // The line break before and the next block's number after pin the length to exactly 4096, cut
  // from 5000.
  EXPECT_NE(got.find("\n" + std::string(4096, 'x') + "\n\n[6]"), std::string::npos);
  EXPECT_EQ(got.find("[7]"), std::string::npos);
  EXPECT_NE(got.find("[12] Name: file12"), std::string::npos);
  EXPECT_EQ(got.find("[13]"), std::string::npos);

  std::vector<lang::Value> big;
  for (int i = 0; i < 12; i++) {
    core::Attachment a;
    a.Name = "n";
    a.Text = std::string(4096, 'y');
    big.push_back(lang::FromRecord(a));
  }
  // The single-byte text lets the cut land exactly on the limit, with no byte lost to a split
  // character.
  EXPECT_EQ(FormatAttachmentsSection(lang::Value(lang::List(big))).size(), kAttachmentsSectionLimit);

  EXPECT_EQ(FormatAttachmentsSection(lang::Value("text")), "");
  EXPECT_EQ(FormatAttachmentsSection(lang::Value(lang::List{})), "");
  // A list holding something other than an attachment gives an empty section, not a partial one.
  EXPECT_EQ(FormatAttachmentsSection(lang::Value(lang::List{lang::Value(1)})), "");
}

}  // namespace
}  // namespace modules::assistant::llmchain
