/*
 * Exercises the request context mostly without a network: newCtx binds a context to a request
 * built in memory, and the tests call its methods and inspect the request, the response and the
 * internal fields. Tests that need a real connection use an in-memory pipe pair, and the
 * cancellation test swaps in a local server. Objects a context points to, such as the pipes, the
 * server or the logger, are declared before it so that they outlive it. Several tests call methods
 * in a row on one context on purpose, because what is checked is what the earlier call leaves
 * behind.
 */
#include "framework/lib/briskhttp/request_ctx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/binary_codec.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/pipe_conns.h"
#include "framework/lib/briskhttp/server.h"

namespace framework::lib::briskhttp {
namespace {

namespace util = framework::core::util;
using std::chrono::seconds;

// A context around a request for `uri` (method GET unless given).
std::unique_ptr<RequestCtx> newCtx(std::string_view uri, std::string_view method = "GET", AddrPtr remote = nullptr) {
  // The request is a local that is gone when the context is returned, so the tests rely on Init
  // having taken over its contents.
  Request req;
  req.Header.SetMethod(method);
  req.SetRequestURI(uri);
  auto ctx = std::make_unique<RequestCtx>();
  ctx->Init(req, std::move(remote), nullptr);
  return ctx;
}

AddrPtr tcpAddr(std::string text) { return std::make_shared<const NetAddr>(NetAddr{"tcp", std::move(text)}); }

// Reads four bytes, lowest first: 2C 01 00 00 gives 0x12C, which is 300. The caller must make sure
// that four bytes exist at the offset.
uint32_t leLength(std::string_view rec, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(rec.data() + at);
  // The top byte is widened to unsigned before the shift, because 0x80 or more shifted by 24 does
  // not fit a signed int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// multipartBody spells this text out again in its literals, so both have to change together or the
// form no longer parses.
constexpr std::string_view kCtxBoundary = "XBOUNDARY";

std::string multipartBody(bool withFile) {
  std::string b;
  b += "--XBOUNDARY\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nmultipart-value\r\n";
  if (withFile) {
    b += "--XBOUNDARY\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\nfile bytes\r\n";
  }
  // The two trailing dashes mark the end of the form; without them a reader would go on looking
  // for another part.
  b += "--XBOUNDARY--\r\n";
  return b;
}

// The boundary in the content type is what lets the form parser find the delimiters in the body,
// so header and body are set as a pair.
void setMultipart(RequestCtx& ctx, bool withFile) {
  ctx.Request.Header.SetMethod("POST");
  ctx.Request.Header.SetContentType("multipart/form-data; boundary=" + std::string(kCtxBoundary));
  ctx.Request.SetBody(multipartBody(withFile));
}

// The five redirect codes 301, 302, 303, 307 and 308 pass through and the other codes in the table
// turn into 302. A relative target replaces the last path segment: "y" against /a/x gives /a/y.
TEST(RequestCtx, RedirectStatusAndLocation) {
  struct {
    const char* name;
    std::string target;
    int64_t code;
    int64_t wantCode;
    std::string wantLocation;
  } rows[] = {
      {"200 becomes 302", "/b", 200, 302, "http://example.com/b"},
      {"301 kept", "/b", 301, 301, "http://example.com/b"},
      {"303 kept", "/b", 303, 303, "http://example.com/b"},
      {"307 kept", "/b", 307, 307, "http://example.com/b"},
      {"308 kept", "/b", 308, 308, "http://example.com/b"},
      {"304 becomes 302", "/b", 304, 302, "http://example.com/b"},
      {"relative to the path", "y", 302, 302, "http://example.com/a/y"},
      {"absolute target", "https://other.org/z?q=1", 302, 302, "https://other.org/z?q=1"},
  };
  for (const auto& row : rows) {
    auto ctx = newCtx("http://example.com/a/x");
    ctx->SetBodyString("kept");
    ctx->Redirect(row.target, row.code);
    EXPECT_EQ(ctx->Response.StatusCode(), row.wantCode) << row.name;
    EXPECT_EQ(ctx->Response.Header.Peek("Location"), row.wantLocation) << row.name;
    EXPECT_EQ(ctx->Response.Body(), "kept") << row.name;  // the body is not touched
    EXPECT_EQ(ctx->Path(), "/a/x") << row.name;            // the request's URI stays
  }
}

TEST(RequestCtx, RedirectBytesReadsAViewOfTheRequest) {
  auto ctx = newCtx("http://example.com/a/x?next=/done");
  // The target is read out of the request's own query arguments, so resolving it must not
  // overwrite the request data before the target has been used.
  ctx->RedirectBytes(ctx->QueryArgs().Peek("next"), 302);
  EXPECT_EQ(ctx->Response.Header.Peek("Location"), "http://example.com/done");
}

// The three answers run on one context, so each has to clear what the previous one wrote.
TEST(RequestCtx, ErrorAnswers) {
  auto ctx = newCtx("http://h/");
  ctx->Response.Header.Set("X-Old", "1");
  ctx->SetBodyString("old body");

  ctx->Error("bad input", 400);
  EXPECT_EQ(ctx->Response.StatusCode(), 400);
  EXPECT_EQ(ctx->Response.Header.ContentType(), "text/plain; charset=utf-8");
  EXPECT_EQ(ctx->Response.Body(), "bad input");
  EXPECT_EQ(ctx->Response.Header.Peek("X-Old"), "");  // the response was reset

  ctx->ErrorInJSON("it <broke>", 500);
  EXPECT_EQ(ctx->Response.StatusCode(), 500);
  EXPECT_EQ(ctx->Response.Header.ContentType(), "application/json");
  EXPECT_EQ(ctx->Response.Body(),
            "{\n  \"error\": {\n    \"reason\": \"it \\u003cbroke\\u003e\"\n  },\n  \"status\": 500\n}");
  auto parsed = lang::json::Parse(ctx->Response.Body());
  ASSERT_TRUE(parsed.has_value());

  ctx->NotModified();
  EXPECT_EQ(ctx->Response.StatusCode(), 304);
  EXPECT_EQ(ctx->Response.Body(), "");
}

TEST(RequestCtx, NotFoundBanner) {
  auto ctx = newCtx("http://h/");
  // This type is set so that the check below can tell whether NotFound drops an earlier content
  // type.
  ctx->SetContentType("application/json");
  ctx->NotFound();
  EXPECT_EQ(ctx->Response.StatusCode(), 404);
  // No content type of its own: the response's default.
  EXPECT_EQ(ctx->Response.Header.ContentType(), "text/plain; charset=utf-8");
  std::string body(ctx->Response.Body());
  ASSERT_TRUE(body.starts_with("\n\n")) << body;
  ASSERT_TRUE(body.ends_with("\n\n\n")) << body;  // last art line's line feed, then two more
  // Cuts two line feeds from each end and leaves the feed that closes the last art line. Ten lines
  // of 51 bytes plus a feed make 520 bytes, so the whole body is 524 and the cut keeps 520 from
  // offset 2.
  std::string art = body.substr(2, body.size() - 4);
  std::vector<std::string> lines;
  // Each line must end in a feed, so start lands exactly on art.size() after the last one; an
  // unterminated tail fails the assertion instead of looping on.
  for (size_t start = 0; start < art.size();) {
    size_t nl = art.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(art.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 51u) << "line " << i << ": " << lines[i];
}

// Write and WriteString append to the body, while SuccessString replaces it and sets the content
// type but leaves the status alone.
TEST(RequestCtx, WriteAndSuccess) {
  auto ctx = newCtx("http://h/");
  ctx->SetStatusCode(201);
  IOResult r = ctx->Write("ab");
  EXPECT_EQ(r.n, 2u);
  EXPECT_FALSE(r.err);
  ctx->WriteString("cd");
  EXPECT_EQ(ctx->Response.Body(), "abcd");
  ctx->SuccessString("text/csv", "x,y");
  EXPECT_EQ(ctx->Response.Body(), "x,y");
  EXPECT_EQ(ctx->Response.Header.ContentType(), "text/csv");
  EXPECT_EQ(ctx->Response.StatusCode(), 201);  // status untouched
}

TEST(RequestCtx, IfModifiedSince) {
  // HTTP dates carry whole seconds, so the 750 milliseconds have to be dropped before comparing.
  // Otherwise a client that sends back the very date it was given would look older than the
  // resource and would get the full answer again.
  lang::Time lastModified = lang::Time{} + seconds(1700000000) + std::chrono::milliseconds(750);
  auto date = [](lang::Time t) {
    std::string s;
    AppendHTTPDate(s, t);
    return s;
  };
  lang::Time truncated = lang::Time{} + seconds(1700000000);
  struct {
    const char* name;
    std::string header;  // "" = no header
    bool want;
  } rows[] = {
      {"no header", "", true},
      {"equal to the truncated time", date(truncated), false},
      {"one second older", date(truncated - seconds(1)), true},
      {"newer", date(truncated + seconds(5)), false},
      {"not a date", "yesterday", true},
  };
  for (const auto& row : rows) {
    auto ctx = newCtx("http://h/");
    if (!row.header.empty()) ctx->Request.Header.Set("If-Modified-Since", row.header);
    // True means that the content must be sent: without a date, or with one that cannot be read,
    // the resource counts as modified.
    EXPECT_EQ(ctx->IfModifiedSince(lastModified), row.want) << row.name;
  }
}

// The query comes first, but an empty query value does not count as an answer and the lookup moves
// on to the body. A name found nowhere gives an empty text rather than an error.
TEST(RequestCtx, FormValuePrecedence) {
  struct {
    const char* name;
    std::string uri;
    std::string formBody;  // urlencoded
    bool multipart;
    std::string want;
  } rows[] = {
      {"query wins", "http://h/?k=q", "k=b", false, "q"},
      {"empty query value gives the body value", "http://h/?k=", "k=b", false, "b"},
      {"body only", "http://h/", "k=b", false, "b"},
      {"multipart value", "http://h/", "", true, "multipart-value"},
      {"none", "http://h/?x=1", "y=2", false, ""},
  };
  for (const auto& row : rows) {
    auto ctx = newCtx(row.uri, "POST");
    if (row.multipart) {
      // The helper sets its own content type and body, so the row's formBody is not used here.
      setMultipart(*ctx, false);
    } else {
      ctx->Request.Header.SetContentType("application/x-www-form-urlencoded");
      ctx->Request.SetBody(row.formBody);
    }
    EXPECT_EQ(ctx->FormValue("k"), row.want) << row.name;
  }
}

TEST(RequestCtx, FormFile) {
  // One message covers both a form without files and a form whose files have other names.
  const std::string missing = "there is no uploaded file associated with the given key";
  {
    auto ctx = newCtx("http://h/up", "POST");
    // The form parses here and merely lacks the "upload" part, which keeps this case apart from
    // the request below that is no form at all.
    setMultipart(*ctx, false);
    auto f = ctx->FormFile("upload");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Error(), missing);
  }
  {
    auto ctx = newCtx("http://h/up", "POST");
    setMultipart(*ctx, true);
    auto f = ctx->FormFile("upload");
    ASSERT_TRUE(f.has_value()) << f.error().Error();
    EXPECT_EQ((*f)->Filename, "a.txt");
    auto other = ctx->FormFile("other");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().Error(), missing);
  }
  {
    // Not a multipart request: the form's own read error comes back.
    auto ctx = newCtx("http://h/up", "POST");
    ctx->Request.Header.SetContentType("text/plain");
    auto f = ctx->FormFile("upload");
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().Error(), missing);
  }
}

// Without the header found stays false. With it, the decoded text is split at the colon into id
// and key.
TEST(RequestCtx, ParseAPIKey) {
  auto ctx = newCtx("http://h/");
  EXPECT_FALSE(ctx->ParseAPIKey().found);
  ctx->Request.Header.Set("Authorization", "ApiKey aWQxOmtleTE=");  // id1:key1
  APIKeyAuth got = ctx->ParseAPIKey();
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.id, "id1");
  EXPECT_EQ(got.key, "key1");
}

