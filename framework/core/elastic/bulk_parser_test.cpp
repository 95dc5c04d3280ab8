/*
 * Checks the reading, walking and editing of bulk bodies, mostly with tables of cases whose name
 * is printed on failure. The walk is tested through WalkBulkBody, which turns every meta, payload
 * and end callback into a line of text, so that one comparison covers the order, arguments and
 * contents of the calls. Failures the walk raises are caught by PanicText and compared as text.
 * The validation test reads captured log output, since that function returns nothing.
 */
#include "framework/core/elastic/bulk_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/panic_text.h"

namespace framework::core::elastic {
namespace {

using util::testing::PanicText;

// The rows mark the limits of what is read: broken text in a later member goes unnoticed, while
// text behind the closing brace is an error. An unquoted number such as 42 is taken as the text
// 42, and an escaped quote keeps its backslash.
TEST(ParseActionMetaTest, ReadsTheFirstMemberOnly) {
  struct Case {
    const char* name;
    std::string line;
    ActionMeta want;
    std::string err;  // prefix; empty: none
  } cases[] = {
      {"all_four", R"({"index":{"_index":"i","_type":"t","_id":"1","_routing":"r","x":{"y":1}}})", {"index", "i", "t", "1", "r"}, ""},
      {"raw_number_id", R"({"create":{"_id":42,"_index":"i"}})", {"create", "i", "", "42", ""}, ""},
      {"escapes_kept_raw", R"({"index":{"_id":"a\"b"}})", {"index", "", "", R"(a\"b)", ""}, ""},
      {"second_member_ignored", R"({"delete":{"_id":"1"},"index":{"_id":"2"}})", {"delete", "", "", "1", ""}, ""},
      {"later_members_not_read", R"({"index":{"_id":"1"},"x":nope})", {"index", "", "", "1", ""}, ""},
      {"text_after_the_object", R"({"index":{}} trailing)", {}, "invalid_meta_buffer: "},
      {"empty_object", "{}", {}, ""},
      {"not_json", "abc", {}, "invalid_meta_buffer: abc"},
      {"not_an_object", "[1]", {}, "invalid_meta_buffer: [1]"},
      {"metadata_not_object", R"({"index":"x"})", {"index", "", "", "", ""}, "error parsing metadata: "},
  };
  for (const Case& c : cases) {
    ParsedActionMeta got = ParseActionMeta(c.line);
    EXPECT_EQ(got.Meta.Action, c.want.Action) << c.name;
    EXPECT_EQ(got.Meta.Index, c.want.Index) << c.name;
    EXPECT_EQ(got.Meta.Type, c.want.Type) << c.name;
    EXPECT_EQ(got.Meta.ID, c.want.ID) << c.name;
    EXPECT_EQ(got.Meta.Routing, c.want.Routing) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(got.Err) << c.name << ": " << got.Err.Error();
    } else {
      ASSERT_TRUE(got.Err) << c.name;
      // Only the beginning is compared, because the metadata error continues with simdjson's own
      // message.
      EXPECT_TRUE(got.Err.Error().starts_with(c.err)) << c.name << ": " << got.Err.Error();
    }
  }
}

struct BulkWalked {
  std::vector<std::string> events;
  int count = 0;
};

// Runs the walk with recording callbacks. A Panic passes through to the caller, which
// FailuresAreRaised depends on.
BulkWalked WalkBulkBody(std::string_view path, std::string_view body, const BulkLineCallback& lineFn = nullptr) {
  BulkWalked w;
  auto n = WalkBulkRequests(
      path, body, lineFn,
      [&](std::string_view meta, const ActionMeta& m, int offset) -> lang::error {
        // Index and type are joined by a slash, so "a/" in an expected event means index a and an
        // empty type.
        w.events.push_back("meta " + std::to_string(offset) + " " + m.Action + " " + m.Index + "/" + m.Type + " " +
                           std::string(meta));
        return nullptr;
      },
      [&](std::string_view payload, const ActionMeta& m) {
        w.events.push_back("payload " + m.Action + " " + std::string(payload));
      },
      [&](const ActionMeta& m) { w.events.push_back("end " + m.Action); });
  // The count stays 0 if the walk answers with an error.
  if (n) w.count = *n;
  return w;
}

