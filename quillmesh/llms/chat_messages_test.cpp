/*
 * Checks the history text, the call options and the single-prompt helper against small fakes.
 * ClaimingMessage reports whatever type text it is given, which reaches the label branches that
 * the ready-made message classes cannot. FixedModel returns a preset answer and records what it
 * was sent, so a test can look at both ends of one call. No state is shared between the tests.
 */
#include "quillmesh/llms/chat_messages.h"

#include <gtest/gtest.h>

#include "quillmesh/llms/model.h"

namespace quillmesh::llms {
namespace {

// A message that claims a type without being the class of that type.
struct ClaimingMessage : ChatMessage {
  std::string Type;
  std::string Content;
  ChatMessageType GetType() const override { return Type; }
  std::string GetContent() const override { return Content; }
  lang::Value AsValue() const override;
};
DESCRIBE_RECORD(ClaimingMessage, NO_BASES, (Type, ""), (Content, ""));
lang::Value ClaimingMessage::AsValue() const { return lang::BorrowRecord(*this); }

ContentChoice Choice(std::string content) {
  ContentChoice c;
  c.Content = std::move(content);
  return c;
}

// Fills the message while it is still mutable; the return converts the pointer to one to const, as
// ChatMessages holds.
std::shared_ptr<const ChatMessage> Claim(std::string type, std::string content) {
  auto m = std::make_shared<ClaimingMessage>();
  m->Type = std::move(type);
  m->Content = std::move(content);
  return m;
}

TEST(GetBufferString, Lines) {
  AIChatMessage with_call("Hello");
  // The arguments are JSON text inside a string, so the expected line shows them quoted, as "{}",
  // and not as a nested object.
  with_call.FunctionCall = FunctionCall{"f", "{}"};
  struct Case {
    const char* name;
    ChatMessages messages;
    const char* want;
  } cases[] = {
      {"empty", {}, ""},
      {"human and ai",
       {std::make_shared<HumanChatMessage>("Hi"), std::make_shared<AIChatMessage>("Hello")},
       "Human: Hi\nAI: Hello"},
      {"function call",
       {std::make_shared<AIChatMessage>(with_call)}, R"(AI: Hello {"name":"f","arguments":"{}"})"},
      {"labels of the other types",
       {std::make_shared<SystemChatMessage>("s"), std::make_shared<GenericChatMessage>("g", "Critic"),
        Claim("function", "fn"), Claim("tool", "t")},
       "system: s\nCritic: g\nfunction: fn\ntool: t"},
  };
  for (const Case& c : cases) {
    auto got = GetBufferString(c.messages, "Human", "AI");
    // The case name goes into the failure text, since all cases share these two checks.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(GetBufferString, Errors) {
  // The valid first message shows that a later bad one fails the whole call, with no text for "ok"
  // returned.
  auto fake_generic = GetBufferString({std::make_shared<HumanChatMessage>("ok"), Claim("generic", "x")}, "H", "A");
  ASSERT_FALSE(fake_generic);
  EXPECT_EQ(fake_generic.error().Error(), "unexpected chat message type -{Type:generic Content:x}");
  // This error is wrapped with the message's fields, so it is matched through lang::Is; the
  // unknown type below returns the bare error and can be compared directly.
  EXPECT_TRUE(lang::Is(fake_generic.error(), ErrUnexpectedChatMessageType()));
  auto unknown = GetBufferString({Claim("robot", "x")}, "H", "A");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ErrUnexpectedChatMessageType());
}

TEST(CallOptions, LaterOptionWinsAndFreshRecordPerCall) {
  std::vector<CallOption> opts = {WithMaxTokens(100), WithTemperature(0.5), WithMaxTokens(50),
                                  WithStopWords({"x"}), WithModel("m")};
  CallOptions o = ApplyCallOptions(opts);
  // Options apply in list order: 100 is set first, then replaced by 50.
  EXPECT_EQ(o.MaxTokens, 50);
  EXPECT_EQ(o.Temperature, 0.5);
  EXPECT_EQ(o.StopWords, std::vector<std::string>{"x"});
  EXPECT_EQ(o.Model, "m");
  // An empty list gives 0, so nothing carries over from the call above.
  EXPECT_EQ(ApplyCallOptions({}).MaxTokens, 0);
}

TEST(CallOptions, NativeMetadataRidesOpaque) {
  CallOptions o;
  o.Metadata["thinking_config"] = ThinkingConfigValue(ThinkingConfig{"none", 0, false, false, false});
  o.Metadata["user"] = "u";
  const ThinkingConfig* tc = NativeMetadataAs<ThinkingConfig>(o.Metadata["thinking_config"]);
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(tc->Mode, "none");
  // A plain string and a wrong requested type both give a null pointer, so callers have to test
  // the result before using it.
  EXPECT_EQ(NativeMetadataAs<ThinkingConfig>(o.Metadata["user"]), nullptr);
  EXPECT_EQ(NativeMetadataAs<int>(o.Metadata["thinking_config"]), nullptr);
}

class FixedModel : public Model {
 public:
  explicit FixedModel(lang::Result<ContentResponse> answer) : answer_(std::move(answer)) {}
  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view prompt,
                                 const std::vector<CallOption>& options) override {
    // Passes itself as the model, so the helper's request comes back through GenerateContent below
    // and is recorded there.
    return GenerateFromSinglePrompt(ctx, *this, prompt, options);
  }
  lang::Result<ContentResponse> GenerateContent(const lang::Context&, const std::vector<MessageContent>& messages,
                                                const std::vector<CallOption>& options) override {
    // Both records are overwritten on each call and hold the latest request only.
    seen = messages;
    max_tokens = ApplyCallOptions(options).MaxTokens;
    return answer_;
  }
  std::vector<MessageContent> seen;
  int max_tokens = 0;

 private:
  lang::Result<ContentResponse> answer_;
};

TEST(GenerateFromSinglePrompt, SendsOneHumanTextAndTakesFirstChoice) {
  // Two choices are offered to show that the second is ignored.
  FixedModel two(ContentResponse{{Choice("first"), Choice("second")}});
  auto got = two.Call(lang::Background(), "Say hi", {WithMaxTokens(7)});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "first");
  EXPECT_EQ(two.seen, std::vector<MessageContent>{TextParts("human", {"Say hi"})});
  EXPECT_EQ(two.max_tokens, 7);

  // A response without choices is a successful model call, yet the helper has to turn it into an
  // error.
  FixedModel none(ContentResponse{});
  auto empty = none.Call(lang::Background(), "x", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Error(), "empty response from model");

  lang::error boom = lang::NewError("boom");
  FixedModel failing{lang::Result<ContentResponse>(lang::Fail(boom))};
  auto failed = failing.Call(lang::Background(), "x", {});
  ASSERT_FALSE(failed);
  // The model's own error comes back equal to the one it gave, without added text.
  EXPECT_EQ(failed.error(), boom);
}

}  // namespace
}  // namespace quillmesh::llms