TEST(RequestCtx, IdentityAndString) {
  auto ctx = newCtx("http://example.com/p?x=1", "PUT", tcpAddr("10.1.2.3:5555"));
  ctx->connID = 1;
  ctx->connRequestNum = 2;
  // The connection number fills the upper 32 bits and the request number the lower ones: 1 *
  // 4294967296 + 2 = 4294967298. String prints the same number as 16 hex digits, 00000001 followed
  // by 00000002.
  EXPECT_EQ(ctx->ID(), 4294967298u);
  EXPECT_EQ(ctx->String(), "#0000000100000002 - 0.0.0.0:0<->10.1.2.3:5555 - PUT http://example.com/p?x=1");
  EXPECT_EQ(ctx->RemoteIP(), "10.1.2.3");
  EXPECT_EQ(ctx->LocalIP(), "0.0.0.0");
  // The brackets around an IPv6 address belong to the address-with-port notation and must not
  // appear in the bare IP.
  ctx->SetRemoteAddr(tcpAddr("[::1]:80"));
  EXPECT_EQ(ctx->RemoteIP(), "::1");
  // A socket path holds no IP, so the zero address is returned instead of a piece of the path.
  ctx->SetRemoteAddr(std::make_shared<const NetAddr>(NetAddr{"unix", "/tmp/sock"}));
  EXPECT_EQ(ctx->RemoteIP(), "0.0.0.0");
}

