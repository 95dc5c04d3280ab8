/*
 * Checks the conversation memories through their public calls: SaveContext stores a turn,
 * LoadMemoryVariables reads the history back as text or as messages, and Clear empties it.
 * GetInputValue has its own table because the same error texts come back from SaveContext when an
 * input or output map has no usable entry. Other tests fix what is left in the history after a
 * failed save and that a history works on the caller's own list. An error tests true when set, so
 * ASSERT_FALSE around a call means that it succeeded.
 */
#include "quillmesh/memory/memory.h"

#include <gtest/gtest.h>

#include "framework/core/lang/format.h"

namespace quillmesh::memory {
namespace {

const lang::Context kCtx;

// Flattens a history to entries such as "human:hi", so that order, type and text are compared at
// once. The first star unwraps the Result and the second the shared list, so a failing Messages
// call is not handled here.
std::vector<std::string> Texts(schema::ChatMessageHistory& h) {
  std::vector<std::string> out;
  for (const auto& m : **h.Messages(kCtx)) out.push_back(m->GetType() + ":" + m->GetContent());
  return out;
}

TEST(GetInputValueTest, Table) {
  struct Case {
    const char* name;
    Values values;
    const char* key;
    const char* want;  // the text, or the error text
  };
  // With an empty key the map must hold exactly one entry, since there is no other way to choose;
  // with two entries the key decides, so key "b" picks "y". A value that is not text is refused
  // rather than converted: 5 gives an error, not "5".
  const Case cases[] = {
      {"single entry", {{"q", lang::Value("hi")}}, "", "hi"},
      {"named entry", {{"a", lang::Value("x")}, {"b", lang::Value("y")}}, "b", "y"},
      {"missing key shows the map", {{"a", lang::Value(1)}, {"b", lang::Value("x")}}, "c",
       "invalid input values: map[a:1 b:x] do not contain inputKey c"},
      {"several keys without a key", {{"a", lang::Value("x")}, {"b", lang::Value("y")}}, "",
       "invalid input values: multiple keys and no input key set"},
      {"no keys", {}, "", "invalid input values: 0 keys"},
      {"number", {{"n", lang::Value(5)}}, "", "invalid input values: input value 5 not string"},
      {"map value", {{"n", lang::Value(lang::Map{{"k", lang::Value(2.5)}})}}, "n",
       "invalid input values: input value map[k:2.5] not string"},
  };
  for (const Case& c : cases) {
    auto r = GetInputValue(c.values, c.key);
    // One column holds either the text or the error text, so a case that succeeds by mistake fails
    // here by showing its value.
    EXPECT_EQ(r ? *r : r.error().Error(), c.want) << c.name;
    if (!r) {
      // Callers match on the error kind and not on the wording, so failures must also wrap
      // ErrInvalidInputValues.
      EXPECT_TRUE(lang::Is(r.error(), ErrInvalidInputValues())) << c.name;
    }
  }
}

TEST(ConversationBufferTest, SavesTurnsAndLoadsThemAsText) {
  auto b = NewConversationBuffer();
  ASSERT_FALSE(b->SaveContext(kCtx, {{"input", lang::Value("hi")}}, {{"output", lang::Value("hello")}}));
  EXPECT_EQ(Texts(*b->ChatHistory), (std::vector<std::string>{"human:hi", "ai:hello"}));
  EXPECT_EQ(b->MemoryVariables(kCtx), std::vector<std::string>{"history"});
  EXPECT_EQ(b->GetMemoryKey(kCtx), "history");
  // The values passed in do not reach the result, which holds just the memory key.
  auto vars = b->LoadMemoryVariables(kCtx, {{"ignored", lang::Value(1)}});
  ASSERT_TRUE(vars);
  ASSERT_EQ(vars->size(), 1u);
  EXPECT_EQ(vars->at("history").AsString(), "Human: hi\nAI: hello");

  // Turns add up; nothing is trimmed.
  ASSERT_FALSE(b->SaveContext(kCtx, {{"input", lang::Value("again")}}, {{"output", lang::Value("yes")}}));
  EXPECT_EQ(b->LoadMemoryVariables(kCtx, {})->at("history").AsString(),
            "Human: hi\nAI: hello\nHuman: again\nAI: yes");
  ASSERT_FALSE(b->Clear(kCtx));
  // After Clear the key is still there with an empty text, so a prompt that uses it can still be
  // filled.
  EXPECT_EQ(b->LoadMemoryVariables(kCtx, {})->at("history").AsString(), "");
}

TEST(ConversationBufferTest, ReturnMessagesLoadsTheMessages) {
  auto b = NewConversationBuffer({WithReturnMessages(true), WithMemoryKey("chat")});
  ASSERT_FALSE(b->SaveContext(kCtx, {{"input", lang::Value("hi")}}, {{"output", lang::Value("hello")}}));
  auto vars = b->LoadMemoryVariables(kCtx, {});
  ASSERT_TRUE(vars);
  // The messages travel inside a lang::Value; MessagesFromValue gets them back, and returns null
  // for a value that holds something else, as the last check shows.
  const llms::ChatMessages* messages = MessagesFromValue(vars->at("chat"));
  ASSERT_NE(messages, nullptr);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0]->GetType(), "human");
  EXPECT_EQ((*messages)[1]->GetContent(), "hello");
  // Printed as Go prints the messages (the AI message has more members).
  EXPECT_EQ(lang::Sprintf("%v", vars->at("chat")), "[{hi} {hello <nil> [] }]");
  EXPECT_EQ(MessagesFromValue(lang::Value("text")), nullptr);
}

