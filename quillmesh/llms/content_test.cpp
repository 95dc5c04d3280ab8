/*
 * Checks how chat messages and their parts turn into JSON and back, mostly with tables of cases
 * run through one loop. Whole messages go through MessageContentJSON and ParseMessageContent,
 * single parts through PartJSON and ParsePart, which is told the kind by name. The message reader
 * and the single-part readers word their errors differently and treat a tool call without a
 * function differently, so they are tested apart. Results are asserted before they are
 * dereferenced, and a failed assertion ends that test, so later rows of its table do not run.
 */
#include "quillmesh/llms/content.h"

#include <gtest/gtest.h>


namespace quillmesh::llms {
namespace {

// The output is compared byte for byte, so key order counts: a text part has text before type, an
// image part has type first. A single text takes the short form, but a single image still goes
// into parts. A message with no parts writes null and leaves out its third field. An empty image
// detail drops the key, while a tool call without a function keeps the key with null.
TEST(MessageContentJSON, WrittenForms) {
  struct Case {
    const char* name;
    MessageContent message;
    const char* want;
  } cases[] = {
      {"single text", TextParts("human", {"hi"}), R"({"role":"human","text":"hi"})"},
      {"two texts", TextParts("human", {"a", "b"}),
       R"({"role":"human","parts":[{"text":"a","type":"text"},{"text":"b","type":"text"}]})"},
      {"no parts", MessageContent{"ai", {}, "never written"}, R"({"role":"ai","parts":null})"},
      {"single image",
       MessageContent{"human", {ImageURLContent{"http://x/a.png", "high"}}, {}},
       R"({"role":"human","parts":[{"type":"image_url","image_url":{"detail":"high","url":"http://x/a.png"}}]})"},
      {"every kind",
       MessageContent{"ai",
                      {TextContent{"t"}, ImageURLContent{"u", ""}, BinaryContent{"image/png", std::string("\x01\x02", 2)},
                       ToolCall{"c1", "function", FunctionCall{"f", "{}"}}, ToolCall{"c2", "function", std::nullopt},
                       ToolCallResponse{"c1", "f", "42"}},
                      {}},
       R"({"role":"ai","parts":[{"text":"t","type":"text"},{"type":"image_url","image_url":{"url":"u"}},)"
       R"({"type":"binary","binary":{"data":"AQI=","mime_type":"image/png"}},)"
       R"({"type":"tool_call","tool_call":{"function":{"name":"f","arguments":"{}"},"id":"c1","type":"function"}},)"
       R"({"type":"tool_call","tool_call":{"function":null,"id":"c2","type":"function"}},)"
       R"({"type":"tool_response","tool_response":{"content":"42","name":"f","tool_call_id":"c1"}}]})"},
  };
  // The text after the assertion is evaluated only on failure, so error() is not asked of a result
  // that holds a value.
  for (const Case& c : cases) {
    auto got = MessageContentJSON(c.message);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Several rows hold JSON that MessageContentJSON would not write. They pin the reader's choices:
// filled parts beat text, an empty parts list does not, and a part with no type counts as text. In
// a tool call the id comes from the inner object, so "c" is kept and the outer "ignored" is
// dropped; a function that is not given stays nullopt.
TEST(MessageContentJSON, ReadBack) {
  struct Case {
    const char* name;
    const char* json;
    MessageContent want;
  } cases[] = {
      {"text form", R"({"role":"human","text":"hi"})", TextParts("human", {"hi"})},
      {"parts win over text", R"({"role":"ai","text":"x","parts":[{"type":"text","text":"y"}]})",
       TextParts("ai", {"y"})},
      {"part without type is text", R"({"role":"x","parts":[{"text":"y"}]})", TextParts("x", {"y"})},
      {"empty parts keep the text", R"({"role":"human","text":"hi","parts":[]})", TextParts("human", {"hi"})},
      {"binary decoded", R"({"role":"r","parts":[{"type":"binary","binary":{"data":"AQI=","mime_type":"a/b"}}]})",
       MessageContent{"r", {BinaryContent{"a/b", std::string("\x01\x02", 2)}}, {}}},
      {"tool call without function",
       R"({"role":"ai","parts":[{"type":"tool_call","id":"ignored","tool_call":{"id":"c","type":"function"}}]})",
       MessageContent{"ai", {ToolCall{"c", "function", std::nullopt}}, {}}},
      {"tool call and response",
       R"({"role":"ai","parts":[{"type":"tool_call","tool_call":{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}},)"
       R"({"type":"tool_response","tool_response":{"tool_call_id":"c","name":"f","content":"ok"}}]})",
       MessageContent{"ai", {ToolCall{"c", "function", FunctionCall{"f", "{}"}}, ToolCallResponse{"c", "f", "ok"}}, {}}},
  };
  for (const Case& c : cases) {
    auto got = ParseMessageContent(c.json);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The binary part holds a zero byte and 0xff, which plain JSON text could not carry as they are,
// so the trip depends on base64. The explicit length 2 is needed because a std::string built from
// the bare literal would stop at the zero byte.
TEST(MessageContentJSON, RoundTripsEveryKind) {
  MessageContent m{"ai",
                   {TextContent{"t"}, ImageURLContent{"u", "low"}, BinaryContent{"x/y", std::string("\0\xff", 2)},
                    ToolCall{"c1", "function", FunctionCall{"f", R"({"a":1})"}}, ToolCallResponse{"c1", "f", "42"}},
                   {}};
  auto text = MessageContentJSON(m);
  ASSERT_TRUE(text);
  auto back = ParseMessageContent(*text);
  ASSERT_TRUE(back) << back.error().Error();
  // Compares whole messages, so the order of the parts counts as well as their content.
  EXPECT_EQ(*back, m);
}

// Only the start of each error is fixed here, which leaves the JSON library free to add detail
// after "cannot unmarshal number". Bad base64 reads "failed to decode binary data" in a message
// but "error decoding base64 data" in ParsePart, so the two texts must not be merged without
// changing both tables.
TEST(MessageContentJSON, ReadErrors) {
  struct Case {
    const char* json;
    const char* want_prefix;
  } cases[] = {
      {R"({"role":"h","parts":[{"type":"audio"}]})", "unknown content type: 'audio'"},
      {R"({"role":"h","parts":[{"type":"binary","binary":{"data":"!!","mime_type":"a"}}]})",
       "failed to decode binary data: illegal base64 data at input byte 0"},
      {R"({"role":"h",)", "unexpected end of JSON input"},
      {R"({"role":5})", "json: cannot unmarshal number"},
  };
  for (const Case& c : cases) {
    auto got = ParseMessageContent(c.json);
    ASSERT_FALSE(got) << c.json;
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // test that does not scan the rest of the text.
    EXPECT_EQ(got.error().Error().rfind(c.want_prefix, 0), 0u) << c.json << " gave " << got.error().Error();
  }
}

// Writes a part, reads it back under its kind name and expects an equal value. PartTypeName gives
// the name with "llms." in front, while ParsePart takes it bare.
TEST(PartJSON, EachKindReadsItsWrittenForm) {
  const ContentPart parts[] = {TextContent{"t"}, ImageURLContent{"u", "auto"}, BinaryContent{"m", "data"},
                               ToolCall{"c", "function", FunctionCall{"f", "[]"}}, ToolCallResponse{"c", "n", "v"}};
  // Runs parallel to parts: entry i must name the kind of parts[i], so a new kind has to be added
  // to both arrays at the same position.
  const char* kinds[] = {"TextContent", "ImageURLContent", "BinaryContent", "ToolCall", "ToolCallResponse"};
  for (size_t i = 0; i < std::size(parts); ++i) {
    EXPECT_EQ(PartTypeName(parts[i]), std::string("llms.") + kinds[i]);
    auto text = PartJSON(parts[i]);
    ASSERT_TRUE(text);
    auto back = ParsePart(kinds[i], *text);
    ASSERT_TRUE(back) << kinds[i] << ": " << back.error().Error();
    EXPECT_EQ(*back, parts[i]) << kinds[i];
  }
  // A tool call read by itself always gets a function call.
  auto call = ParseToolCall(R"({"type":"tool_call","tool_call":{"id":"c","type":"function","function":null}})");
  // A null function becomes an empty FunctionCall here, whereas ParseMessageContent leaves nullopt
  // when the function is absent.
  ASSERT_TRUE(call);
  EXPECT_EQ(call->FunctionCall, FunctionCall{});
}

// Pins which check fails first when several would. A BinaryContent with no type and an empty
// binary object reports the type, and a ToolCall object with neither id nor type reports the id
// once the outer type is present. TextContent, BinaryContent and ToolCallResponse compare the
// type's value; ImageURLContent and ToolCall want just a string there, so "x" gets past it and the
// next field is reported. A numeric type counts as missing for ImageURLContent.
TEST(PartJSON, ReadChecksInOrder) {
  struct Case {
    const char* kind;
    const char* json;
    const char* want;  // whole text, or prefix when it ends with '*'
  } cases[] = {
      {"TextContent", R"({"type":"image","text":"x"})", "invalid type for TextContent: image"},
      {"TextContent", R"({"text":"x"})", "invalid type for TextContent: "},
      {"TextContent", R"({"type":"text","text":7})", "json: cannot unmarshal number*"},
      {"ImageURLContent", R"({"type":7,"image_url":{"url":"u"}})", "missing \"type\" field in ImageURLContent"},
      {"ImageURLContent", R"({"type":"x","image_url":"u"})", "invalid image_url field in ImageURLContent"},
      {"ImageURLContent", R"({"type":"x","image_url":{"url":1}})", "invalid url field in ImageURLContent"},
      {"BinaryContent", R"({"binary":{}})", "invalid type for BinaryContent: <nil>"},
      {"BinaryContent", R"({"type":"text"})", "invalid type for BinaryContent: text"},
      {"BinaryContent", R"({"type":"binary","binary":[]})", "invalid binary field in BinaryContent"},
      {"BinaryContent", R"({"type":"binary","binary":{"data":"AA=="}})", "invalid mime_type field in BinaryContent"},
      {"BinaryContent", R"({"type":"binary","binary":{"mime_type":"m"}})", "invalid data field in BinaryContent"},
      {"BinaryContent", R"({"type":"binary","binary":{"mime_type":"m","data":"A"}})",
       "error decoding base64 data: illegal base64 data at input byte 0"},
      {"ToolCall", R"({"tool_call":{}})", "missing \"type\" field in ToolCall"},
      {"ToolCall", R"({"type":"x"})", "invalid tool_call field in ToolCall"},
      {"ToolCall", R"({"type":"x","tool_call":{"type":"f"}})", "invalid id field in ToolCall"},
      {"ToolCall", R"({"type":"x","tool_call":{"id":"c"}})", "invalid type field in ToolCall"},
      {"ToolCall", R"({"type":"x","tool_call":{"id":"c","type":"f","function":{"name":3}}})",
       "error unmarshalling function call: json: cannot unmarshal number*"},
      {"ToolCallResponse", R"({"type":"tool_call"})", "invalid type for ToolCallResponse: tool_call"},
      {"ToolCallResponse", R"({"type":"tool_response"})", "invalid tool_response field in ToolCallResponse"},
      {"ToolCallResponse", R"({"type":"tool_response","tool_response":{"name":"n","content":"c"}})",
       "invalid tool_call_id field in ToolCallResponse"},
      {"ToolCallResponse", R"({"type":"tool_response","tool_response":{"tool_call_id":"i","content":"c"}})",
       "invalid name field in ToolCallResponse"},
      {"ToolCallResponse", R"({"type":"tool_response","tool_response":{"tool_call_id":"i","name":"n"}})",
       "invalid content field in ToolCallResponse"},
      {"ImageURLContent", R"([1])", "json: cannot unmarshal array*"},
  };
  for (const Case& c : cases) {
    auto got = ParsePart(c.kind, c.json);
    ASSERT_FALSE(got) << c.kind << " " << c.json;
    std::string want = c.want;
    std::string text = got.error().Error();
    // The star is a marker and is cut off before comparing: "json: cannot unmarshal array*" has 29
    // characters, and the first 28 must open the error. An exact text that ends in a star could
    // not be written in this table.
    if (want.ends_with('*')) {
      EXPECT_EQ(text.rfind(want.substr(0, want.size() - 1), 0), 0u) << c.json << " gave " << text;
    } else {
      EXPECT_EQ(text, want) << c.json;
    }
  }
}

TEST(ContentPart, TextForms) {
  EXPECT_EQ(TextContent{"hi"}.String(), "hi");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((ImageURLContent{"http://u", "low"}.String()), "http://u");
  // The bytes are base64-encoded into a data URL, so "abc" becomes "YWJj".
  EXPECT_EQ((BinaryContent{"image/png", "abc"}.String()), "data:image/png;base64,YWJj");
  MessageContent none = TextParts("human");
  EXPECT_TRUE(none.Parts.empty());
}

}  // namespace
}  // namespace quillmesh::llms
