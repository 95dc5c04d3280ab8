#include "quillmesh/httputil/http.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "quillmesh/llms/llmtesting/standin_suite.h"

namespace quillmesh::httputil {
namespace {


// Records the request it is given and answers 204.
struct Recorder : RoundTripper {
  std::vector<Request> seen;
  lang::Result<Response> RoundTrip(const Request& req) override {
    // Keeps a copy, because the request that Transport passes down is a local clone that is gone
    // when its RoundTrip returns.
    seen.push_back(req);
    Response r;
    r.StatusCode = 204;
    return r;
  }
};

TEST(UserAgent, Form) {
  // regex_match must cover the whole text, so anything before or after the form fails. The pattern
  // fixes "linux amd64", so the test holds only for such a build.
  EXPECT_TRUE(std::regex_match(UserAgent(), std::regex(R"(ruvo/devel quillmesh/\S+ gcc/\d+\.\d+\.\d+ \(linux amd64\))")))
      << UserAgent();
  // Equal addresses show that the text is built once and handed out by reference.
  EXPECT_EQ(&UserAgent(), &UserAgent());
}

TEST(Transport, StampsACloneWithTheUserAgent) {
  auto inner = std::make_shared<Recorder>();
  Transport t;
  t.Transport = inner;
  Request plain;
  Request named;
  named.Header.Set("User-Agent", "X");
  ASSERT_TRUE(t.RoundTrip(plain));
  ASSERT_TRUE(t.RoundTrip(named));
  // ASSERT rather than EXPECT, since the lines below index both entries.
  ASSERT_EQ(inner->seen.size(), 2u);
  // Looked up in lower case on purpose, to show that names match without regard to case.
  EXPECT_EQ(inner->seen[0].Header.Get("user-agent"), UserAgent());
  EXPECT_EQ(inner->seen[1].Header.Get("User-Agent"), "X " + UserAgent());
  // The stamp went on the clone only: the caller's requests keep "X" and no user agent at all.
  EXPECT_EQ(named.Header.Get("User-Agent"), "X");
  EXPECT_FALSE(plain.Header.Has("User-Agent"));
}

class CurlTransportTest : public llms::llmtesting::StandinSuite {
 protected:
  // Leaves the request's Context at its default; a test that needs a deadline or a cancel sets it
  // on the result.
  static Request Post(std::string path, std::string body) {
    Request r;
    r.Method = "POST";
    r.URL = llm_->url() + path;
    r.Body = std::move(body);
    r.Header.Set("Content-Type", "application/json");
    return r;
  }
};

TEST_F(CurlTransportTest, SendsHeadersAndBodyAndReadsTheAnswer) {
  Request req = Post("/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"a b"}]})");
  req.Header.Set("Authorization", "Bearer k");
  // Goes through the default client, unlike the tests below that call CurlTransport() directly, so
  // the logged user agent also proves the stamping layer is in the path.
  auto res = DefaultClient()->Do(req);
  ASSERT_TRUE(res) << res.error().Error();
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(res->Status, "200 OK");
  EXPECT_EQ(res->Header.Get("content-type"), "application/json");
  auto body = res->ReadAll();
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(R"("content":"echo: a b")"), std::string::npos) << *body;
  lang::Value log = llm_->Requests();
  ASSERT_EQ(log.Size(), 1u);
  const lang::Value& headers = *log.AsList()[0].Find("headers");
  EXPECT_EQ(headers.Find("authorization")->AsString(), "Bearer k");
  EXPECT_EQ(headers.Find("user-agent")->AsString(), UserAgent());
  EXPECT_EQ(headers.Find("content-type")->AsString(), "application/json");
  // libcurl can add "Expect: 100-continue" to an upload by itself and wait for the server's
  // go-ahead; no such header may arrive.
  EXPECT_EQ(headers.Find("expect"), nullptr);
}

TEST_F(CurlTransportTest, ErrorStatusIsAnAnswerNotAFailure) {
  llm_->Fault(R"({"path":"chat","status":502,"body":"<html>bad</html>","content_type":"text/html"})");
  auto res = CurlTransport()->RoundTrip(Post("/chat/completions", "{}"));
  ASSERT_TRUE(res) << res.error().Error();
  EXPECT_EQ(res->StatusCode, 502);
  EXPECT_EQ(res->Status, "502 Bad Gateway");
  // The fallback "?" makes a failed read differ from the expected body.
  EXPECT_EQ(res->ReadAll().value_or("?"), "<html>bad</html>");
}

TEST_F(CurlTransportTest, StreamedBodyIsPulledInBoundedPieces) {
  // About 2 MB of lines, read slowly: the transfer waits instead of buffering.
  llm_->Script(R"({"rules":[{"reply":{"raw":[)" + [] {
    std::string lines;
    // The comma goes before each line but the first, which keeps the list valid JSON.
    for (int i = 0; i < 2000; ++i) lines += std::string(i ? "," : "") + "\"" + std::string(1000, 'x') + "\"";
    return lines;
  }() + "]}}]}");
  auto res = CurlTransport()->RoundTrip(Post("/v1/chat/completions", R"({"model":"m","messages":[],"stream":true})"));
  ASSERT_TRUE(res) << res.error().Error();
  size_t total = 0, biggest = 0;
  while (true) {
    auto piece = res->Body->Next();
    ASSERT_TRUE(piece) << piece.error().Error();
    if (piece->empty()) break;
    total += piece->size();
    biggest = std::max(biggest, piece->size());
    // Only about the first 200000 bytes are read slowly, enough to let the transfer run into its
    // buffer limit without making the whole test slow.
    if (total < 200000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Each line counts 1000 letters and one byte more, 2002000 bytes in all, so nothing is lost or
  // repeated across pauses.
  EXPECT_EQ(total, 2000u * 1001u);
  // The 64 KiB limit is tested before a piece is appended, so a buffer just under it still takes
  // one whole piece. libcurl hands over at most 16 KiB at a time by default, hence the extra 16
  // KiB.
  EXPECT_LE(biggest, 64u * 1024 + 16 * 1024);
}

TEST_F(CurlTransportTest, ContextEndsTheExchange) {
  // Before the head: the answer waits 3 s, the deadline is 200 ms.
  llm_->Fault(R"({"path":"chat","status":200,"body":{},"delay_ms":3000})");
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Milliseconds(200));
  Request req = Post("/v1/chat/completions", "{}");
  req.Context = ctx;
  auto start = std::chrono::steady_clock::now();
  auto res = CurlTransport()->RoundTrip(req);
  ASSERT_FALSE(res);
  // Under 2 s means that the 200 ms deadline ended the wait and not the 3 s answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Both checks hold for one error: the NetError is the outer object and wraps the context's error
  // as its cause.
  EXPECT_TRUE(lang::Is(res.error(), lang::DeadlineExceeded())) << res.error().Error();
  EXPECT_NE(lang::As<NetError>(res.error()), nullptr);
  cancel();

  // While the body streams: a cancel from another thread ends the waiting read.
  llm_->Reset();
  llm_->Fault(R"({"path":"chat","stream":{"hang_after":1}})");
  auto [ctx2, cancel2] = lang::WithCancel(lang::Background());
  Request streamed = Post("/v1/chat/completions", R"({"model":"m","messages":[],"stream":true})");
  streamed.Context = ctx2;
  auto res2 = CurlTransport()->RoundTrip(streamed);
  ASSERT_TRUE(res2) << res2.error().Error();
  auto first = res2->Body->Next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
  // Started only after the first piece is in, so the cancel meets the second, waiting read. The
  // jthread joins on scope exit, also when an ASSERT returns early.
  std::jthread canceller([c = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto next = res2->Body->Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(lang::Is(next.error(), lang::Canceled())) << next.error().Error();
}

TEST_F(CurlTransportTest, RefusedConnectionIsANetError) {
  Request req;
  req.URL = "http://127.0.0.1:1/x";
  auto res = CurlTransport()->RoundTrip(req);
  ASSERT_FALSE(res);
  const NetError* ne = lang::As<NetError>(res.error());
  ASSERT_NE(ne, nullptr);
  EXPECT_FALSE(ne->Timeout());
  // rfind from position 0 is a prefix test; the rest of the text is libcurl's own message and is
  // left open. "Get" comes from the default method "GET".
  EXPECT_EQ(res.error().Error().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u) << res.error().Error();
}

TEST_F(CurlTransportTest, DroppedStreamIsAReadError) {
  llm_->Fault(R"({"path":"chat","stream":{"drop_after":2}})");
  auto res = CurlTransport()->RoundTrip(Post("/v1/chat/completions", R"({"model":"m","messages":[],"stream":true})"));
  // The head arrived before the drop, so RoundTrip succeeds and the error comes from reading the
  // body.
  ASSERT_TRUE(res);
  auto body = res->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_NE(lang::As<NetError>(body.error()), nullptr);
}

}  // namespace
}  // namespace quillmesh::httputil
