/*
 * Checks header storage and media type parsing through their public functions, with no server or
 * socket. One test takes a single Header through adds, replacement, output and removal, so its
 * steps depend on each other; the other parses one valid value and then a table of bad ones.
 */
#include "framework/lib/httpserver/header.h"

#include <gtest/gtest.h>

#include "framework/lib/httpserver/request.h"

namespace framework::lib::httpserver {
namespace {

TEST(Header, CanonicalNamesAndMultipleValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-REQUEST-ID", "X-Request-Id"}, {"www-authenticate", "Www-Authenticate"},
      {"bad name", "bad name"},         {"a:b", "a:b"},
  };
  for (const auto& tc : cases) EXPECT_EQ(CanonicalHeaderKey(tc.in), tc.want) << tc.in;

  Header h;
  h.Add("vary", "Accept");
  h.Add("Vary", "Origin");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("VARY"), "Accept");
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string>{"Accept", "Origin"}));
  h.Set("Vary", "*");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"*"}));
  // The CR and LF in this value must come out as two blanks, leaving "Injected: yes" inside the
  // value instead of on a line of its own.
  h.Add("X-Multi", "a\r\nInjected: yes");
  std::string wire;
  h.Write(wire);
  EXPECT_EQ(wire, "Content-Type: text/plain\r\nVary: *\r\nX-Multi: a  Injected: yes\r\n");
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(MediaType, Parse) {
  // Covers mixed case, an escaped quote inside a quoted value and a trailing semicolon at once;
  // the type is folded to lower case while the charset value keeps its case.
  auto mt = ParseMediaType(R"(Multipart/Form-Data; boundary="a b\"c"; charset=UTF-8;)");
  ASSERT_TRUE(mt) << mt.error().Error();
  EXPECT_EQ(mt->Type, "multipart/form-data");
  EXPECT_EQ(mt->Param("boundary"), "a b\"c");
  EXPECT_EQ(mt->Param("charset"), "UTF-8");
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "mime: no media type"},
      {"text/", "mime: expected token after slash"},
      {"text/plain x", "mime: unexpected content after media subtype"},
      {"text/plain; a", "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "mime: duplicate parameter name"},
      {"text/plain; a=\"open", "mime: invalid media parameter"},
  };
  for (const auto& tc : bad) {
    auto r = ParseMediaType(tc.in);
    ASSERT_FALSE(r) << tc.in;
    EXPECT_EQ(r.error().Error(), tc.err) << tc.in;
  }
}

}  // namespace
}  // namespace framework::lib::httpserver
