/*
 * Checks the request readers on requests built in memory. The query, header and decoding tests
 * call the readers directly and look at the value, error or panic that comes back. The
 * missing-parameter and validation tests go through Recovered, which turns a panic into the status
 * and body a client would get. Signup and Team supply the json and validate tags for decoding and
 * validation, and Signup nested in Team gives both a second level to walk.
 */
#include "framework/core/api/readers.h"

#include <gtest/gtest.h>

#include "framework/core/api/handler.h"
#include "framework/core/api/layers.h"
#include "framework/core/errors/errors.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::api {
namespace {

using httpserver::NewRequest;
using httpserver::ResponseRecorder;

// Name must be set, Email is checked for its form alone, and Nick has no validate tag, so an unset
// Nick passes.
struct Signup {
  std::string Name;
  std::string Email;
  std::optional<std::string> Nick;
};
DESCRIBE_RECORD(Signup, NO_BASES, (Name, R"(json:"name" validate:"required")"),
                (Email, R"(json:"email" validate:"email")"), (Nick, R"(json:"nick")"));

// Lead has no validate tag of its own, yet the rules inside Signup are still expected to apply to
// it.
struct Team {
  std::string Title;
  Signup Lead;
};
DESCRIBE_RECORD(Team, NO_BASES, (Title, R"(json:"title" validate:"required|min:1")"), (Lead, R"(json:"lead")"));

// Runs fn as a handler behind the recovery handler.
ResponseRecorder Recovered(httpserver::Request r, std::function<void(httpserver::ResponseWriter&, httpserver::Request&)> fn) {
  // The recorder is filled while the wrapped handler runs and is then returned by value, so
  // callers can read Code and Body at leisure.
  ResponseRecorder w;
  RecoveryHandler()(std::move(fn))(w, r);
  return w;
}

// The defaults are -1, false and "dflt", so a row showing them expects a fallback: "1" is no
// boolean, and ".5" is no number here because no digit precedes the dot. In the last row int is
// given twice and the first value, -3, wins over 9.
TEST(Readers, QueryArguments) {
  struct Case {
    const char* query;
    int i;
    bool b;
    std::string p;
  } cases[] = {
      {"int=12.9&bool=TRUE&param=x", 12, true, "x"},
      {"int=abc&bool=1&param=", -1, false, "dflt"},
      {"int=.5&bool=False", -1, false, "dflt"},
      {"", -1, false, "dflt"},
      {"int=-3&int=9&bool=true", -3, true, "dflt"},
  };
  for (const auto& tc : cases) {
    auto r = NewRequest("GET", std::string("/?") + tc.query);
    EXPECT_EQ(GetIntOrDefault(r, "int", -1), tc.i) << tc.query;
    EXPECT_EQ(GetBoolOrDefault(r, "bool", false), tc.b) << tc.query;
    EXPECT_EQ(GetParameterOrDefault(r, "param", "dflt"), tc.p) << tc.query;
  }
}

// White space alone counts as absent, but a real value keeps its blanks, as " v " shows. The
// lookup of "x-set" also finds the header stored as "X-Set".
TEST(Readers, HeaderAndForm) {
  auto r = NewRequest("GET", "/?from=3");
  r.Header.Set("X-Blank", "   ");
  r.Header.Set("X-Set", " v ");
  EXPECT_EQ(GetHeader(r, "X-Blank", "dflt"), "dflt");
  EXPECT_EQ(GetHeader(r, "x-set", "dflt"), " v ");
  EXPECT_EQ(GetHeader(r, "X-Absent", "dflt"), "dflt");
  Handler h;
  EXPECT_EQ(h.Get(r, "size", "10"), "") << "the form has values, just not this one";
  // Without a query the form holds no values at all, and this time Get gives the default.
  auto empty = NewRequest("GET", "/");
  EXPECT_EQ(h.Get(empty, "size", "10"), "10");
}

// A body of the wrong shape is the client's fault: 400, and a reason that
// names the JSON field and kinds, not the decoder's Go types.
TEST(Readers, MustDecodeJSONRefusesBadBodiesWith400) {
  struct Case {
    const char* body;
    const char* reason;
  } cases[] = {
      {"{", "invalid JSON body: unexpected end of JSON input"},
      {R"({"title":5})", R"(invalid JSON body: field "title" takes text, not a number)"},
      {R"({"lead":{"name":true}})", R"(invalid JSON body: field "lead.name" takes text, not true or false)"},
      {"[1]", "invalid JSON body: the body must be an object, not an array"},
  };
  for (const Case& c : cases) {
    auto r = NewRequest("POST", "/", c.body);
    Team t;
    try {
      MustDecodeJSON(r, t);
      // Reached when nothing was thrown; ADD_FAILURE records the failure and lets the loop go on
      // to the next body.
      ADD_FAILURE() << c.body << " decoded";
    } catch (const lang::Panic& p) {
      EXPECT_EQ(errors::HTTPCode(p.Error()), 400) << c.body;
      const std::string text = p.Error().Error();
      // Error() ends in ": <nil>" when the error wraps no cause; those 7 characters are cut off so
      // that the bare reason is compared.
      EXPECT_EQ(text.substr(0, text.size() - std::string(": <nil>").size()), c.reason) << c.body;
    }
  }
}

TEST(Readers, JSONBodies) {
  // The preset name shows that an empty body leaves the target untouched instead of clearing it.
  Signup s{"kept", "", std::nullopt};
  auto emptyBody = NewRequest("POST", "/");
  EXPECT_EQ(DecodeJSON(emptyBody, s), nullptr);
  EXPECT_EQ(s.Name, "kept");

  auto broken = NewRequest("POST", "/", "{");
  lang::error err = DecodeJSON(broken, s);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::HTTPCode(err), 400);
  EXPECT_EQ(ErrorReason(err), "invalid JSON body: unexpected end of JSON input");