TEST(RequestCtx, InitWithoutRemoteAddr) {
  auto ctx = newCtx("http://h/");
  EXPECT_EQ(ctx->RemoteIP(), "0.0.0.0");
  EXPECT_EQ(ctx->LocalIP(), "0.0.0.0");
  EXPECT_EQ(ctx->RemoteAddr()->String(), "0.0.0.0:0");
  EXPECT_EQ(ctx->RemoteAddr()->Network(), "tcp");
  EXPECT_FALSE(ctx->IsTLS());
  EXPECT_EQ(ctx->TLSConnectionState(), nullptr);
  EXPECT_EQ(ctx->ConnRequestNum(), 0u);
  // Only the order of the identifiers is checked, not their values, since other tests in the same
  // process bind contexts too.
  EXPECT_GT(ctx->ConnID(), 0u);
  EXPECT_FALSE(ctx->Request.BodyBufferEnabled);  // Init reduces memory
  // A new identifier per binding.
  auto other = newCtx("http://h/");
  EXPECT_GT(other->ConnID(), ctx->ConnID());
}

// A context made by Init has a connection object for its addresses but no stream behind it. Using
// it for transfer is a programming error, so it panics instead of returning an error that a caller
// might ignore.
TEST(RequestCtx, StandAloneConnectionRefusesIO) {
  auto ctx = newCtx("http://h/");
  char buf[4];
  struct {
    const char* name;
    // The lambdas capture by reference, so ctx and buf must stay alive until the loop below has
    // run them.
    std::function<void()> op;
    std::string want;
  } rows[] = {
      {"read", [&] { ctx->Conn()->Read(buf); }, "BUG: unexpected Read call"},
      {"write", [&] { ctx->Conn()->Write("x"); }, "BUG: unexpected Write call"},
      {"close", [&] { (void)ctx->Conn()->Close(); }, "BUG: unexpected Close call"},
  };
  for (const auto& row : rows) {
    try {
      row.op();
      // Reached only when the operation returns normally, which counts as a failure.
      ADD_FAILURE() << row.name << ": no panic";
    } catch (const lang::Panic& p) {
      EXPECT_EQ(std::string(p.what()), row.want) << row.name;
    }
  }
}

TEST(RequestCtx, Init2OverAConnection) {
  // The pair owns both ends and server is a plain pointer into it, so pipes must live as long as
  // the context does.
  auto pipes = NewPipeConns();
  Conn* server = &pipes->Conn2();
  RequestCtx ctx;
  ctx.Init2(server, nullptr, false);
  EXPECT_EQ(ctx.Conn(), server);
  // With false as the last argument the body buffers stay enabled, the opposite of what Init
  // leaves behind.
  EXPECT_TRUE(ctx.Request.BodyBufferEnabled);
  EXPECT_TRUE(ctx.Response.BodyBufferEnabled);
  EXPECT_EQ(ctx.RemoteAddr()->String(), server->RemoteAddr()->String());
  // The server pointer refers to a shared placeholder until a real server is assigned, so code
  // that follows it does not meet null.
  EXPECT_EQ(ctx.s, &placeholderServer());
  EXPECT_NE(ctx.ConnTime(), lang::Time{});
}

TEST(RequestCtx, StandardContextOperations) {
  auto ctx = newCtx("http://h/");
  auto [deadline, ok] = ctx->Deadline();
  EXPECT_FALSE(ok);
  // Without a deadline the returned time is the zero time, so callers have to look at the flag
  // first.
  EXPECT_EQ(deadline, lang::Time{});
  ctx->SetUserValue("k", "v");
  EXPECT_EQ(ctx->Value(lang::Value("k")), lang::Value("v"));
  EXPECT_TRUE(ctx->Value(lang::Value(5)).IsNull());         // not a text key
  EXPECT_TRUE(ctx->Value(lang::Value("missing")).IsNull());
  // A context made by Init never reports cancellation.
  EXPECT_FALSE(ctx->Err());
  EXPECT_FALSE(ctx->Done().Done());
  EXPECT_FALSE(ctx->Context().Done());
}

TEST(RequestCtx, ErrFollowsTheServerShutdown) {
  Server srv;
  // Opens the shutdown signal, which has to exist before the context hands it out. The order
  // through the test is openDone, cancelDone, closeDone.
  srv.openDone();
  auto ctx = newCtx("http://h/");
  ctx->s = &srv;
  // Taken before the shutdown on purpose: a handle fetched early must see a cancellation that
  // happens later.
  lang::Context done = ctx->Done();
  EXPECT_FALSE(ctx->Err());
  EXPECT_FALSE(done.Done());
  // While the server shuts down the context reports the cancellation.
  srv.cancelDone();
  EXPECT_EQ(ctx->Err(), lang::Canceled());
  EXPECT_TRUE(ctx->Done().Done());
  // Whoever holds the signal sees it fire.
  EXPECT_TRUE(done.Done());
  // The signal has already fired, so this should return at once; five seconds is just the upper
  // limit if it does not.
  EXPECT_TRUE(done.WaitFor(lang::Duration::Seconds(5)));
  srv.closeDone();
  // A holder can outlive the server's own signal, so the handle must keep reporting the
  // cancellation after closeDone.
  EXPECT_TRUE(done.Done());
}

// Absent and empty differ in the found flag alone. Both give the default from GetFlowIDOrDefault,
// so a caller that needs the difference must use GetFlowID.
TEST(RequestCtx, FlowID) {
  struct {
    const char* name;
    bool set;
    std::string value;
    std::string wantOrDefault;
    bool wantFound;
  } rows[] = {
      {"absent", false, "", "dflt", false},
      {"empty", true, "", "dflt", true},
      {"stored", true, "flow-1", "flow-1", true},
  };
  for (const auto& row : rows) {
    auto ctx = newCtx("http://h/");
    if (row.set) ctx->SetFlowID(row.value);
    EXPECT_EQ(ctx->GetFlowIDOrDefault("dflt"), row.wantOrDefault) << row.name;
    auto got = ctx->GetFlowID();
    EXPECT_EQ(got.found, row.wantFound) << row.name;
    EXPECT_EQ(got.value, row.value) << row.name;
  }
  auto ctx = newCtx("http://h/");
  // A number under this key must read as no flow id rather than be turned into text.
  ctx->Set("_internal.flow_name", 42);  // not a text
  EXPECT_FALSE(ctx->GetFlowID().found);
}

TEST(RequestCtx, FinishedResumeAndTrail) {
  auto ctx = newCtx("http://h/");
  EXPECT_TRUE(ctx->ShouldContinue());
  ctx->Finished();
  EXPECT_FALSE(ctx->ShouldContinue());
  ctx->Resume();
  EXPECT_TRUE(ctx->ShouldContinue());
  EXPECT_EQ(ctx->GetFlowProcess(), "");  // trail off without EnrichedMetadata

  // Recording starts here, so the Resume call above left no mark in the trail.
  ctx->EnrichedMetadata = true;
  ctx->AddFlowProcess("a");
  ctx->Resume();
  ctx->AddFlowProcess("");
  ctx->AddFlowProcess("b");
  // Entries are joined by "->". The steps are "a", then "||" added by Resume, then nothing for the
  // empty name, then "b".
  EXPECT_EQ(ctx->GetFlowProcess(), "a->||->b");
  EXPECT_EQ(ctx->GetRequestProcess(), "a->||->b");
}

