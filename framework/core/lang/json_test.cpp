/*
 * Pins down the JSON library's behaviour against Go's rules: which text it accepts, which bytes it
 * writes and how its errors are worded. Most tests are tables of input and expected text, pushed
 * through small helpers that parse a text, write the result back compactly and turn a failure into
 * a string that can be compared like any other. Described records then go through encoding and
 * decoding, with one filled document and its exact JSON shared by both directions. Other tests
 * compare the two parse paths on mutated texts, check how much memory the parser caches keep, and
 * run threads at once.
 */
#include "framework/core/lang/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "framework/core/lang/json_internal.h"

namespace lang = framework::core::lang;
namespace json = framework::core::lang::json;
using lang::Value;

namespace jsontest {

// Base of Doc, whose keys are lifted into Doc's own object ahead of Doc's members. The two tags
// differ on purpose: a default Owner disappears from the output, while a default Version is still
// written as 0.
struct Meta {
  std::string Owner;
  int Version = 0;
};
DESCRIBE_RECORD(Meta, NO_BASES, (Owner, R"(json:"owner,omitempty")"), (Version, R"(json:"version")"));

// The defaulted equality is what lets the round-trip test compare whole optionals and vectors of
// points with one EXPECT_EQ.
struct Point {
  double Lat = 0;
  double Lon = 0;
  bool operator==(const Point&) const = default;
};
DESCRIBE_RECORD(Point, NO_BASES, (Lat, R"(json:"lat")"), (Lon, R"(json:"lon")"));

// Held by Doc through an inline tag, so its "note" key appears directly in Doc's object instead of
// inside a nested one.
struct Extra {
  std::string Note;
};
DESCRIBE_RECORD(Extra, NO_BASES, (Note, R"(json:"note")"));

// One member of every kind.
struct Doc : Meta {
  std::string Name;
  // The tag "-" keeps this member out of JSON in both directions. FilledDoc sets it to "hidden" so
  // that a leak into the output would break the comparison.
  std::string Secret;
  // The trailing comma in the tag "-," changes its meaning: the member is written, and its key is
  // a literal "-".
  std::string Dash;
  // With the ",string" option the number travels inside quotes: 42 is written as "42", and a bare
  // 5 is refused when decoding.
  int Count = 0;
  int64_t Big = 0;
  // Decoding must check the range 0 to 255: 300 and -1 are errors and do not wrap.
  uint8_t Small = 0;
  bool Enabled = false;
  double Ratio = 0;
  float F32 = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  // An absent Location is left out because of omitempty. Home has no such option, so a null
  // pointer is written as "home":null.
  std::optional<Point> Location;
  std::shared_ptr<Point> Home;
  std::vector<Point> Path;
  lang::Value Any;
  lang::Duration Timeout;
  lang::Time Created;
  // A vector of uint8_t is written as a base64 string, unlike the other vectors here, which become
  // arrays. An empty one gives "".
  std::vector<uint8_t> Blob;
  // When absent it adds no key at all. When decoding, meeting "note" in the outer object is enough
  // to create it.
  std::optional<Extra> More;
  // With an empty tag the member's own name, "Untagged", serves as the key.
  std::string Untagged;
};
// kFilledJson expects the base's keys first and then the keys in this order, so adding, moving or
// retagging a member here means changing that text and the default-value text in
// OmitemptyAndAbsentMembers.
DESCRIBE_RECORD(Doc, BASES(Meta),
                (Name, R"(json:"name")"),
                (Secret, R"(json:"-")"),
                (Dash, R"(json:"-,")"),
                (Count, R"(json:"count,string")"),
                (Big, R"(json:"big")"),
                (Small, R"(json:"small")"),
                (Enabled, R"(json:"enabled,omitempty")"),
                (Ratio, R"(json:"ratio")"),
                (F32, R"(json:"f32")"),
                (Tags, R"(json:"tags,omitempty")"),
                (Counts, R"(json:"counts")"),
                (Location, R"(json:"location,omitempty")"),
                (Home, R"(json:"home")"),
                (Path, R"(json:"path")"),
                (Any, R"(json:"any")"),
                (Timeout, R"(json:"timeout")"),
                (Created, R"(json:"created")"),
                (Blob, R"(json:"blob")"),
                (More, R"(inline:"")"),
                (Untagged, ""));

// Go's dominant-field rules.
struct Named {
  std::string Name;
  int Shared = 0;
};
DESCRIBE_RECORD(Named, NO_BASES, (Name, R"(json:"name")"), (Shared, ""));
struct Other {
  int Shared = 0;
};
DESCRIBE_RECORD(Other, NO_BASES, (Shared, ""));
// Sets up both kinds of key conflict. Label claims "name", which Named also uses one level deeper,
// and both bases offer "Shared" at the same depth. Plain C++ access to Shared is ambiguous as
// well, so the test names the base explicitly.
struct Shadow : Named, Other {
  std::string Label;
};
DESCRIBE_RECORD(Shadow, BASES(Named, Other), (Label, R"(json:"name")"));

struct Tiny {
  int A = 0;
};
DESCRIBE_RECORD(Tiny, NO_BASES, (A, R"(json:"a")"));

// Used by one test only, so its JSON plan is first built by racing threads.
struct Racy : Tiny {
  std::vector<std::string> L;
};
DESCRIBE_RECORD(Racy, BASES(Tiny), (L, R"(json:"l")"));

// A type with its own JSON form that is written through the writer itself,
// as SecretString's is.
struct Nested {
  std::string Text;
};

}  // namespace jsontest