  auto missing = NewRequest("POST", "/users?x=1");
  auto j = GetJSON(missing);
  ASSERT_FALSE(j);
  // Code() belongs to the concrete wrapper type, so the error is cast first; the assertion after
  // it stops the test before a null pointer is used.
  auto* coded = dynamic_cast<const errors::wrapper*>(j.error().get());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), errors::CodeJSONBodyEmpty);
  EXPECT_EQ(j.error().Error(), "/users?x=1: <nil>");

  auto doc = NewRequest("POST", "/", R"({"a":{"b":[10,{"c":2.5}]}})");
  auto m = GetJSON(doc);
  ASSERT_TRUE(m) << m.error().Error();
  // The path goes through key a, key b, list index 1 and key c to reach 2.5; indexes start at 0,
  // so "a.b.0" is the 10.
  EXPECT_EQ(m->GetValue("a.b.1.c")->AsFloat(), 2.5);
  EXPECT_EQ(m->GetValue("a.b.0")->AsFloat(), 10);

  // A list is valid JSON, but GetJSON needs an object at the top and gives an error.
  auto list = NewRequest("POST", "/", "[1]");
  EXPECT_FALSE(GetJSON(list));
}

TEST(Readers, MustGetParameterAnswers400) {
  auto w = Recovered(NewRequest("GET", "/?x=1"), [](auto& w, auto& r) { MustGetParameter(w, r, "id"); });
  EXPECT_EQ(w.Code, 400);
  EXPECT_EQ(w.Body, R"({"error":{"reason":"missing parameter id","status":400}})");
}

// Failures come in member order, outer record first: title, then name and email of the lead. An
// empty title gives one line although its tag holds two rules.
TEST(Readers, MustValidateInput) {
  struct Case {
    const char* name;
    Team team;
    std::string reason;  // "" when valid
  } cases[] = {
      {"valid", Team{"t", Signup{"n", "a.b@example.org", std::nullopt}}, ""},
      {"empty email is left to required", Team{"t", Signup{"n", "", std::nullopt}}, ""},
      {"missing fields",
       Team{"", Signup{"", "not-an-email", std::nullopt}},
       "string value is not set accessing 'title'\nstring value is not set accessing 'name'\n"
       "invalid email address accessing 'email'"},
      {"bad domain", Team{"t", Signup{"n", "a@-x.org", std::nullopt}}, "invalid email address accessing 'email'"},
      {"no domain dot", Team{"t", Signup{"n", "a@localhost", std::nullopt}}, "invalid email address accessing 'email'"},
  };
  for (const auto& tc : cases) {
    auto w = Recovered(NewRequest("POST", "/"), [&](auto& w, auto&) {
      MustValidateInput(w, tc.team);
      // Written only if validation did not throw, so the body "ok" proves that the record passed.
      w.Write("ok");
    });
    if (tc.reason.empty()) {
      EXPECT_EQ(w.Body, "ok") << tc.name;
      continue;
    }
    EXPECT_EQ(w.Code, 400) << tc.name;
    // The expected body goes through the JSON encoder as well, so the line breaks between several
    // failures are escaped as they are in a real answer.
    EXPECT_EQ(w.Body, util::MustToJSON(util::MapStr{{"error", util::MapStr{{"reason", tc.reason}, {"status", 400}}}}))
        << tc.name;
  }
}

}  // namespace
}  // namespace framework::core::api