TEST(RequestCtx, TimeoutResponseIsACopy) {
  auto ctx = newCtx("http://h/");
  EXPECT_EQ(ctx->LastTimeoutErrorResponse(), nullptr);
  ctx->TimeoutError("too slow");
  Response* t = ctx->LastTimeoutErrorResponse();
  ASSERT_NE(t, nullptr);
  // TimeoutError without a code answers 408.
  EXPECT_EQ(t->StatusCode(), 408);
  EXPECT_EQ(t->Body(), "too slow");
  // The handler writing on afterwards does not change the recorded answer.
  ctx->SetStatusCode(200);
  ctx->SetBodyString("late");
  EXPECT_EQ(t->StatusCode(), 408);
  EXPECT_EQ(t->Body(), "too slow");

  ctx->TimeoutErrorWithCode("gone", 504);
  // The answer is fetched again instead of being read through t, because a second timeout replaces
  // the recorded one.
  EXPECT_EQ(ctx->LastTimeoutErrorResponse()->StatusCode(), 504);

  Response own;
  own.SetStatusCode(503);
  own.Header.Set("Retry-After", "3");
  ctx->TimeoutErrorWithResponse(own);
  // Changing the source after the call shows that the context took a copy and does not refer to
  // the caller's response.
  own.SetStatusCode(200);
  EXPECT_EQ(ctx->LastTimeoutErrorResponse()->StatusCode(), 503);
  EXPECT_EQ(ctx->LastTimeoutErrorResponse()->Header.Peek("Retry-After"), "3");
}

// Hijack only registers the handler here; nothing runs it. Reset has to clear the handler and the
// no-response flag together, or the next use of the context would inherit them.
TEST(RequestCtx, Hijack) {
  auto ctx = newCtx("http://h/");
  EXPECT_FALSE(ctx->Hijacked());
  ctx->Hijack([](Conn*) {});
  ctx->HijackSetNoResponse(true);
  EXPECT_TRUE(ctx->Hijacked());
  EXPECT_TRUE(ctx->hijackNoResponse);
  ctx->Reset();
  EXPECT_FALSE(ctx->Hijacked());
  EXPECT_FALSE(ctx->hijackNoResponse);
}

// Covers the two depths of reset. resetKeepConn clears what belongs to one request and keeps what
// belongs to the connection, and Reset then drops the connection state as well.
TEST(RequestCtx, ResetClearsTheRequestState) {
  auto pipes = NewPipeConns();
  Conn* server = &pipes->Conn2();
  RequestCtx ctx;
  ctx.Init2(server, nullptr, false);
  ctx.EnrichedMetadata = true;
  ctx.Request.SetRequestURI("http://h/x");
  ctx.SetBodyString("resp");
  ctx.connRequestNum = 3;
  ctx.time = std::chrono::system_clock::now();
  // Overrides the address of the pipe, so that the check after the reset can see the connection's
  // own address come back.
  ctx.SetRemoteAddr(tcpAddr("1.2.3.4:5"));
  ctx.Set("p", 1);
  ctx.SetUserValue("u", 1);
  ctx.AddFlowProcess("a");
  ctx.SetDestination("d1");
  ctx.SetDestination("d1");
  // Destinations form a list and not a set: a repeated name is kept twice, in the order of the
  // calls.
  EXPECT_EQ(ctx.Destination(), (std::vector<std::string>{"d1", "d1"}));
  ctx.Finished();
  ctx.TimeoutError("t");
  // Whether the first byte was consumed is a fact about the stream, so it must survive while the
  // connection stays. Clearing it early would deliver that byte a second time.
  ctx.fbr.byteRead = true;
  lang::Time connTime = ctx.ConnTime();

  ctx.resetKeepConn();
  EXPECT_EQ(ctx.Conn(), server);
  EXPECT_EQ(ctx.ConnTime(), connTime);
  EXPECT_TRUE(ctx.fbr.byteRead);
  // The identifier drops to zero although the connection stays, so whoever reuses the context has
  // to assign the numbers again.
  EXPECT_EQ(ctx.ConnID(), 0u);
  EXPECT_EQ(ctx.ConnRequestNum(), 0u);
  EXPECT_EQ(ctx.Time(), lang::Time{});
  EXPECT_EQ(ctx.RemoteAddr(), server->RemoteAddr());
  EXPECT_TRUE(ctx.Get("p").IsNull());
  EXPECT_TRUE(ctx.UserValue("u").IsNull());
  EXPECT_EQ(ctx.GetFlowProcess(), "");
  EXPECT_TRUE(ctx.Destination().empty());
  EXPECT_TRUE(ctx.ShouldContinue());
  EXPECT_EQ(ctx.Response.Body(), "");
  // An empty request URI reads as the root path.
  EXPECT_EQ(ctx.Path(), "/");
  // The timeout response is dropped: a reused context has not timed out.
  EXPECT_EQ(ctx.LastTimeoutErrorResponse(), nullptr);

  ctx.Reset();
  EXPECT_EQ(ctx.Conn(), nullptr);
  EXPECT_EQ(ctx.ConnTime(), lang::Time{});
  EXPECT_FALSE(ctx.fbr.byteRead);
  // With neither an override nor a connection left, the address falls back to the zero
  // placeholder.
  EXPECT_EQ(ctx.RemoteAddr()->String(), "0.0.0.0:0");
}