// A specialization must be declared before the first use that would instantiate the template, so
// it stands between Nested and the description of WithNested, and the jsontest namespace is closed
// around it.
template <>
struct lang::TypeTraits<jsontest::Nested> {
  static const lang::TypeInfo& Get() {
    // The description is built once, on the first call. Initialization of a function-local static
    // is thread-safe, and later callers get a reference to the same object.
    static const lang::TypeInfo info = [] {
      lang::TypeInfo t;
      t.repr = lang::Repr::Custom;
      t.kind = lang::Kind::String;
      t.go_type = "jsontest.Nested";
      t.to_value = [](const void* o) -> Value { return Value(static_cast<const jsontest::Nested*>(o)->Text); };
      t.is_zero = [](const void* o) { return static_cast<const jsontest::Nested*>(o)->Text.empty(); };
      t.is_empty = t.is_zero;
      t.write_json = [](std::string& out, const void* o) {
        std::string text, tiny;
        (void)json::Write(text, Value(static_cast<const jsontest::Nested*>(o)->Text));
        jsontest::Tiny inner;
        inner.A = 7;
        // A failed inner encode turns into "?", so it shows up as a mismatch in the expected text
        // instead of dereferencing an error result.
        tiny = json::Encode(inner).value_or("?");
        out += "[" + text + "," + tiny + "]";
      };
      return t;
    }();
    return info;
  }
};

namespace jsontest {

// Tail follows the custom member so that the test also sees whether writing carries on correctly
// after the hook returns.
struct WithNested {
  Nested N;
  std::string Tail;
};
DESCRIBE_RECORD(WithNested, NO_BASES, (N, R"(json:"n")"), (Tail, R"(json:"tail")"));

}  // namespace jsontest

namespace {

using jsontest::Doc;

// The sum is formed in nanoseconds before the cast, and nanos count forward from the given second
// even before 1970: TimeOf(-1, 500000000) is 23:59:59.5 on 1969-12-31. The largest pair used
// below, 9223372036 and 854775807, lands exactly on the int64 maximum.
lang::Time TimeOf(int64_t unix_seconds, int64_t nanos = 0) {
  return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::seconds(unix_seconds) +
                                                                     std::chrono::nanoseconds(nanos)));
}

// Folds a write failure into the returned text with an "ERROR: " prefix, so one table can hold
// rows that succeed and rows that fail.
std::string Compact(const Value& v) {
  std::string out;
  lang::error e = json::Write(out, v);
  return e ? "ERROR: " + e.Error() : out;
}

// Parses and writes back, using the same prefix for parse errors. A test through this helper
// covers parser and writer together and cannot tell by itself which of them went wrong.
std::string Reencode(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return "ERROR: " + v.error().Error();
  return Compact(*v);
}

// Keys come out sorted and HTML characters escaped. The id is 2^53 + 1, which a double cannot
// hold: going through float64 would turn it into 9007199254740992.
TEST(JsonParseTest, SystemExample) {
  EXPECT_EQ(Reencode(R"({"b":1,"a":"<x>&","id":9007199254740993,"u":"\u2028"})"),
            R"({"a":"\u003cx\u003e\u0026","b":1,"id":9007199254740993,"u":"\u2028"})");
}

TEST(JsonParseTest, ReencodedTexts) {
  // 2000 levels exceed simdjson's default depth limit of 1024 yet stay below the 10000 levels
  // accepted in NestingUpToGoLimit, so the text must still parse.
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  struct {
    const char* name;
    std::string in;
    // Some literals are split, as in "\xBD" "A\"", because a hex escape swallows every hex digit
    // after it. Keys are ordered as raw bytes, so "B" precedes "a" and "é" comes last. Several
    // keys agree in their first eight bytes, so the order has to be settled by later bytes or by
    // length.
    std::string want;
  } rows[] = {
      {"duplicate keys: last wins", R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
      {"numbers keep their digits", "[1.0,1e2,-0,0.10,1E5,-1.5e-7,0]", "[1.0,1e2,-0,0.10,1E5,-1.5e-7,0]"},
      {"big integers", "[123456789012345678901234567890,18446744073709551615,-9223372036854775808]",
       "[123456789012345678901234567890,18446744073709551615,-9223372036854775808]"},
      {"keys sorted by bytes", R"({"b":1,"B":2,"a":3,"é":4})", R"({"B":2,"a":3,"b":1,"é":4})"},
      {"keys sharing their first bytes",
       R"({"abcdefghij":1,"ab\u0000":2,"abcdefghi":3,"ab":4,"abcdefgh":5,"abcdefghY":6,"abcdefghi":7})",
       R"({"ab":4,"ab\u0000":2,"abcdefgh":5,"abcdefghY":6,"abcdefghi":7,"abcdefghij":1})"},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"lone high surrogate", R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {"high surrogate then letter", R"("\ud800\u0041")", "\"\xEF\xBF\xBD" "A\""},
      {"lone low surrogate", R"("\udc00x")", "\"\xEF\xBF\xBDx\""},
      {"invalid byte", "\"a\xff" "b\"", "\"a\xEF\xBF\xBD" "b\""},
      {"truncated sequence", "\"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong", "\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"invalid UTF-8 in a key", "{\"k\xff\":1}", "{\"k\xEF\xBF\xBD\":1}"},
      {"short escapes", R"("\/\b\f\n\r\t\"\\")", R"("/\b\f\n\r\t\"\\")"},
      {"control characters", R"("\u0000\u001f\u007f")", "\"\\u0000\\u001f\x7f\""},
      {"raw separators", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"non-ASCII kept", "\"caf\xC3\xA9 \xE6\x97\xA5\"", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"white space", " \t\n{ \"a\" : [ 1 , 2 ] } \r\n", R"({"a":[1,2]})"},
      {"empty containers", "[[[]],{},[{}]]", "[[[]],{},[{}]]"},
      {"literals", "[true,false,null]", "[true,false,null]"},
      {"top-level scalar", "  -0.0 ", "-0.0"},
      {"top-level string", R"("x")", R"("x")"},
      {"nesting deeper than simdjson allows", deep, deep},
      {"numbers in nested lists with white space after them",
       "[[[[1 ,\t2.50\n],[ -0\r\n]],[ ]],{\"a\":[[[7 ]]]}]", R"([[[[1,2.50],[-0]],[]],{"a":[[[7]]]}])"},
  };
  for (const auto& row : rows) EXPECT_EQ(Reencode(row.in), row.want) << row.name;
}

// A number stays a Number carrying its original text, so the 2^53 + 1 id converts to int64
// exactly, while 1.5 still compares equal to a Value built from a double.
TEST(JsonParseTest, DecodedKinds) {
  auto v = json::Parse(R"({"n":9007199254740993,"f":1.5,"s":"x","l":[1],"m":{},"t":true,"z":null})");
  ASSERT_TRUE(v) << v.error().Error();
  EXPECT_TRUE(v->IsPlainMap());
  EXPECT_EQ(v->Find("n")->kind(), lang::Kind::Number);
  EXPECT_EQ(v->Find("n")->NumberText(), "9007199254740993");
  int64_t id = 0;
  EXPECT_TRUE(v->Find("n")->NumberToInt64(id));
  EXPECT_EQ(id, 9007199254740993LL);
  EXPECT_EQ(*v->Find("f"), Value(1.5)) << "numbers equal float64 values";
  EXPECT_EQ(v->Find("l")->GoType(), "[]interface {}");
  EXPECT_TRUE(v->Find("m")->IsPlainMap());
  EXPECT_TRUE(v->Find("z")->IsNull());
}

// Numbers of many digits decode to the nearest float64, as C++ literals do.
TEST(JsonParseTest, LongNumbersDecodeToTheNearestFloat64) {
  // The compiler's conversion of the same digits serves as the reference. 2.4703282292062328e-324
  // is just above half the smallest subnormal and must round up to it, not down to zero. 1e-400
  // quietly becomes 0, whereas overflow such as 1e400 is an error in SyntaxErrorTexts.
  struct {
    const char* text;
    double want;
  } rows[] = {
      {"0.1000000000000000055511151231257827", 0.1000000000000000055511151231257827},
      {"0.714006105091004014094001", 0.714006105091004014094001},
      {"-0.0695101169552283000166011206", -0.0695101169552283000166011206},
      {"0.0954373007707018010870e20", 0.0954373007707018010870e20},
      {"0.590981312127010101808e-22", 0.590981312127010101808e-22},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"3.14159265358979323846264338327950288", 3.14159265358979323846264338327950288},
      {"2.4703282292062328e-324", 2.4703282292062328e-324},
      {"1e-400", 0.0},
  };
  for (const auto& row : rows) {
    auto v = json::Parse(std::string("[") + row.text + "]");
    ASSERT_TRUE(v) << row.text << ": " << v.error().Error();
    const Value& n = v->AsList()[0];
    // The comparison is exact, with no tolerance, so a result off by one unit in the last place
    // fails.
    EXPECT_EQ(n.AsFloat(), row.want) << row.text;
    EXPECT_EQ(n.NumberText(), row.text);
  }
}

TEST(JsonParseTest, SyntaxErrorTexts) {
  struct {
    // Where the text stops matters. Ending inside a string, array or object reports an unexpected
    // end, but ending inside a literal or number reports a space as the offending character, as
    // for "tru" or "1.". In "01" the 0 is already a complete value, so the 1 is blamed as
    // following it.
    std::string in;
    // The offending byte is shown as the code point of the same value, not as part of a UTF-8
    // sequence: a byte order mark is reported by its first byte EF as U+00EF, spelled C3 AF here.
    // The last two rows are well-formed JSON and fail only because float64 cannot hold the number.
    std::string want;
  } rows[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"fxlse", "invalid character 'x' in literal false (expecting 'a')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\xC2\xA0", "invalid character '\xC3\x82' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[1, -1e999]", "json: cannot unmarshal number -1e999 into Go value of type float64"},
  };
  for (const auto& row : rows) {
    auto v = json::Parse(row.in);
    ASSERT_FALSE(v) << row.in;
    EXPECT_EQ(v.error().Error(), row.want) << row.in;
  }
}

// A thread keeps a parser only for small texts and larger texts share a
// pool of a few, so threads that once read (and wrote back) a large text do
// not each keep several times its size.
TEST(JsonParseTest, KeptParsersStaySmallAfterLargeTexts) {
  // Appends whole elements until the size is reached, so the result is slightly longer than asked
  // for. The ids start at 2^53 + 1 and must therefore survive as exact digits.
  auto list_of = [](size_t bytes) {
    std::string s = "[";
    for (int i = 0; s.size() < bytes; ++i) {
      if (i) s += ',';
      s += R"({"id":)" + std::to_string(9007199254740993LL + i) + R"(,"name":"item number )" + std::to_string(i) +
           R"(","tags":["a","b"],"price":)" + std::to_string(i) + ".25}";
    }
    return s + "]";
  };
  std::string wide = "{";  // more members than the builder's kept stacks hold
  for (size_t i = 0; i < 3 * json::internal::kParserScratchValues; ++i) {
    wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  wide += "}";
  // The small text comes last so that each thread also handles an ordinary document after the
  // large ones, with the cache limits checked after every text.
  const std::vector<std::string> texts = {list_of(1 << 20), list_of(5 << 20), wide, R"({"a":[1,2]})"};
  // The reference results are produced on this thread before any worker starts. The workers then
  // only read them, which needs no lock.
  std::vector<std::string> want;
  for (const std::string& t : texts) want.push_back(Reencode(t));
  // The other references come from the code under test itself, so one of them is checked against a
  // literal.
  ASSERT_EQ(want[3], R"({"a":[1,2]})");

  // Workers count failures in atomics and the main thread asserts on the totals after the join.
  std::atomic<int> wrong{0}, kept_too_much{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (size_t i = 0; i < texts.size(); ++i) {
        if (Reencode(texts[i]) != want[i]) ++wrong;
        // Read on the worker itself right after its round trip, while whatever that text left
        // behind is still held.
        json::internal::ParserCacheUse use = json::internal::ParserCacheInUse();
        if (use.thread_bytes > json::internal::kThreadParserBytes ||
            use.thread_scratch_values > json::internal::kParserScratchValues ||
            json::internal::WriteBufferKept() > json::internal::kWriteBufferKeep) {
          ++kept_too_much;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(kept_too_much.load(), 0);
  // Taken after the joins, when no worker can still be changing the pool. The lower bound of one
  // matters as much as the limits: a pool that kept nothing would otherwise pass.
  json::internal::ParserCacheUse use = json::internal::ParserCacheInUse();
  EXPECT_LE(use.pooled_parsers, json::internal::kParserPoolSize);
  EXPECT_GE(use.pooled_parsers, 1u) << "the 1 MiB text leaves a parser for the next one";
  EXPECT_LE(use.pooled_bytes, json::internal::kPooledParserBytes) << "the 5 MiB text's parser is not kept";
}

// Runs fn on a thread with a stack of `bytes` (deep documents recurse; the
// sanitizers make frames several times larger).
void RunWithStack(size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create needs, so fn
  // is handed over by address. That address stays valid because this function joins the thread
  // before it returns.
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // ASSERT macros return from the enclosing function, which therefore has to return void. If
  // creation fails, the join is skipped, since there is no thread to wait for.
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonParseTest, NestingUpToGoLimit) {
  // Gives the thread 256 MiB of stack. The parsed value is local to the lambda, so parsing,
  // writing and destroying the 10000 nested lists all happen on that stack and not on the
  // caller's. One level more, 10001, must be an error and not a crash.
  RunWithStack(256 << 20, [] {
    std::string ok = std::string(10000, '[') + std::string(10000, ']');
    auto v = json::Parse(ok);
    ASSERT_TRUE(v) << "Go allows 10000 levels";
    EXPECT_EQ(Compact(*v), ok);
    auto deep = json::Parse(std::string(10001, '[') + std::string(10001, ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().Error(), "invalid character '[' exceeded max depth");
  });
}

// Random mutations of valid texts: the simdjson path and the Go-compatible
// path must agree on acceptance, on the decoded value and on error texts.
TEST(JsonParseTest, FastAndGoCompatiblePathsAgree) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,2.5,-3e4,"x\"y",{"b":null}],"c":true,"d":false})",
      R"([{"id":9007199254740993,"s":"\u00e9\ud83d\ude00"},[],{},0,-0.0])",
      R"({"k":"v","n":{"m":{"o":[true,false,null,"<&>"]}}})",
      "\"caf\xC3\xA9\"",
      R"([[[[[ 1 ],[ "a" ]]],{"x":[[ -0 ,1E+2]]}]] )",
      R"( {"abcdefghij":1,"ab":2,"abcdefgh":{"q":[{"w":[1,2,3]}]},"ab":3} )",
  };
  // Weighted towards brackets, digits and the letters of true, false and null, so that edits often
  // land near valid JSON. The bytes C3, A9 and FF produce broken UTF-8.
  const std::string alphabet = "{}[],:\"\\ 0123456789-+.eEtrufalsn\xC3\xA9\xFFx\n";
  // The fixed seed makes each run produce the same mutants, so a failure can be repeated.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    // Makes one to three edits, each an erase, an insert or an overwrite. The check for an empty
    // string is needed because the position is taken modulo the size.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = rng() % s.size();
      switch (rng() % 3) {
        case 0: s.erase(pos, 1); break;
        case 1: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        default: s[pos] = alphabet[rng() % alphabet.size()];
      }
    }
    auto fast = json::Parse(s);
    auto slow = json::internal::ParseGoCompatible(s);
    // Must be an ASSERT: the branch below follows fast alone and then reads the same side of slow,
    // which is valid only if both agree.
    ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(slow))
        << s << "\nfast: " << (fast ? Compact(*fast) : fast.error().Error())
        << "\nslow: " << (slow ? Compact(*slow) : slow.error().Error());
    if (fast) {
      ++accepted;
      EXPECT_EQ(Compact(*fast), Compact(*slow)) << s;
    } else {
      EXPECT_EQ(fast.error().Error(), slow.error().Error()) << s;
    }
  }
  // Guards against a hollow pass. If nearly every mutant were rejected, decoded values would
  // hardly be compared.
  EXPECT_GT(accepted, 100);
}

TEST(JsonWriteTest, Floats) {
  struct {
    // Exponent form starts at 1e21 and below 1e-6, so 1e20 is written out in full and 1e-6 becomes
    // 0.000001. A positive exponent has a plus sign and a small one has no leading zero: 1e+21,
    // 1e-7. The digits are the fewest that read back to the same value.
    double f;
    int bits;
    const char* want;
  } rows[] = {
      {1e21, 64, "1e+21"},
      {1e20, 64, "100000000000000000000"},
      {1e-7, 64, "1e-7"},
      {1e-6, 64, "0.000001"},
      {1.5e-10, 64, "1.5e-10"},
      {123.456, 64, "123.456"},
      {-0.0, 64, "-0"},
      {0, 64, "0"},
      {0.1 + 0.2, 64, "0.30000000000000004"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {123456789, 64, "123456789"},
      {-2.5e25, 64, "-2.5e+25"},
      {0.1, 32, "0.1"},
      {1e21, 32, "1e+21"},
      {16777216, 32, "16777216"},
  };
  for (const auto& row : rows) {
    // The width must reach the Value, because the shortest digits depend on it: 0.1 as a float is
    // "0.1", but widened to double first it would be written as 0.10000000149011612.
    Value v = row.bits == 32 ? Value(static_cast<float>(row.f)) : Value(row.f);
    EXPECT_EQ(Compact(v), row.want) << row.f << " bits " << row.bits;
  }
  EXPECT_EQ(Compact(Value(std::nan(""))), "ERROR: json: unsupported value: NaN");
  EXPECT_EQ(Compact(Value(std::numeric_limits<double>::infinity())), "ERROR: json: unsupported value: +Inf");
  EXPECT_EQ(Compact(Value(-std::numeric_limits<float>::infinity())), "ERROR: json: unsupported value: -Inf");
}

TEST(JsonWriteTest, ValueKinds) {
  // The row passes this object's address to NativeOf. Static storage keeps the address valid for
  // as long as a Value might refer to it.
  static const lang::NativeType kNative{"*x.Thing"};
  Value mapstr = Value::NewMapStr();
  mapstr.MutableMap()["z"] = 1;
  mapstr.MutableMap()["a"] = Value::TypedList({Value("s")}, lang::Kind::String);
  struct {
    const char* name;
    Value v;
    const char* want;
  } rows[] = {
      {"int8", Value::Int8(-5), "-5"},
      {"uint64 max", Value::Uint64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"int64 min", Value::Int64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"bytes", Value::Bytes("hello"), R"("aGVsbG8=")"},
      {"bytes one", Value::Bytes("h"), R"("aA==")"},
      {"bytes empty", Value::Bytes(""), R"("")"},
      {"duration", Value(lang::Duration::Milliseconds(1500)), "1500000000"},
      {"time utc", Value(TimeOf(1, 500000000)), R"("1970-01-01T00:00:01.5Z")"},
      {"time before 1970", Value(TimeOf(-1, 500000000)), R"("1969-12-31T23:59:59.5Z")"},
      {"time nanos", Value(TimeOf(1715000000, 123456789)), R"("2024-05-06T12:53:20.123456789Z")"},
      {"time east", Value::TimeIn(TimeOf(1714996800), 7200), R"("2024-05-06T14:00:00+02:00")"},
      {"time west", Value::TimeIn(TimeOf(1714996800), -(5 * 3600 + 30 * 60)), R"("2024-05-06T06:30:00-05:30")"},
      {"mapstr", mapstr, R"({"a":["s"],"z":1})"},
      {"escaped keys", Value(lang::Map{{"<k>", Value(1)}}), R"({"\u003ck\u003e":1})"},
      {"invalid UTF-8 written as an escape", Value("a\xff"), R"("a\ufffd")"},
      {"controls", Value(std::string("\x01\x1f\b\f", 4)), R"("\u0001\u001f\b\f")"},
      {"native", Value::NativeOf(nullptr, &kNative), "ERROR: json: unsupported type: *x.Thing"},
      {"null", Value(), "null"},
      {"number digits", Value::Number("1e2"), "1e2"},
  };
  for (const auto& row : rows) EXPECT_EQ(Compact(row.v), row.want) << row.name;
}

TEST(JsonWriteTest, LongStringsWithManyEscapes) {
  // Each 8-byte piece grows to 26 bytes, so 40000 bytes of input become 130002 with the quotes. An
  // output buffer sized from the input length must therefore grow along the way.
  std::string in, want = "\"";
  for (int i = 0; i < 5000; ++i) {
    in += "<\xE2\x80\xA8\xff\x01\xC3\xA9";
    want += "\\u003c\\u2028\\ufffd\\u0001\xC3\xA9";
  }
  want += "\"";
  EXPECT_EQ(Compact(Value(in)), want);
}

// Strings are scanned in wide steps (long ones checked for valid UTF-8
// first), short ones and the ends of long ones in words that may overlap;
// every escape must still be found wherever it falls.
TEST(JsonWriteTest, EscapesInLongValidStrings) {
  struct {
    const char* name;
    // Euro sign and U+2027 share leading bytes with the two separators that need escaping, so the
    // test on E2 must look at the bytes after it. The control row gives its length explicitly
    // because it ends in a NUL, which would otherwise cut the string short.
    std::string piece, want;
  } rows[] = {
      {"other E2 sequences stay", "\xE2\x82\xAC\xE2\x80\xA7", "\xE2\x82\xAC\xE2\x80\xA7"},
      {"line separator", "\xE2\x80\xA8", "\\u2028"},
      {"paragraph separator", "\xE2\x80\xA9", "\\u2029"},
      {"control characters", std::string("\x01\x1f\n\t\0", 5), "\\u0001\\u001f\\n\\t\\u0000"},
      {"DEL and non-ASCII stay", "\x7f\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\x7f\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"quotes and HTML", "\"\\<>&", "\\\"\\\\\\u003c\\u003e\\u0026"},
      {"a truncated sequence makes the string invalid", "\xE2\x80", "\\ufffd\\ufffd"},
  };
  for (const auto& row : rows) {
    for (size_t at = 0; at <= 40; ++at) {  // every offset within and around the 8- and 16-byte steps
      // The tail lengths lie around 8 and 16 so that the piece also falls near the end of the
      // string, where the last word overlaps bytes already scanned. An escape there must be
      // written once, not twice.
      for (size_t after : {0, 1, 7, 8, 9, 15, 16, 17, 40}) {
        std::string head(at, 'a');
        std::string tail(after, 'z');
        std::string in = head + row.piece + tail;
        EXPECT_EQ(Compact(Value(in)), "\"" + head + row.want + tail + "\"")
            << row.name << " at " << at << " before " << after;
      }
    }
  }
}

// A type's own write_json may call the writer again while the outer
// document is being written on the same thread.
TEST(JsonWriteTest, NestedWritesKeepTheOuterDocument) {
  jsontest::WithNested w;
  w.N.Text = "<inner>";
  w.Tail = std::string(100, 't');
  const std::string want = R"({"n":["\u003cinner\u003e",{"a":7}],"tail":")" + w.Tail + R"("})";
  auto text = json::Encode(w);
  ASSERT_TRUE(text) << text.error().Error();
  EXPECT_EQ(*text, want);
  // Write appends to what the string already holds, so the prefix has to survive the nested writer
  // calls made by the custom member.
  std::string out = "prefix:";
  ASSERT_FALSE(json::Write(out, lang::FromRecord(w)));
  EXPECT_EQ(out, "prefix:" + want);
}

TEST(JsonWriteTest, Cycles) {
  Value m = Value::NewMap();
  // Copying a Value that holds a map shares the map, so m now contains itself. The writer has to
  // notice this and return an error where plain recursion would never end.
  m.MutableMap()["self"] = m;
  EXPECT_EQ(Compact(m), "ERROR: json: unsupported value: encountered a cycle via map[string]interface {}");
  m.MutableMap().clear();  // breaks the reference cycle
  Value l = Value::NewList();
  l.MutableList().push_back(l);
  EXPECT_EQ(Compact(l), "ERROR: json: unsupported value: encountered a cycle via []interface {}");
  // The list holds a reference to itself as well and would not be freed without this.
  l.MutableList().clear();
}

// The two string arguments are a line prefix and the indent for one level. The first line gets no
// prefix; later lines get it plus one indent per depth, so "d" at depth 3 has 1 + 3 = 4 spaces.
// Empty containers stay on one line, and punctuation inside strings is left alone.
TEST(JsonWriteTest, Indent) {
  struct {
    const char* in;
    const char* want;
  } rows[] = {
      {R"({"a":1})", "{\n  \"a\": 1\n }"},
      {R"({"a":[],"b":{},"c":[1,{"d":null}],"e":"x:,{"})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n   1,\n   {\n    \"d\": null\n   }\n  ],\n  \"e\": \"x:,{\"\n }"},
      {"[]", "[]"},
      {"5", "5"},
  };
  for (const auto& row : rows) {
    auto v = json::Parse(row.in);
    ASSERT_TRUE(v) << row.in;
    std::string out;
    ASSERT_FALSE(json::WriteIndent(out, *v, " ", " ")) << row.in;
    EXPECT_EQ(out, row.want) << row.in;
  }
}

// Gives every member a value other than its default, so that one dropped by the encoder or decoder
// shows up as a difference. Counts is filled with y before x to show that its keys come out
// sorted.
Doc FilledDoc() {
  Doc d;
  d.Owner = "ops";
  d.Version = 3;
  d.Name = "<n>";
  d.Secret = "hidden";
  d.Dash = "dash";
  d.Count = 42;
  d.Big = 9007199254740993LL;
  d.Small = 200;
  d.Enabled = true;
  d.Ratio = 0.25;
  d.F32 = 1.5f;
  d.Tags = {"a", "b"};
  d.Counts = {{"y", 2}, {"x", 1}};
  d.Location = jsontest::Point{1.5, -2};
  d.Home = std::make_shared<jsontest::Point>(jsontest::Point{3, 4});
  d.Path = {{1, 2}, {3, 4.5}};
  d.Any = Value(lang::Map{{"k", Value(lang::List{Value(1), Value("v")})}});
  d.Timeout = lang::Duration::Seconds(5);
  d.Created = TimeOf(1715000000, 5000000);
  d.Blob = {0xde, 0xad, 0xbe, 0xef};
  d.More = jsontest::Extra{"hi"};
  d.Untagged = "u";
  return d;
}

// The exact encoding of FilledDoc, used as the expected output and as the input for decoding. Five
// seconds appear as 5000000000 nanoseconds, and the bytes de ad be ef as "3q2+7w==". Secret is
// missing because of its tag.
constexpr const char* kFilledJson =
    R"({"owner":"ops","version":3,"name":"\u003cn\u003e","-":"dash","count":"42","big":9007199254740993,)"
    R"("small":200,"enabled":true,"ratio":0.25,"f32":1.5,"tags":["a","b"],"counts":{"x":1,"y":2},)"
    R"("location":{"lat":1.5,"lon":-2},"home":{"lat":3,"lon":4},"path":[{"lat":1,"lon":2},{"lat":3,"lon":4.5}],)"
    R"("any":{"k":[1,"v"]},"timeout":5000000000,"created":"2024-05-06T12:53:20.005Z","blob":"3q2+7w==",)"
    R"("note":"hi","Untagged":"u"})";

TEST(JsonRecordTest, EncodesEveryMemberKindInDeclarationOrder) {
  auto out = json::Encode(FilledDoc());
  ASSERT_TRUE(out) << out.error().Error();
  EXPECT_EQ(*out, kFilledJson);
}

TEST(JsonRecordTest, OmitemptyAndAbsentMembers) {
  auto out = json::Encode(Doc{});
  ASSERT_TRUE(out) << out.error().Error();
  // owner, enabled, tags and location are omitempty; the absent inline More
  // contributes no member; empty containers are written empty.
  EXPECT_EQ(*out,
            R"({"version":0,"name":"","-":"","count":"0","big":0,"small":0,"ratio":0,"f32":0,"counts":{},)"
            R"("home":null,"path":[],"any":null,"timeout":0,"created":"1970-01-01T00:00:00Z","blob":"",)"
            R"("Untagged":""})");
}

TEST(JsonRecordTest, RoundTrip) {
  Doc d;
  // Decodes into a fresh Doc, so each value compared below must have come from the text.
  ASSERT_FALSE(json::Decode(kFilledJson, d));
  Doc want = FilledDoc();
  want.Secret.clear();  // "-" members are never read
  EXPECT_EQ(d.Owner, want.Owner);
  EXPECT_EQ(d.Version, want.Version);
  EXPECT_EQ(d.Name, want.Name);
  EXPECT_EQ(d.Secret, "");
  EXPECT_EQ(d.Dash, want.Dash);
  EXPECT_EQ(d.Count, want.Count);
  EXPECT_EQ(d.Big, want.Big);
  EXPECT_EQ(d.Small, want.Small);
  EXPECT_EQ(d.Enabled, want.Enabled);
  EXPECT_EQ(d.Ratio, want.Ratio);
  EXPECT_EQ(d.F32, want.F32);
  EXPECT_EQ(d.Tags, want.Tags);
  EXPECT_EQ(d.Counts, want.Counts);
  EXPECT_EQ(d.Location, want.Location);
  ASSERT_TRUE(d.Home);
  EXPECT_EQ(*d.Home, *want.Home);
  EXPECT_EQ(d.Path, want.Path);
  EXPECT_EQ(Compact(d.Any), Compact(want.Any)) << "numbers decode as float64 Numbers";
  EXPECT_EQ(d.Timeout, want.Timeout);
  EXPECT_EQ(d.Created, want.Created);
  EXPECT_EQ(d.Blob, want.Blob);
  ASSERT_TRUE(d.More);
  EXPECT_EQ(d.More->Note, "hi");
  EXPECT_EQ(d.Untagged, want.Untagged);
  // Encoding the decoded document again closes the loop and would reveal a difference that the
  // member comparisons above do not look at.
  auto again = json::Encode(d);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kFilledJson);
}

TEST(JsonRecordTest, KeysMatchCaseInsensitivelyAndUnknownKeysAreIgnored) {
  Doc d;
  ASSERT_FALSE(json::Decode(R"({"NAME":"x","untagged":"u","Version":7,"OWNER":"o","unknown":[1,{}],"NoTe":"n"})", d));
  EXPECT_EQ(d.Name, "x");
  EXPECT_EQ(d.Untagged, "u");
  EXPECT_EQ(d.Version, 7);
  EXPECT_EQ(d.Owner, "o");
  ASSERT_TRUE(d.More);
  EXPECT_EQ(d.More->Note, "n");
  Doc e;
  // Both keys address the same member. The exact spelling stands second, and its value is the one
  // that must remain.
  ASSERT_FALSE(json::Decode(R"({"Name":"fold","name":"exact"})", e));
  EXPECT_EQ(e.Name, "exact");
}

// Null means different things by type: it resets a pointer, empties a vector and leaves a string
// as it was. Path starts as {1,2},{3,4.5}; the single new element sets lat to 9 in the first
// point, keeps its lon of 2, and the second point is dropped.
TEST(JsonRecordTest, DecodingKeepsUnmentionedMembersAndNullsResetPointers) {
  Doc d = FilledDoc();
  ASSERT_FALSE(json::Decode(R"({"home":null,"tags":null,"name":null,"path":[{"lat":9}]})", d));
  EXPECT_FALSE(d.Home);
  EXPECT_TRUE(d.Tags.empty());
  EXPECT_EQ(d.Name, "<n>") << "null leaves a plain member unchanged";
  ASSERT_EQ(d.Path.size(), 1u);
  EXPECT_EQ(d.Path[0], (jsontest::Point{9, 2})) << "elements are decoded into the existing ones";
  EXPECT_EQ(d.Owner, "ops");
}

TEST(JsonRecordTest, DecodeErrorTexts) {
  // Integer members refuse 1e2 although its value is whole, and 9223372036854775808 is one above
  // the int64 maximum. For nested values the message names the innermost struct but gives the key
  // path from the top, as in Point.path.lat. A wrong list element is reported with the element
  // type, string, not []string.
  struct {
    const char* in;
    const char* want;
  } rows[] = {
      {R"({"big":"5"})", "json: cannot unmarshal string into Go struct field Doc.big of type int64"},
      {R"({"big":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Doc.big of type int64"},
      {R"({"big":1e2})", "json: cannot unmarshal number 1e2 into Go struct field Doc.big of type int64"},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Doc.big of type int64"},
      {R"({"small":300})", "json: cannot unmarshal number 300 into Go struct field Doc.small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into Go struct field Doc.small of type uint8"},
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Doc.name of type string"},
      {R"({"enabled":{}})", "json: cannot unmarshal object into Go struct field Doc.enabled of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into Go struct field Doc.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into Go struct field Doc.tags of type string"},
      {R"({"counts":[1]})", "json: cannot unmarshal array into Go struct field Doc.counts of type map[string]int"},
      {R"({"version":"1"})", "json: cannot unmarshal string into Go struct field Doc.version of type int"},
      {R"({"path":[{"lat":"x"}]})", "json: cannot unmarshal string into Go struct field Point.path.lat of type float64"},
      {R"({"location":{"lat":true}})",
       "json: cannot unmarshal bool into Go struct field Point.location.lat of type float64"},
      {R"({"location":5})", "json: cannot unmarshal number into Go struct field Doc.location of type lang.Point"},
      {R"({"count":5})", "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int"},
      {R"({"count":"x"})", "json: invalid use of ,string struct tag, trying to unmarshal \"x\" into int"},
      {R"({"count":""})", "json: invalid use of ,string struct tag, trying to unmarshal \"\" into int"},
      {R"({"count":"1.5"})", "json: cannot unmarshal number 1.5 into Go struct field Doc.count of type int"},
      {R"({"blob":"!!"})", "illegal base64 data at input byte 0"},
      {R"({"blob":"QQ"})", "illegal base64 data at input byte 0"},
      {R"({"blob":"QUJD="})", "illegal base64 data at input byte 4"},
      {R"({"created":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"name":})", "invalid character '}' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& row : rows) {
    // A new Doc for each row keeps one failed decode from affecting the next.
    Doc d;
    lang::error e = json::Decode(row.in, d);
    ASSERT_TRUE(e) << row.in;
    EXPECT_EQ(e.Error(), row.want) << row.in;
  }
}

TEST(JsonRecordTest, TimesAcrossCalendarEdges) {
  struct {
    const char* in;
    bool ok;
    // Used only when ok is true. The +01:00 row falls back across midnight to 29 February 2000, a
    // leap day, while 1900 and 2023 have none. The latest accepted time is the int64 maximum in
    // nanoseconds, and the last row is one nanosecond below the minimum.
    lang::Time want;
  } rows[] = {
      {R"({"created":"2024-02-29T00:00:00Z"})", true, TimeOf(1709164800)},
      {R"({"created":"2000-03-01T00:59:59.25+01:00"})", true, TimeOf(951868799, 250000000)},
      {R"({"created":"1969-12-31T23:59:59.5Z"})", true, TimeOf(-1, 500000000)},
      {R"({"created":"2023-02-29T00:00:00Z"})", false, {}},
      {R"({"created":"1900-02-29T00:00:00Z"})", false, {}},
      // Beyond what 64-bit nanoseconds hold: refused rather than wrapped.
      {R"({"created":"2262-04-11T23:47:16.854775807Z"})", true, TimeOf(9223372036, 854775807)},
      {R"({"created":"2262-04-11T23:47:17Z"})", false, {}},
      {R"({"created":"2300-01-01T00:00:00+01:00"})", false, {}},
      {R"({"created":"1677-09-21T00:12:43.145224191Z"})", false, {}},
  };
  for (const auto& row : rows) {
    Doc d;
    lang::error e = json::Decode(row.in, d);
    EXPECT_EQ(!e, row.ok) << row.in;
    if (row.ok) {
      EXPECT_EQ(d.Created, row.want) << row.in;
    }
  }
}

TEST(JsonRecordTest, TypeErrorsDoNotStopTheOtherMembers) {
  Doc d;
  // The bad member comes first, so name and version can only be set if decoding goes on after the
  // type error. The error is still returned at the end.
  lang::error e = json::Decode(R"({"big":"x","name":"ok","version":2})", d);
  ASSERT_TRUE(e);
  EXPECT_EQ(d.Name, "ok");
  EXPECT_EQ(d.Version, 2);
}

TEST(JsonRecordTest, TopLevelTypeErrors) {
  int i = 0;
  // With no struct around the value, the message speaks of a Go value and names no field.
  lang::error e = json::Decode(R"("x")", i);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "json: cannot unmarshal string into Go value of type int");
  std::vector<jsontest::Tiny> tiny;
  ASSERT_FALSE(json::Decode(R"([{"a":1},{"A":2}])", tiny));
  ASSERT_EQ(tiny.size(), 2u);
  EXPECT_EQ(tiny[1].A, 2);
  Value v;
  ASSERT_FALSE(json::Decode(R"({"a":[1]})", v));
  EXPECT_EQ(Compact(v), R"({"a":[1]})");
}

TEST(JsonRecordTest, DominantFields) {
  jsontest::Shadow s;
  // Named's Name is set as well, so the output shows that it is suppressed and not merely empty.
  s.Name = "base";
  s.Label = "outer";
  s.jsontest::Named::Shared = 1;
  s.jsontest::Other::Shared = 2;
  auto out = json::Encode(s);
  ASSERT_TRUE(out);
  // The outer "name" hides the embedded one; the two "Shared" at one depth cancel out.
  EXPECT_EQ(*out, R"({"name":"outer"})");
  jsontest::Shadow back;
  // The hiding also applies when reading: "name" reaches Label and leaves Named's Name empty, and
  // the ambiguous "Shared" is ignored like an unknown key, without an error.
  ASSERT_FALSE(json::Decode(R"({"name":"x","Shared":5})", back));
  EXPECT_EQ(back.Label, "x");
  EXPECT_EQ(back.Name, "");
  EXPECT_EQ(back.jsontest::Named::Shared, 0);
}

TEST(JsonRecordTest, RecordValuesEncodeThroughTheirDescription) {
  // The record passed in is a temporary that is gone by the next line, so the Value has to own its
  // data. The list below checks that a record is also written correctly inside other values.
  Value v = lang::FromRecord(jsontest::Tiny{5});
  EXPECT_EQ(Compact(v), R"({"a":5})");
  Value list = Value(lang::List{v, Value(lang::Map{{"r", v}})});
  EXPECT_EQ(Compact(list), R"([{"a":5},{"r":{"a":5}}])");
}

TEST(JsonConcurrencyTest, ThreadsEncodeAndDecodeAtOnce) {
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. Each thread writes its own number into A, so data mixed up between threads would be
    // noticed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        jsontest::Racy r;
        r.A = t;
        r.L = {std::to_string(i)};
        auto text = json::Encode(r);
        jsontest::Racy back;
        // The order of the tests matters: text is dereferenced only once it is known to hold a
        // result, and Decode returns a true value on failure.
        if (!text || json::Decode(*text, back) || back.A != t || back.L != r.L) ++bad;
        auto v = json::Parse(R"({"a":[1,2.5,"x"],"b":{"c":null}})");
        if (!v || Compact(*v) != R"({"a":[1,2.5,"x"],"b":{"c":null}})") ++bad;
      }
    });
  }
  // The explicit join is needed even with jthread. bad is declared after threads and so destroyed
  // before it, which means joining in the destructor would leave running threads with a dead
  // counter.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
