/*
 * Exercises the string keys through which a RequestCtx exposes an exchange: GetValue reads them
 * and PutValue writes them. Keys under _ctx reach the live request, response and connection, _sys
 * and _util keys produce clock, host, id and counter values, and whatever matches no entry is
 * looked up in the context's parameter map. Most tests build a fresh context with newValuesCtx,
 * then run a table of keys and compare the text from describe, so a wrong type fails as surely as
 * a wrong value. The last two tests leave the keys aside and cover the flow, destination and
 * cancellation state of the context.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/core/lang/format.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/request_auth.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/request_ctx_json.h"

namespace framework::lib::briskhttp {
namespace {

// The tables below depend on these fixed values. The response body is 20 bytes long, which is the
// body_size row, and the status 201, the trace header and the credentials are each expected
// literally. Changing one here means changing the rows that name it.
std::unique_ptr<RequestCtx> newValuesCtx(std::string_view uri, std::string_view body = "") {
  Request req;
  req.Header.SetMethod("POST");
  req.SetRequestURI(uri);
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("X-Trace", "t-1");
  SetBasicAuth(req, "alice", "s3cret");
  req.SetBody(body);
  auto ctx = std::make_unique<RequestCtx>();
  ctx->Init(req, std::make_shared<const NetAddr>(NetAddr{"tcp", "10.0.0.7:4242"}), nullptr);
  ctx->Response.SetStatusCode(201);
  ctx->Response.Header.Set("X-Resp", "r");
  ctx->Response.Header.SetContentType("text/csv");
  ctx->Response.SetBody(R"({"hits":{"total":3}})");
  return ctx;
}

// Puts the type name before the value, so int 201 and int64 201 give different text. A failed
// result becomes its message behind "error: ", which lets one expected string stand for either
// outcome.
std::string describe(const lang::Result<lang::Value>& r) {
  if (!r) return "error: " + r.error().Error();
  return lang::Sprintf("%T %v", *r, *r);
}

// The rows pin down how absence is reported. A missing header or query argument reads as an empty
// string, a missing JSON member is an error of its own, and a path that fits no entry gives "key
// not found" with the whole key.
TEST(RequestCtxValues, GetValueReadsTheExchange) {
  struct {
    std::string key;
    std::string want;  // "%T %v" of the value, or "error: <text>"
  } rows[] = {
      {"_ctx.request.path", "string /a/b"},
      {"_ctx.request.uri", "string http://example.com/a/b?q=1&r=two"},
      {"_ctx.request.uri.extra", "string http://example.com/a/b?q=1&r=two"},  // further elements ignored
      {"_ctx.request.host", "string example.com"},
      {"_ctx.request.method", "string POST"},
      {"_ctx.request.header.X-Trace", "string t-1"},
      {"_ctx.request.header.X-Missing", "string "},
      {"_ctx.request.query_args.r", "string two"},
      {"_ctx.request.query_args.none", "string "},
      {"_ctx.request.user", "string alice"},
      {"_ctx.request.username", "string alice"},
      {"_ctx.request.password", "string s3cret"},
      {"_ctx.request.body", R"(string {"a":5,"f":5.5,"t":true,"s":"x\"y","o":{"k":1},"n":null})"},
      {"_ctx.request.body_size", "int 56"},
      {"_ctx.request.body_length", "int 56"},
      {"_ctx.request.body_json.a", "int64 5"},
      {"_ctx.request.body_json.f", "float64 5.5"},
      {"_ctx.request.body_json.t", "bool true"},
      {"_ctx.request.body_json.s", R"(string x\"y)"},  // escapes stay as they are
      {"_ctx.request.body_json.o.k", "int64 1"},
      {"_ctx.request.body_json.b", "error: Key path not found"},
      {"_ctx.request.body_json", "error: invalid json key:_ctx.request.body_json"},
      {"_ctx.response.status", "int 201"},
      {"_ctx.response.status_code", "int 201"},
      {"_ctx.response.content_type", "string text/csv"},
      {"_ctx.response.header.X-Resp", "string r"},
      {"_ctx.response.body", R"(string {"hits":{"total":3}})"},
      {"_ctx.response.body_size", "int 20"},
      {"_ctx.response.body_json.hits.total", "int64 3"},
      {"_ctx.response.body_json", "error: invalid json key:_ctx.response.body_json"},
      {"_ctx.remote_ip", "string 10.0.0.7"},
      {"_ctx.remote_addr", "string 10.0.0.7:4242"},
      {"_ctx.local_ip", "string 0.0.0.0"},
      {"_ctx.local_addr", "string 0.0.0.0:0"},
      {"_ctx.tls", "bool false"},
      // Paths that match no entry read the parameter map.
      {"_ctx.request.header", "error: key not found:_ctx.request.header"},
      {"_ctx.request.header.X.Trace", "error: key not found:_ctx.request.header.X.Trace"},
      {"_ctx.request.query_args", "error: key not found:_ctx.request.query_args"},
      {"_ctx.request.", "error: key not found:_ctx.request."},
      {"_ctx.request", "error: key not found:_ctx.request"},
      {"_ctx.", "error: key not found:_ctx."},
      {"_ctx.unknown", "error: key not found:_ctx.unknown"},
      {"_nope.request.path", "error: key not found:_nope.request.path"},
      {"_sys.unknown", "error: key not found:_sys.unknown"},
      // A key that does not start with "_" never reaches the tables.
      {"ctx.request.path", "error: key not found:ctx.request.path"},
      {"", "error: key not found:"},
  };
  // This body is 56 bytes long, the number expected for both body_size and body_length, so an edit
  // to the text must change those rows too.
  auto ctx = newValuesCtx("http://example.com/a/b?q=1&r=two",
                    R"({"a":5,"f":5.5,"t":true,"s":"x\"y","o":{"k":1},"n":null})");
  for (const auto& row : rows) {
    EXPECT_EQ(describe(ctx->GetValue(row.key)), row.want) << row.key;
  }
}

// Shows the order of lookup: the exchange is asked first, and the parameter map answers only when
// the exchange has no usable value for the key.
TEST(RequestCtxValues, GetValueFallsBackToParameters) {
  auto ctx = newValuesCtx("http://h/p", R"({"o":{"k":1},"arr":[1],"n":null})");
  ctx->Set("plain", "v");
  ctx->PutValue("nested.key", 3);
  // The qualified call writes straight into the parameter map. Through ctx->PutValue, the path key
  // below would also change the request's own path to "shadow", and the row expecting /p could no
  // longer tell the two sources apart.
  ctx->param::Parameters::PutValue("_ctx.request.header", "from params");
  ctx->param::Parameters::PutValue("_ctx.request.path", "shadow");
  ctx->param::Parameters::PutValue("_ctx.request.body_json.o", "param o");
  struct {
    std::string key;
    std::string want;
  } rows[] = {
      {"plain", "string v"},
      {"nested.key", "int 3"},
      {"_ctx.request.header", "string from params"},
      // The live request wins over a parameter of the same key.
      {"_ctx.request.path", "string /p"},
      // Objects, arrays and null inside a JSON body are not handled: the
      // parameter map answers.
      {"_ctx.request.body_json.o", "string param o"},
      {"_ctx.request.body_json.arr", "error: key not found:_ctx.request.body_json.arr"},
      {"_ctx.request.body_json.n", "error: key not found:_ctx.request.body_json.n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(describe(ctx->GetValue(row.key)), row.want) << row.key;
  }
}

// The bodies are plain text, nothing, an object cut off after its colon and a member without a
// colon. Each must give the malformed error rather than the "Key path not found" that a valid body
// without the member gives.
TEST(RequestCtxValues, JSONBodyThatIsNotJSON) {
  for (std::string body : {"not json", "", "{\"a\":", "{\"a\" 1}"}) {
    auto ctx = newValuesCtx("http://h/", body);
    EXPECT_EQ(describe(ctx->GetValue("_ctx.request.body_json.a")), "error: Malformed JSON error") << body;
  }
}

TEST(RequestCtxValues, GzippedBodyIsDecoded) {
  auto ctx = newValuesCtx("http://h/");
  // The helper was given no body, so the gzip stream written here is all there is. The header set
  // next declares the coding, and both reads below must see the decoded text, not the compressed
  // bytes.
  WriteGzipLevel(ctx->Request.BodyWriter(), R"({"a":7})", 1);
  ctx->Request.Header.SetContentEncoding("gzip");
  EXPECT_EQ(describe(ctx->GetValue("_ctx.request.body")), R"(string {"a":7})");
  EXPECT_EQ(describe(ctx->GetValue("_ctx.request.body_json.a")), "int64 7");
}

TEST(RequestCtxValues, IdentityAndElapsed) {
  auto ctx = newValuesCtx("http://h/");
  ctx->connID = 1;
  ctx->connRequestNum = 2;
  // Moving the start two seconds back makes the result predictable without sleeping. Elapsed time
  // is in milliseconds, hence at least 2000, and no upper bound is checked because the clock keeps
  // running.
  ctx->time = std::chrono::system_clock::now() - std::chrono::seconds(2);
  // The id carries the connection number in its upper 32 bits and the request number in its lower
  // ones: 1 * 4294967296 + 2 = 4294967298.
  EXPECT_EQ(describe(ctx->GetValue("_ctx.id")), "uint64 4294967298");
  auto elapsed = ctx->GetValue("_ctx.elapsed");
  ASSERT_TRUE(elapsed.has_value());
  EXPECT_EQ(elapsed->kind(), lang::Kind::Int64);
  EXPECT_GE(elapsed->AsInt(), 2000);
}

TEST(RequestCtxValues, SystemAndUtilityValues) {
  auto ctx = newValuesCtx("http://h/");
  // Clock values cannot be compared exactly, so each row gives an inclusive range and the expected
  // integer kind. Second 60 leaves room for a leap second. A timestamp in seconds would fall far
  // below the floor of the milliseconds row.
  struct {
    std::string key;
    lang::Kind kind;
    int64_t min, max;
  } rows[] = {
      {"_sys.day_of_now", lang::Kind::Int, 1, 31},
      {"_sys.hour_of_now", lang::Kind::Int, 0, 23},
      {"_sys.minute_of_now", lang::Kind::Int, 0, 59},
      {"_sys.second_of_now", lang::Kind::Int, 0, 60},
      {"_sys.month_of_now", lang::Kind::Int, 1, 12},
      {"_sys.unix_timestamp_of_now", lang::Kind::Int64, 1700000000, INT64_MAX},
      {"_sys.unix_timestamp_milli_of_now", lang::Kind::Int64, 1700000000000, INT64_MAX},
  };
  for (const auto& row : rows) {
    auto v = ctx->GetValue(row.key);
    ASSERT_TRUE(v.has_value()) << row.key;
    EXPECT_EQ(v->kind(), row.kind) << row.key;
    EXPECT_GE(v->AsInt(), row.min) << row.key;
    EXPECT_LE(v->AsInt(), row.max) << row.key;
  }
  auto day = ctx->GetValue("_sys.weekday_of_now");
  ASSERT_TRUE(day.has_value());
  // Only the printed text of the weekday is compared, so the test does not fix the kind of the
  // value.
  std::string name = lang::Sprint(*day);
  EXPECT_TRUE(name == "Sunday" || name == "Monday" || name == "Tuesday" || name == "Wednesday" ||
              name == "Thursday" || name == "Friday" || name == "Saturday")
      << name;
  auto host = ctx->GetValue("_sys.hostname");
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->AsString().empty());

  auto uuid1 = ctx->GetValue("_util.generate_uuid");
  auto uuid2 = ctx->GetValue("_util.generate_uuid");
  ASSERT_TRUE(uuid1 && uuid2);
  EXPECT_NE(uuid1->AsString(), uuid2->AsString());
}

TEST(RequestCtxValues, IncrementIDCountsPerName) {
  auto ctx = newValuesCtx("http://h/");
  // The counter arrives as text and is parsed here. The check is an EXPECT because the ASSERT
  // macros return without a value, which a lambda that returns a number cannot do.
  auto number = [&](std::string_view key) {
    auto v = ctx->GetValue(key);
    EXPECT_TRUE(v.has_value() && v->IsString()) << key;
    return std::stoll(v->AsString());
  };
  // No starting value is assumed, only steps of one. If a is 7, b must be 8, and the last read
  // must be 9 although the named counter moved twice in between.
  int64_t a = number("_util.increment_id");
  int64_t b = number("_util.increment_id");
  EXPECT_EQ(b, a + 1);
  int64_t own1 = number("_util.increment_id.ctx_values_test_counter");
  int64_t own2 = number("_util.increment_id.ctx_values_test_counter");
  EXPECT_EQ(own2, own1 + 1);
  EXPECT_EQ(number("_util.increment_id"), b + 1);  // the named counter is separate from "default"
}

TEST(RequestCtxValues, PutValueWritesTheExchange) {
  struct {
    const char* name;
    std::string key;
    lang::Value value;
    std::string readKey;
    std::string want;
    bool wantParam;  // the value is also recorded in the parameter map
  } rows[] = {
      {"uri", "_ctx.request.uri", "http://other.org/n?z=9", "_ctx.request.uri", "string http://other.org/n?z=9", true},
      {"path", "_ctx.request.path", "/new/path", "_ctx.request.uri", "string http://h/new/path?q=1", true},
      {"host", "_ctx.request.host", "example.net", "_ctx.request.host", "string example.net", true},
      {"method", "_ctx.request.method", "DELETE", "_ctx.request.method", "string DELETE", true},
      {"body", "_ctx.request.body", "xyz", "_ctx.request.body", "string xyz", true},
      {"header", "_ctx.request.header.X-A", "va", "_ctx.request.header.X-A", "string va", false},
      {"header with a number", "_ctx.request.header.X-N", 12, "_ctx.request.header.X-N", "string 12", false},
      {"query argument", "_ctx.request.query_args.q", "2", "_ctx.request.uri", "string http://h/p?q=2", false},
      {"response body", "_ctx.response.body", "rb", "_ctx.response.body", "string rb", true},
      {"response header", "_ctx.response.header.X-B", "vb", "_ctx.response.header.X-B", "string vb", false},
      {"content type", "_ctx.response.content_type", "text/html", "_ctx.response.content_type", "string text/html",
       true},
      {"status number", "_ctx.response.status", 404, "_ctx.response.status", "int 404", true},
      {"status with fraction", "_ctx.response.status", "404.7", "_ctx.response.status", "int 404", true},
      {"null writes empty text", "_ctx.request.body", nullptr, "_ctx.request.body", "string ", false},
  };
  for (const auto& row : rows) {
    // A new context for each row keeps one write from showing up in the next row's parameter map
    // or exchange.
    auto ctx = newValuesCtx("http://h/p?q=1", "{}");
    auto prev = ctx->PutValue(row.key, row.value);
    ASSERT_TRUE(prev.has_value()) << row.name << ": " << prev.error().Error();
    // The result is null even where the exchange already held something, such as status 201, so
    // the old live value is not what PutValue returns for these keys.
    EXPECT_TRUE(prev->IsNull()) << row.name;
    EXPECT_EQ(describe(ctx->GetValue(row.readKey)), row.want) << row.name;
    // Get looks at the parameter map alone, which separates a recorded value from one that only
    // reached the exchange.
    lang::Value recorded = ctx->Get(row.key);
    EXPECT_EQ(!recorded.IsNull(), row.wantParam) << row.name;
    if (row.wantParam) {
      // In the fraction row the status reads as int 404 while the parameter still holds the text
      // "404.7".
      EXPECT_EQ(recorded, row.value) << row.name;  // the value itself, not its text
    }
  }
}

// A single header or argument is addressed by four elements, as in _ctx.request.header.X-A. These
// keys have three or five, and PutValue reports success for all of them, so only Get can show
// whether the value was stored or ignored.
TEST(RequestCtxValues, PutValueHeaderPathsOfOtherLengths) {
  // Request header paths never reach the parameter map.
  for (std::string key : {"_ctx.request.header", "_ctx.request.header.A.B"}) {
    auto ctx = newValuesCtx("http://h/p");
    auto r = ctx->PutValue(key, "v");
    ASSERT_TRUE(r.has_value()) << key;
    EXPECT_TRUE(ctx->Get(key).IsNull()) << key;
  }
  // Response header and query argument paths of another length are stored as
  // parameters.
  for (std::string key : {"_ctx.response.header", "_ctx.response.header.A.B", "_ctx.request.query_args"}) {
    auto ctx = newValuesCtx("http://h/p");
    ASSERT_TRUE(ctx->PutValue(key, "v").has_value()) << key;
    EXPECT_EQ(ctx->Get(key), lang::Value("v")) << key;
  }
}

// A fraction is cut at its point, so "404.7" is accepted as 404 elsewhere, but ".5" has no digits
// before the point and is refused with its whole text in the message. A refused value must change
// neither the status nor the parameter map.
TEST(RequestCtxValues, PutValueStatusErrors) {
  struct {
    lang::Value value;
    std::string wantErr;
  } rows[] = {
      {"abc", R"(strconv.Atoi: parsing "abc": invalid syntax)"},
      {".5", R"(strconv.Atoi: parsing ".5": invalid syntax)"},
      {"", R"(strconv.Atoi: parsing "": invalid syntax)"},
  };
  for (const auto& row : rows) {
    auto ctx = newValuesCtx("http://h/");
    auto r = ctx->PutValue("_ctx.response.status", row.value);
    ASSERT_FALSE(r.has_value()) << lang::Sprint(row.value);
    EXPECT_EQ(r.error().Error(), row.wantErr);
    EXPECT_EQ(ctx->Response.StatusCode(), 201);  // the status stays
    EXPECT_TRUE(ctx->Get("_ctx.response.status").IsNull());
  }
}

TEST(RequestCtxValues, PutValueJSONBody) {
  struct {
    const char* name;
    std::string body;
    std::string key;
    std::string value;  // raw JSON
    std::string wantBody;
    std::string wantErr;
  } rows[] = {
      {"replace", R"({"a":1,"b":2})", "_ctx.request.body_json.a", R"("x")", R"({"a":"x","b":2})", ""},
      {"add member", R"({"a":1})", "_ctx.request.body_json.b", "true", R"({"a":1,"b":true})", ""},
      {"add nested levels", R"({"a":1})", "_ctx.request.body_json.o.p", "5", R"({"a":1,"o":{"p":5}})", ""},
      {"into an empty object", "{}", "_ctx.request.body_json.a", "1", R"({"a":1})", ""},
      {"scalar in the way", R"({"a":1})", "_ctx.request.body_json.a.b", "2", R"({"a":{"b":2}})", ""},
      {"three elements", R"({"a":1})", "_ctx.request.body_json", "2", R"({"a":1})",
       "invalid json key:_ctx.request.body_json"},
      {"not JSON keeps the body", "plain", "_ctx.request.body_json.a", "2", "plain", "Malformed JSON error"},
  };
  for (const auto& row : rows) {
    auto ctx = newValuesCtx("http://h/", row.body);
    // Sets a coding beforehand so that its removal by a successful write can be seen.
    ctx->Request.Header.SetContentEncoding("identity");
    auto r = ctx->PutValue(row.key, row.value);
    EXPECT_EQ(r ? "" : r.error().Error(), row.wantErr) << row.name;
    // Checked for the failing rows as well, where the body has to stay exactly as it was.
    EXPECT_EQ(ctx->Request.Body(), row.wantBody) << row.name;
    if (row.wantErr.empty()) {
      EXPECT_EQ(ctx->Request.Header.ContentEncoding(), "") << row.name;  // a raw body has no coding
      EXPECT_EQ(ctx->Get(row.key), lang::Value(row.value)) << row.name;
    }
  }
  // The response side starts from the helper's body, whose total is 3. The text "9" lands as a
  // bare number because it is raw JSON.
  auto ctx = newValuesCtx("http://h/");
  ASSERT_TRUE(ctx->PutValue("_ctx.response.body_json.hits.total", "9").has_value());
  EXPECT_EQ(ctx->Response.Body(), R"({"hits":{"total":9}})");
}

TEST(RequestCtxValues, PlainKeysAreParameters) {
  auto ctx = newValuesCtx("http://h/p");
  // Without the leading underscore this is an ordinary parameter name, however much it resembles a
  // request key, so the request's path stays /p.
  auto first = ctx->PutValue("request.path", "x");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->IsNull());
  auto second = ctx->PutValue("request.path", "y");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, lang::Value("x"));  // the previous value comes back
  EXPECT_EQ(ctx->Path(), "/p");
  EXPECT_EQ(describe(ctx->GetValue("request.path")), "string y");
}

TEST(RequestCtxValues, FlowProcessAndDestinations) {
  auto ctx = newValuesCtx("http://h/");
  // Steps are dropped while EnrichedMetadata is off. Had this one been kept, the later result
  // would be a->a->b.
  ctx->AddFlowProcess("a");
  EXPECT_EQ(ctx->GetFlowProcess(), "");
  ctx->EnrichedMetadata = true;
  ctx->AddFlowProcess("a");
  ctx->AddFlowProcess("b");
  EXPECT_EQ(ctx->GetFlowProcess(), "a->b");
  // Destinations are appended in call order and repeats are kept, so this is a history and not a
  // set.
  ctx->SetDestination("x");
  ctx->SetDestination("y");
  ctx->SetDestination("x");
  EXPECT_EQ(ctx->Destination(), (std::vector<std::string>{"x", "y", "x"}));
  // Reset has to clear both lists, or a reused context would carry them into its next exchange.
  ctx->Reset();
  EXPECT_EQ(ctx->GetFlowProcess(), "");
  EXPECT_TRUE(ctx->Destination().empty());
}

TEST(RequestCtxValues, CallerContext) {
  RequestCtx ctx;
  EXPECT_FALSE(ctx.Context().Done());  // the background context
  auto [c, cancel] = lang::WithCancel(lang::Background());
  ctx.SetContext(c);
  // Still open before cancel() runs, which proves that the final check sees the caller's
  // cancellation and not a context that was done from the start.
  EXPECT_FALSE(ctx.Context().Done());
  cancel();
  EXPECT_TRUE(ctx.Context().Done());
}

}  // namespace
}  // namespace framework::lib::briskhttp