TEST(RequestCtx, ResetKeepsAnEmptyParameterMap) {
  RequestCtx ctx;
  ctx.ResetParameters();
  // The copy shares its storage with ctx.Data, and the comparisons of storage() below rely on that
  // to tell a kept map from a replaced one.
  util::MapStr data = ctx.Data;
  lang::Time stamp = ctx.Timestamp;
  ctx.Reset();
  EXPECT_EQ(ctx.Data.storage(), data.storage());  // an existing empty map is kept
  EXPECT_EQ(ctx.Timestamp, stamp);
  ctx.Set("k", 1);
  ctx.Reset();
  // A map with entries is exchanged for a new one instead of being emptied in place, so someone
  // still holding the old map does not see it change.
  EXPECT_NE(ctx.Data.storage(), data.storage());
  EXPECT_TRUE(ctx.Data.empty());
}

TEST(RequestCtx, LoggerWritesThroughTheGivenLogger) {
  struct captured final : Logger {
    std::vector<std::string> lines;
    void Printf(std::string_view format, const std::vector<lang::Value>& args) override {
      // Formats the pattern and its arguments as they arrive, so the captured line holds the
      // context's prefix as well as the caller's message.
      lines.push_back(lang::SprintfValues(format, args.data(), args.size()));
    }
  } sink;
  Request req;
  req.Header.SetMethod("GET");
  req.SetRequestURI("http://h/x");
  RequestCtx ctx;
  ctx.Init(req, nullptr, &sink);
  ctx.Logger().Printf("hello %s %d", {lang::Value("world"), lang::Value(7)});
  ASSERT_EQ(sink.lines.size(), 1u);
  const std::string& line = sink.lines[0];
  // "<seconds with three decimals> <String> - <message>"
  size_t blank = line.find(' ');
  ASSERT_NE(blank, std::string::npos);
  std::string secs = line.substr(0, blank);
  // The shortest possible text is "0.000", five characters, which puts the point four places from
  // the end.
  ASSERT_GE(secs.size(), 5u) << line;
  EXPECT_EQ(secs[secs.size() - 4], '.') << line;
  EXPECT_EQ(line.substr(blank + 1), ctx.String() + " - hello world 7");
}

// The byte 'a' stands for one already taken from the connection and kept in ch, while the pipe
// holds "bc" alone. Reading must give it back first and then continue with the stream.
TEST(RequestCtx, FirstByteReader) {
  auto pipes = NewPipeConns();
  Conn* client = &pipes->Conn1();
  Conn* server = &pipes->Conn2();
  ASSERT_FALSE(client->Write("bc").err);
  firstByteReader r;
  r.c = server;
  r.ch = 'a';
  char buf[8];
  // An empty read must not mark the byte as delivered, or 'a' would be lost.
  EXPECT_EQ(r.Read(std::span<char>(buf, 0)).n, 0u);  // an empty read takes nothing
  IOResult got = r.Read(std::span<char>(buf, 1));
  ASSERT_EQ(got.n, 1u);
  EXPECT_EQ(buf[0], 'a');
  std::string rest;
  // A read may return fewer bytes than asked for, so the rest is collected until both have
  // arrived.
  while (rest.size() < 2) {
    got = r.Read(buf);
    ASSERT_FALSE(got.err);
    rest.append(buf, got.n);
  }
  EXPECT_EQ(rest, "bc");
}

TEST(RequestCtx, CodecRoundTrip) {
  auto ctx = newCtx("https://example.com/a?b=c", "POST");
  ctx->Request.Header.Set("X-Req", "1");
  ctx->Request.SetBody("request body");
  ctx->SetStatusCode(404);
  ctx->Response.Header.Set("X-Resp", "2");
  ctx->SetBodyString("response body");
  bytepool::ByteBuffer buf;
  // Encode has to discard what the buffer held; otherwise the first four bytes would be text
  // instead of the request's length.
  buf.WriteString("stale");
  ctx->Encode(buf);
  std::string rec(buf.View());
  // Two length-prefixed records that fill the buffer exactly.
  uint32_t reqLen = leLength(rec, 0);
  ASSERT_LE(4 + reqLen + 4, rec.size());
  // The layout is four length bytes, the request record, four length bytes, the response record.
  // Taking both prefixes and the request from the total leaves the length of the response.
  EXPECT_EQ(leLength(rec, 4 + reqLen), rec.size() - 8 - reqLen);
  // 404 is 0x194, hence 00 00 01 94. The status is written highest byte first, unlike the length
  // prefixes. The explicit size 4 is needed because the literal begins with zero bytes.
  EXPECT_EQ(rec.substr(rec.size() - 4), std::string("\x00\x00\x01\x94", 4));  // status 404, big-endian

  RequestCtx back;
  ASSERT_FALSE(back.Decode(rec));
  EXPECT_EQ(back.Method(), "POST");
  EXPECT_EQ(back.Request.Header.Peek("X-Req"), "1");
  EXPECT_EQ(back.Request.Body(), "request body");
  // The https scheme has to survive the round trip, because the decoded context has no connection
  // to ask.
  EXPECT_TRUE(back.Request.IsTLS());
  EXPECT_EQ(back.Path(), "/a");
  EXPECT_EQ(back.Response.StatusCode(), 404);
  EXPECT_EQ(back.Response.Header.Peek("X-Resp"), "2");
  EXPECT_EQ(back.Response.Body(), "response body");
}

TEST(RequestCtx, CodecShortInput) {
  auto ctx = newCtx("http://h/");
  bytepool::ByteBuffer buf;
  ctx->Encode(buf);
  std::string rec(buf.View());
  // Offset of the response's length prefix: the request's own prefix of 4 bytes plus its record.
  size_t respStart = 4 + leLength(rec, 0);
  // Input that stops exactly where a length should begin gives EOF; input that stops inside a
  // length or a record gives unexpected EOF. Eight zero bytes are two empty records and are
  // accepted. The row cut at respStart + 6 holds the whole prefix and two bytes of the response.
  struct {
    const char* name;
    std::string input;
    std::string want;  // "" = no error
  } rows[] = {
      {"empty", "", "EOF"},
      {"inside the request length", rec.substr(0, 2), "unexpected EOF"},
      {"inside the request record", rec.substr(0, 10), "unexpected EOF"},
      {"no response length", rec.substr(0, respStart), "EOF"},
      {"inside the response record", rec.substr(0, respStart + 6), "unexpected EOF"},
      {"zero lengths", std::string(8, '\0'), ""},
      {"whole", rec, ""},
  };
  for (const auto& row : rows) {
    // A new context per row keeps a partly decoded record from leaking into the next one.
    RequestCtx back;
    lang::error err = back.Decode(row.input);
    EXPECT_EQ(err ? err.Error() : "", row.want) << row.name;
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp
