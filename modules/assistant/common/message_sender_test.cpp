/*
 * Checks the JSON lines, flushes and errors of the HTTP sender, the start of a reply stream, and
 * the text the memory sender collects. The HTTP sender tests share a fixture that joins a sender
 * to a fake writer and a cancellable context. The stream start runs against a recorded response
 * instead, and the memory sender against a table of chunk sequences.
 */
#include "modules/assistant/common/message_sender.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "framework/lib/httpserver/recorder.h"

namespace modules::assistant::common {
namespace {

// Records writes and flushes; fails every write once `failAfter` lines went.
class LineWriter final : public briskhttp::Writer {
 public:
  briskhttp::IOResult Write(std::string_view p) override {
    // With -1 no write fails; 0 fails the first one, and 2 would let two lines through. A failed
    // write is not added to `lines`, so the count stays at the limit and later writes fail too.
    if (failAfter >= 0 && static_cast<int>(lines.size()) >= failAfter) {
      return {0, lang::NewError("write: broken pipe")};
    }
    lines.emplace_back(p);
    return {p.size(), nullptr};
  }
  std::vector<std::string> lines;
  int flushes = 0;
  int failAfter = -1;
};

// Member order matters: `sender` is initialized last because it takes the context and the
// addresses of the members above it. The flush lambda captures `this`, so a fixture must stay
// where it was built.
struct StreamFixture {
  LineWriter out;
  core::ChatMessage req;
  core::ChatMessage reply;
  std::pair<lang::Context, lang::CancelFunc> ctx = lang::WithCancel(lang::Background());
  HTTPStreamSender sender{&out, [this] { out.flushes++; }, ctx.first, &req, &reply};
  StreamFixture() {
    // Set after `sender` exists, which works because the sender holds pointers and reads the
    // identifiers only when it sends.
    req.ID = "u1";
    req.SessionID = "s1";
    reply.ID = "r1";
  }
};

TEST(HTTPStreamSender, WritesOneFlushedLinePerChunkInWireOrder) {
  StreamFixture f;
  ASSERT_EQ(f.sender.SendChunkMessage(kMessageTypeAssistant, kChunkResponse, "", 0), nullptr);
  ASSERT_EQ(f.sender.SendChunkMessage(kMessageTypeAssistant, kChunkResponse, "\n", 1), nullptr);
  ASSERT_EQ(f.out.lines.size(), 2u);
  EXPECT_EQ(f.out.flushes, 2);
  // Compared as a whole string, so a change in key order or an extra key fails here too.
  EXPECT_EQ(f.out.lines[0],
            R"({"session_id":"s1","message_id":"r1","message_type":"assistant","reply_to_message":"u1",)"
            R"("chunk_sequence":0,"chunk_type":"response","message_chunk":""})"
            "\n");
  // Inside the raw string \n is a backslash and an n, the escaped form of the chunk's text; the
  // separate "\n" is the real line feed that ends the line. A line break in a reply therefore
  // never splits its JSON line.
  EXPECT_TRUE(f.out.lines[1].ends_with(R"("chunk_sequence":1,"chunk_type":"response","message_chunk":"\n"})" "\n"))
      << f.out.lines[1];
}

TEST(HTTPStreamSender, ToolCallChunkKeepsItsOptionalKey) {
  StreamFixture f;
  core::MessageChunk c = core::NewMessageChunk("s", "m", "assistant", "u", 0, "tools", "report");
  c.ToolCallMessageChunk = R"({"name":"calc"})";
  ASSERT_EQ(f.sender.SendMessage(c), nullptr);
  auto parsed = lang::json::Parse(f.out.lines.at(0));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Find("tool_call_message_chunk")->AsString(), R"({"name":"calc"})");
  // Optional keys that were not set are left out of the line altogether, not written as empty
  // values.
  EXPECT_EQ(parsed->Find("streaming"), nullptr);
  EXPECT_EQ(parsed->Find("content_type"), nullptr);
}

TEST(HTTPStreamSender, AfterTheReplyEndedOnlyReplyEndPasses) {
  StreamFixture f;
  // Cancels the context the sender was given, so the next "response" chunk is refused before it
  // reaches the writer.
  f.ctx.second();
  lang::error err = f.sender.SendChunkMessage(kMessageTypeAssistant, kChunkResponse, "late", 3);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "client disconnected");
  EXPECT_TRUE(f.out.lines.empty());
  ASSERT_EQ(f.sender.SendChunkMessage(kMessageTypeSystem, kChunkReplyEnd, R"({"reason":"user_cancelled"})", 0),
            nullptr);
  ASSERT_EQ(f.out.lines.size(), 1u);
  EXPECT_NE(f.out.lines[0].find(R"("chunk_type":"reply_end")"), std::string::npos);
}

TEST(HTTPStreamSender, WriteErrorReturnedUnchanged) {
  StreamFixture f;
  // Makes the very first write fail; the flush count of 0 below shows that the sender stops at the
  // error.
  f.out.failAfter = 0;
  lang::error err = f.sender.SendChunkMessage(kMessageTypeAssistant, kChunkResponse, "x", 1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "write: broken pipe");
  EXPECT_EQ(f.out.flushes, 0);
}

TEST(ReplyStream, RefusesAWriterThatCannotFlush) {
  httpserver::ResponseRecorder w;
  // A default-constructed std::function is empty, which stands for a response that cannot flush.
  lang::error err = BeginReplyStream(w, FlushFunc());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(w.Code, 500);
  EXPECT_NE(w.Body.find("\"status\":500"), std::string::npos);

  httpserver::ResponseRecorder ok;
  ASSERT_EQ(BeginReplyStream(ok, FlusherOf(ok)), nullptr);
  ASSERT_EQ(WriteStreamLine(ok, FlusherOf(ok), R"({"_id":"s1"})"), nullptr);
  EXPECT_EQ(ok.Code, 200);
  EXPECT_EQ(ok.SentHeader.Get("Content-Type"), "application/json");
  EXPECT_TRUE(ok.Flushed);
  EXPECT_EQ(ok.Body, "{\"_id\":\"s1\"}\n");
}

TEST(MemoryMessageSender, CollectsResponseTextsOfEitherMessageType) {
  struct Case {
    const char* name;
    // `chunks` and `types` run in parallel: entry i of one belongs to entry i of the other, so
    // both need the same length.
    std::vector<std::pair<std::string, std::string>> chunks;  // chunk type, text
    std::vector<std::string> types;                          // message types
    std::string want;
  } cases[] = {
      {"word halves and a line break",
       {{"response", ""}, {"response", "Hel"}, {"response", "lo"}, {"response", "\n"}},
       {"assistant", "assistant", "assistant", "assistant"},
       "Hello\n"},
      {"no response chunk", {{"think", "hm"}, {"reply_end", "{}"}}, {"assistant", "system"}, ""},
      {"system response of failed attachments",
       {{"response", "attachment processing failed for: a1"}, {"think", "x"}},
       {"system", "assistant"},
       "attachment processing failed for: a1"},
  };
  for (const Case& c : cases) {
    MemoryMessageSender m;
    // The index doubles as the sequence number. In the first case "", "Hel", "lo" and "\n" join to
    // "Hello\n", with nothing put between the pieces.
    for (size_t i = 0; i < c.chunks.size(); i++) {
      EXPECT_EQ(m.SendChunkMessage(c.types[i], c.chunks[i].first, c.chunks[i].second, static_cast<int64_t>(i)),
                nullptr)
          << c.name;
    }
    EXPECT_EQ(m.FinalResponse(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace modules::assistant::common