TEST(ConversationBufferTest, KeysAndPrefixes) {
  // The keys let SaveContext pick one entry out of several. Here "history" and "extra" are left
  // out; without the keys, two entries would fail as "multiple keys and no input key set".
  auto b = NewConversationBuffer({WithInputKey("q"), WithOutputKey("text"), WithHumanPrefix("User"),
                                  WithAIPrefix("Bot")});
  ASSERT_FALSE(b->SaveContext(kCtx, {{"q", lang::Value("hi")}, {"history", lang::Value("old")}},
                              {{"text", lang::Value("yo")}, {"extra", lang::Value(1)}}));
  EXPECT_EQ(b->LoadMemoryVariables(kCtx, {})->at("history").AsString(), "User: hi\nBot: yo");
}

TEST(ConversationBufferTest, FailedSaves) {
  struct Case {
    const char* name;
    Values inputs, outputs;
    const char* error;
    std::vector<std::string> history;
  };
  // The input is checked before anything is stored, so a bad input leaves the history empty. The
  // output is looked at after the human message was added, so a missing output leaves "human:hi"
  // behind; a caller that retries such a save must expect that message twice.
  const Case cases[] = {
      {"two inputs without a key change nothing", {{"a", lang::Value("x")}, {"b", lang::Value("y")}},
       {{"output", lang::Value("o")}}, "invalid input values: multiple keys and no input key set", {}},
      {"empty inputs", {}, {{"output", lang::Value("o")}}, "invalid input values: 0 keys", {}},
      {"number input", {{"n", lang::Value(5)}}, {{"output", lang::Value("o")}},
       "invalid input values: input value 5 not string", {}},
      {"missing output keeps the human message", {{"input", lang::Value("hi")}}, {}, "invalid input values: 0 keys",
       {"human:hi"}},
  };
  for (const Case& c : cases) {
    // A new buffer per case keeps messages left by one failed save out of the next case.
    auto b = NewConversationBuffer();
    lang::error e = b->SaveContext(kCtx, c.inputs, c.outputs);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Error(), c.error) << c.name;
    EXPECT_EQ(Texts(*b->ChatHistory), c.history) << c.name;
  }
  // The output map goes through the same lookup as the input map, which is why the error says
  // inputKey even for a missing output key.
  auto keyed = NewConversationBuffer({WithOutputKey("text")});
  lang::error e = keyed->SaveContext(kCtx, {{"input", lang::Value("hi")}}, {{"output", lang::Value("o")}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "invalid input values: map[output:o] do not contain inputKey text");
  EXPECT_EQ(Texts(*keyed->ChatHistory), std::vector<std::string>{"human:hi"});
}

TEST(ChatMessageHistoryTest, SharesTheListGivenAndTaken) {
  auto h = NewChatMessageHistory({WithPreviousMessages({std::make_shared<llms::SystemChatMessage>("sys")})});
  EXPECT_EQ(Texts(*h), std::vector<std::string>{"system:sys"});

  // SetMessages takes the shared pointer itself, so the caller and the history change one list:
  // "later" pushed through `mine` shows in the history, and the reply added by the history makes
  // `mine` two long.
  auto mine = std::make_shared<llms::ChatMessages>();
  ASSERT_FALSE(h->SetMessages(kCtx, mine));
  mine->push_back(std::make_shared<llms::HumanChatMessage>("later"));  // a change after SetMessages shows
  EXPECT_EQ(Texts(*h), std::vector<std::string>{"human:later"});
  ASSERT_FALSE(h->AddAIMessage(kCtx, "reply"));
  EXPECT_EQ(mine->size(), 2u);
  EXPECT_EQ(h->Messages(kCtx)->get(), mine.get());  // the list itself, not a copy

  ASSERT_FALSE(h->Clear(kCtx));
  EXPECT_TRUE(Texts(*h).empty());
  // Clear leaves the caller's list alone; the history reads as empty while `mine` still holds its
  // two messages.
  EXPECT_EQ(mine->size(), 2u);
}

TEST(ConversationBufferTest, UsesAGivenHistory) {
  auto h = NewChatMessageHistory({WithPreviousMessages({std::make_shared<llms::HumanChatMessage>("before"),
                                                        std::make_shared<llms::AIChatMessage>("ok")})});
  // A buffer built on an existing history loads the earlier messages without any SaveContext.
  auto b = NewConversationBuffer({WithChatHistory(h)});
  EXPECT_EQ(b->LoadMemoryVariables(kCtx, {})->at("history").AsString(), "Human: before\nAI: ok");
}

TEST(SimpleTest, RemembersNothing) {
  auto s = NewSimple();
  // A number output brings no error here, whereas the buffer refuses a number input; Simple also
  // reports no variables and an empty memory key.
  ASSERT_FALSE(s->SaveContext(kCtx, {{"input", lang::Value("hi")}}, {{"output", lang::Value(5)}}));
  EXPECT_TRUE(s->LoadMemoryVariables(kCtx, {{"input", lang::Value("x")}})->empty());
  EXPECT_TRUE(s->MemoryVariables(kCtx).empty());
  EXPECT_EQ(s->GetMemoryKey(kCtx), "");
  EXPECT_FALSE(s->Clear(kCtx));
}

}  // namespace
}  // namespace quillmesh::memory
