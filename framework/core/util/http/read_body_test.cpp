#include "framework/core/util/http/read_body.h"

#include <gtest/gtest.h>

#include "framework/core/errors/errors.h"
#include "framework/lib/httpserver/body.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::util::http {
namespace {

namespace httpserver = framework::lib::httpserver;

TEST(ReadBody, ReadsAndPutsTheBodyBack) {
  httpserver::Request r = httpserver::NewRequest("POST", "/hook", "0123456789");
  for (int i = 0; i < 2; i++) {
    auto body = ReadBody(r);
    ASSERT_TRUE(body) << i;
    EXPECT_EQ(*body, "0123456789") << i;
  }
  auto again = httpserver::ReadAll(*r.Body);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "0123456789");
}

TEST(ReadBody, RequestsWithoutADeclaredLength) {
  struct Case {
    const char* name;
    int64_t length;
  } cases[] = {{"no body", 0}, {"chunked", -1}};
  for (const auto& tc : cases) {
    httpserver::Request r = httpserver::NewRequest("POST", "/hook", "abc");
    r.ContentLength = tc.length;
    auto body = ReadBody(r);
    ASSERT_FALSE(body) << tc.name;
    EXPECT_EQ(body.error().Error(), "request body is nil") << tc.name;
  }
}

TEST(ReadBody, ADeclaredBodyThatHoldsNothingIsCode101) {
  httpserver::Request r = httpserver::NewRequest("POST", "/hook?x=1");
  r.ContentLength = 10;
  r.Body = httpserver::BytesBody("");
  auto body = ReadBody(r);
  ASSERT_FALSE(body);
  auto* coded = dynamic_cast<const errors::wrapper*>(body.error().get());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), errors::CodeBodyEmpty);
  EXPECT_EQ(body.error().Error(), "/hook?x=1: <nil>");
}

}  // namespace
}  // namespace framework::core::util::http