// Each expected list is the full sequence of calls. A delete shows "meta" followed at once by
// "end", while other actions have their payload in between. Where the path supplies the index, the
// event shows it both in the metadata and in the rewritten line, appended after the existing
// members.
TEST(WalkBulkRequestsTest, WalksOperationsInOrder) {
  struct Case {
    const char* name;
    std::string path, body;
    std::vector<std::string> want;
  } cases[] = {
      {"delete_then_index", "/_bulk", "{\"delete\":{\"_index\":\"a\"}}\n{\"index\":{\"_index\":\"a\"}}\n{\"f\":1}\n",
       {"meta 0 delete a/ {\"delete\":{\"_index\":\"a\"}}", "end delete", "meta 1 index a/ {\"index\":{\"_index\":\"a\"}}",
        "payload index {\"f\":1}", "end index"}},
      {"blank_lines_skipped", "/_bulk", "\n\n{\"index\":{\"_index\":\"a\"}}\n\n\n{\"f\":1}",
       {"meta 0 index a/ {\"index\":{\"_index\":\"a\"}}", "payload index {\"f\":1}", "end index"}},
      {"url_index_fills_meta", "/u/_bulk", "{\"index\":{\"_id\":\"1\"}}\n{}\n",
       {"meta 0 index u/ {\"index\":{\"_id\":\"1\",\"_index\":\"u\"}}", "payload index {}", "end index"}},
      {"url_type_only_without_own", "/u/t/_bulk", "{\"index\":{\"_type\":\"own\"}}\n{}\n",
       {"meta 0 index u/own {\"index\":{\"_type\":\"own\",\"_index\":\"u\"}}", "payload index {}", "end index"}},
      {"own_index_wins", "/u/_bulk", "{\"update\":{\"_index\":\"mine\"}}\n{\"doc\":{}}\n",
       {"meta 0 update mine/ {\"update\":{\"_index\":\"mine\"}}", "payload update {\"doc\":{}}", "end update"}},
      {"carriage_return_stays", "/_bulk", "{\"index\":{\"_index\":\"a\"}}\r\n{}\r\n",
       {"meta 0 index a/ {\"index\":{\"_index\":\"a\"}}\r", "payload index {}\r", "end index"}},
  };
  for (const Case& c : cases) {
    BulkWalked w = WalkBulkBody(c.path, c.body);
    EXPECT_EQ(w.events, c.want) << c.name;
  }
}

// The skipped line stands where the payload of the index operation would be. The delete line is
// then read as a meta line and not as that payload.
TEST(WalkBulkRequestsTest, SkippedLineMakesTheNextOneAMetaLine) {
  BulkWalked w = WalkBulkBody("/_bulk", "{\"index\":{\"_index\":\"a\"}}\nSKIP\n{\"delete\":{\"_index\":\"a\"}}\n",
                     [](std::string_view line) { return line == "SKIP"; });
  // Both meta lines count, although the index operation never got a payload.
  EXPECT_EQ(w.count, 2);
  EXPECT_EQ(w.events.back(), "end delete");
}

TEST(WalkBulkRequestsTest, FailuresAreRaised) {
  struct Case {
    const char* name;
    std::string path, body, want;
  } cases[] = {
      {"missing_index", "/_bulk", "{\"index\":{}}\n{}\n", "target index was missing"},
      {"not_json", "/a/_bulk", "{\"index\":{}}\n{}\nnope\n", "invalid_meta_buffer: nope"},
  };
  // In the second row one operation with the index from the path completes before the walk reaches
  // "nope", so an error late in the body is raised too.
  for (const Case& c : cases) EXPECT_EQ(PanicText([&] { WalkBulkBody(c.path, c.body); }), c.want) << c.name;
  // Also leaves out the line and end callbacks, the two that may be empty.
  EXPECT_EQ(PanicText([] {
              WalkBulkRequests(
                  "/_bulk", "{\"index\":{\"_index\":\"a\"}}\n{}\n", nullptr,
                  [](std::string_view, const ActionMeta&, int) { return lang::NewError("refused"); },
                  [](std::string_view, const ActionMeta&) {}, nullptr);
            }),
            "refused")
      << "a meta callback's error";
}

// The first row hides a closing brace inside a string within a nested array, which the scan must
// not take for the end of the object. Members that are not set have to come back byte for byte.
TEST(UpdateBulkMetadataTest, SetsMembersInPlace) {
  struct Case {
    const char* name;
    std::string line, index, type, id, want;
  } cases[] = {
      {"replace_keeps_order", R"({"index":{"_id":"1","_index":"old","x":[1,{"a":"}"}]}})", "new", "", "",
       R"({"index":{"_id":"1","_index":"new","x":[1,{"a":"}"}]}})"},
      {"append_in_order", R"({"index":{"x":1}})", "i", "t", "9", R"({"index":{"x":1,"_index":"i","_type":"t","_id":"9"}})"},
      {"empty_action_object", R"({"index":{}})", "i", "", "", R"({"index":{"_index":"i"}})"},
      {"missing_action", R"({"other":1})", "i", "", "", R"({"other":1,"index":{"_index":"i"}})"},
      {"value_escaped", R"({"index":{}})", "a\"b", "", "", R"({"index":{"_index":"a\"b"}})"},
      {"nothing_to_set", R"({"index":{"_id":1}})", "", "", "", R"({"index":{"_id":1}})"},
  };
  for (const Case& c : cases) {
    // The action is "index" in every case, so for {"other":1} it is missing and has to be added as
    // a new member.
    auto got = UpdateBulkMetadata("index", c.line, c.index, c.type, c.id);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The text ends right after the colon, where a value is required.
  EXPECT_FALSE(UpdateBulkMetadata("index", R"({"index":{"_id":)", "i", "", "")) << "a truncated line";
  EXPECT_FALSE(UpdateBulkMetadata("index", R"({"index":"x"})", "i", "", "")) << "metadata that is no object";
  // 200000 open brackets go far beyond the scanner's limit of 1024 levels, so it gives up with an
  // error early instead of recursing through them all.
  EXPECT_FALSE(UpdateBulkMetadata("index", "{\"index\":{\"x\":" + std::string(200000, '[') + "}}", "i", "", ""))
      << "nesting too deep to follow";
}

TEST(ParseUrlLevelBulkMetaTest, NamesIndexAndType) {
  struct Case {
    const char* path;
    std::string index, type;
  } cases[] = {
      {"/idx/_bulk", "idx", ""},     {"/idx/t/_bulk", "idx", "t"}, {"//idx//t//_bulk", "idx", "t"},
      {"/_bulk", "", ""},            {"//_bulk", "", ""},          {"/idx/_search", "", ""},
      {"idx/_bulk", "", ""},         {"/a/b/c/_bulk", "", ""},      {"/idx///_bulk", "idx", ""},
  };
  // Slashes collapse in pairs: "/idx///_bulk" becomes "/idx//_bulk", which has four parts with an
  // empty type, so only the index is named. "/a/b/c/_bulk" has five parts and names nothing.
  for (const Case& c : cases) {
    UrlLevelBulkMeta got = ParseUrlLevelBulkMeta(c.path);
    EXPECT_EQ(got.Index, c.index) << c.path;
    EXPECT_EQ(got.Type, c.type) << c.path;
  }
}

TEST(ValidateBulkRequestTest, LogsOnlyTheFirstInvalidLine) {
  // Has to be installed before the calls whose messages it is to catch.
  auto logs = util::testing::LogCapture::Install();
  // An empty line is skipped, and an array passes because any JSON value counts as valid here.
  ValidateBulkRequest("write_pop", "{\"a\":1}\n\n[2]\n");
  EXPECT_FALSE(logs->HasPrefix(lang::log::Level::Error, "invalid json,")) << "every line is JSON";
  ValidateBulkRequest("write_pop", "{\"a\":1}\n{bad\n{worse\n");
  EXPECT_TRUE(logs->HasPrefix(lang::log::Level::Error, "invalid json,write_pop,{bad"));
  // The second bad line is not reported, since checking ends with the first.
  EXPECT_FALSE(logs->HasPrefix(lang::log::Level::Error, "invalid json,write_pop,{worse"));
}

}  // namespace
}  // namespace framework::core::elastic
