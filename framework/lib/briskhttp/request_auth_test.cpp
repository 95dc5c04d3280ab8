/*
 * Checks which header values ParseAuthorization accepts and what it leaves on the URI, the way
 * from SetBasicAuth back through ParseBasicAuth, and base64 decoding with its error offsets.
 */
#include "framework/lib/briskhttp/request_auth.h"

#include <gtest/gtest.h>

namespace framework::lib::briskhttp {
namespace {

// In the bad base64 row the first four characters are YWI6, which decode to "ab:"; splitting at
// the colon gives user ab and an empty password.
TEST(RequestAuth, ParseAuthorization) {
  struct {
    const char* name;
    std::string value;
    std::string_view wantScheme;
    std::string wantUser, wantPass, wantID, wantKey;
  } rows[] = {
      {"basic", "Basic " + Base64StdEncode("alice:s3cret"), "Basic", "alice", "s3cret", "", ""},
      {"api key", "ApiKey " + Base64StdEncode("id1:key1"), "ApiKey", "", "", "id1", "key1"},
      {"two colons", "Basic " + Base64StdEncode("a:b:c"), "Basic", "", "", "", ""},
      {"lower-case scheme", "basic " + Base64StdEncode("a:b"), "", "", "", "", ""},
      {"three parts", "Basic abc def", "", "", "", "", ""},
      {"bad base64 keeps what decoded", "Basic " + Base64StdEncode("ab:cd").substr(0, 4) + "!!!!", "Basic", "ab", "",
       "", ""},  // "ab:" decoded before the fault
  };
  for (const auto& row : rows) {
    // A new request for each row, since credentials parsed for one row would stay on the URI and
    // show up in the next.
    Request req;
    req.Header.Set("Authorization", row.value);
    EXPECT_EQ(ParseAuthorization(req), row.wantScheme) << row.name;
    EXPECT_EQ(req.PhantomURI().Username(), row.wantUser) << row.name;
    EXPECT_EQ(req.PhantomURI().Password(), row.wantPass) << row.name;
    EXPECT_EQ(req.PhantomURI().APIID(), row.wantID) << row.name;
    EXPECT_EQ(req.PhantomURI().APIKey(), row.wantKey) << row.name;
  }
}

TEST(RequestAuth, SetAndParseBasicAuth) {
  Request req;
  // The old credentials in the URL show that SetBasicAuth clears them; ParseBasicAuth then finds
  // no user name on the URI and has to read the header.
  req.SetRequestURI("http://old:pw@h/x");
  SetBasicAuth(req, "u", "p");
  EXPECT_EQ(req.Header.Peek("Authorization"), "Basic dTpw");
  EXPECT_EQ(req.PhantomURI().Username(), "");
  BasicAuth got = ParseBasicAuth(req);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.username, "u");
  EXPECT_EQ(got.password, "p");
}

TEST(RequestAuth, Base64RoundTrip) {
  // Lengths 0 to 6 cover each remainder modulo 3, so texts with no, one and two padding characters
  // are decoded.
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto [back, err] = Base64StdDecode(Base64StdEncode(s));
    EXPECT_FALSE(err) << s;
    EXPECT_EQ(back, s);
  }
  auto [part, err] = Base64StdDecode("Zm9v!!!!");
  EXPECT_EQ(part, "foo");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "illegal base64 data at input byte 4");
}

// In a*cd the offset is that of the bad character, 1; the three-character abc is an incomplete
// group and reports its start, 0.
TEST(RequestAuth, Base64FaultsAtGosOffsets) {
  struct {
    const char* input;
    const char* want;
  } rows[] = {
      {"abc", "illegal base64 data at input byte 0"},
      {"ab=c", "illegal base64 data at input byte 2"},
      {"a*cd", "illegal base64 data at input byte 1"},
  };
  for (const auto& row : rows) {
    auto [out, err] = Base64StdDecode(row.input);
    ASSERT_TRUE(err) << row.input;
    EXPECT_EQ(err.Error(), row.want) << row.input;
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp
