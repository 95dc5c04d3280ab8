/*
 * Runs a streamed chat reply through a test server and reads it over a raw connection, to show
 * that lines are flushed as they are sent. The handler and the client work in lockstep: after the
 * first chunk the handler waits until the client reports having read it, and only then sends the
 * last one.
 */
#include <gtest/gtest.h>

#include <future>

#include "modules/assistant/common/message_sender.h"
#include "framework/lib/httpserver/test_support.h"

namespace modules::assistant::common {
namespace {

namespace hstest = framework::lib::httpserver::testing;

// Over the platform server: each chunk reaches the client before the next
// one is written, on one chunked reply.
TEST(ReplyStreamOverServer, EveryLineArrivesWhenItIsSent) {
  std::promise<void> firstSeen;
  std::shared_future<void> seen = firstSeen.get_future().share();
  bool waitedOut = false;
  hstest::TestServer srv([&](httpserver::ResponseWriter& w, httpserver::Request&) {
    FlushFunc flush = FlusherOf(w);
    if (BeginReplyStream(w, flush)) return;
    (void)WriteStreamLine(w, flush, R"({"_id":"s1","result":"created"})");
    core::ChatMessage req, reply;
    req.ID = "u1";
    req.SessionID = "s1";
    reply.ID = "r1";
    HTTPStreamSender sender(&w, flush, lang::Background(), &req, &reply);
    (void)sender.SendChunkMessage(kMessageTypeSystem, kChunkReplyStart, "", 0);
    // If the first chunk were held back in a buffer, the client could not report it, and this wait
    // would run out after 30 seconds and set waitedOut.
    waitedOut = seen.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    (void)sender.SendChunkMessage(kMessageTypeSystem, kChunkReplyEnd, R"({"reason":"done"})", 0);
  });
  hstest::RawConn c(srv.port, std::chrono::seconds(30));
  c.Send("GET /chat HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  const std::string first = c.ReadUntil(R"("chunk_type":"reply_start","message_chunk":""})" "\n");
  EXPECT_NE(first.find(R"({"_id":"s1","result":"created"})" "\n"), std::string::npos) << first;
  // The handler is still waiting at this point, so the end chunk cannot have been sent yet.
  EXPECT_EQ(first.find("reply_end"), std::string::npos);
  firstSeen.set_value();
  // A chunk of length zero ends a chunked body, so this reads the whole remaining reply.
  const std::string rest = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find(R"("chunk_type":"reply_end")"), std::string::npos) << rest;
  EXPECT_FALSE(waitedOut);
}

}  // namespace
}  // namespace modules::assistant::common
