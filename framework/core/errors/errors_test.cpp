/*
 * Pins down the behaviour of the error constructors, the HTTP status rule, the text forms and the
 * captured stacks. Most tests are tables of named rows whose errors are built in place and then
 * checked in one loop. The stack tests depend on the physical layout of this source: they compare
 * recorded frames with __LINE__, this file's name and the names of the calling functions.
 */
#include "framework/core/errors/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/core/errors/multi_error.h"
#include "framework/core/lang/format.h"

namespace framework::core::errors {
namespace {

// Callers may wrap a result without testing it first: a null error stays null, so success is not
// turned into a failure.
TEST(ErrorsTest, WrappingConstructorsOfNoErrorGiveNoError) {
  struct Row {
    const char* name;
    std::function<lang::error()> make;
  } rows[] = {
      {"Wrap", [] { return Wrap(nullptr, "m"); }},
      {"Wrapf", [] { return Wrapf(nullptr, "m %d", 1); }},
      {"ErrorWithCode", [] { return ErrorWithCode(nullptr, CodeBodyEmpty, "m"); }},
      {"ErrorWithHTTPCode", [] { return ErrorWithHTTPCode(nullptr, 404, "m"); }},
      {"NewWithPayload", [] { return NewWithPayload(nullptr, CodeRedirected, lang::Value("http://x"), "m"); }},
  };
  for (const auto& row : rows) EXPECT_FALSE(row.make()) << row.name;
}

// The row "depth four" shows the walk: d has no status, c sets 403, b has none, a sets 401, and
// the plain error ends it, leaving 401. A standard %w wrap and a multi error are not coded, so the
// 404 inside them is not reached. NewWithPayload carries an application code and no status, so the
// 302 below it decides.
TEST(ErrorsTest, HTTPCodeIsInnermostStatusOfCauseChain) {
  lang::error plain = New("plain");
  lang::error standard = lang::NewError("standard");
  struct Row {
    const char* name;
    lang::error err;
    int64_t want;
  } rows[] = {
      {"absent", nullptr, 500},
      {"plain", plain, 500},
      {"standard", standard, 500},
      {"NewWithHTTPCode", NewWithHTTPCode(404, "nf"), 404},
      {"Wrap over status", Wrap(NewWithHTTPCode(404, "nf"), "outer"), 404},
      {"status over uncoded wrapper", ErrorWithHTTPCode(Wrap(plain, "mid"), 409, "conflict"), 409},
      {"application code only", ErrorWithCode(plain, CodeBodyEmpty, "empty"), 500},
      {"inner status wins", ErrorWithHTTPCode(ErrorWithHTTPCode(plain, 404, "in"), 400, "out"), 404},
      {"depth four",
       Wrap(ErrorWithHTTPCode(Wrap(ErrorWithHTTPCode(plain, 401, "a"), "b"), 403, "c"), "d"), 401},
      {"payload over status", NewWithPayload(NewWithHTTPCode(302, "moved"), CodeRedirected, "/x", "r"), 302},
      {"standard wrap ends the walk",
       ErrorWithHTTPCode(lang::Errorf("std: %w", NewWithHTTPCode(404, "nf")), 400, "bad"), 400},
      {"standard wrap without outer status",
       Wrap(lang::Errorf("std: %w", NewWithHTTPCode(404, "nf")), "outer"), 500},
      {"multi error", Errors{NewWithHTTPCode(404, "nf")}.Err(), 500},
  };
  for (const auto& row : rows) EXPECT_EQ(HTTPCode(row.err), row.want) << row.name;
}

// In the Sprint row a blank appears just between 1 and 2, the one pair of neighbours in which
// neither is a string, hence "a1 2b".
TEST(ErrorsTest, Texts) {
  struct Row {
    const char* name;
    lang::error err;
    std::string want;
  } rows[] = {
      {"New", New("boom"), "boom"},
      {"Errorf", Errorf("index [%v] has %d docs", "logs", 3), "index [logs] has 3 docs"},
      {"Error joins like Sprint", Error("a", 1, 2, "b"), "a1 2b"},
      {"Wrap", Wrap(New("inner"), "outer"), "outer: inner"},
      {"Wrapf", Wrapf(New("inner"), "key=%v", "a.b"), "key=a.b: inner"},
      {"Wrap of standard", Wrap(lang::NewError("std"), "outer"), "outer: std"},
      {"NewWithHTTPCode prints absent cause", NewWithHTTPCode(400, "invalid user"), "invalid user: <nil>"},
      {"one error", Errors{New("x")}.Err(), "1 error: x"},
      {"two errors", Errors{New("x"), New("y")}.Err(), "2 errors: x; y"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.err.Error(), row.want) << row.name;
  // An empty list yields null rather than an error reading "0 errors".
  EXPECT_FALSE(Errors{}.Err());
}

TEST(ErrorsTest, AccessorsAndNoStandardUnwrap) {
  lang::error cause = New("cause");
  lang::error err = NewWithPayload(cause, CodeRedirected, lang::Value("http://next"), "redirected");
  // The concrete type is reached by a cast because lang::error exposes just the common error
  // interface.
  const auto* w = dynamic_cast<const wrapper*>(err.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Code(), CodeRedirected);
  EXPECT_EQ(w->Payload(), lang::Value("http://next"));
  EXPECT_EQ(w->Cause(), cause);
  // This is the object's own status, where 0 means none; the free function HTTPCode would answer
  // 500 for the same error.
  EXPECT_EQ(w->HTTPCode(), 0);
  // Coded errors take no part in the standard wrap chain.
  EXPECT_FALSE(lang::Unwrap(err));
  EXPECT_FALSE(lang::Is(err, cause));
  EXPECT_EQ(lang::Sprintf("%T", err), "*errors.wrapper");
  EXPECT_EQ(lang::Sprintf("%T", cause), "*errors._error");
}

// The brackets around %q and %d make an empty rendering visible. The multi error has no Format of
// its own, so its text is quoted by %q in the usual way.
TEST(ErrorsTest, RenderingsOfVerbs) {
  lang::error plain = New("boom");
  lang::error coded = ErrorWithCode(plain, 7, "ctx");
  lang::error multi = Errors{New("x"), New("y")}.Err();
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  } rows[] = {
      {"plain %s", lang::Sprintf("%s", plain), "boom"},
      {"plain %v", lang::Sprintf("%v", plain), "boom"},
      {"plain %q writes nothing", lang::Sprintf("[%q]", plain), "[]"},
      {"plain %d writes nothing", lang::Sprintf("[%d]", plain), "[]"},
      {"coded %s", lang::Sprintf("%s", coded), "ctx: boom"},
      {"coded %v", lang::Sprintf("%v", coded), "ctx: boom"},
      {"coded %q writes nothing", lang::Sprintf("[%q]", coded), "[]"},
      {"multi %v", lang::Sprintf("%v", multi), "2 errors: x; y"},
      {"multi %q", lang::Sprintf("%q", multi), "\"2 errors: x; y\""},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

TEST(ErrorsTest, DetailedFormsCarryStacks) {
  // The call and __LINE__ must stay on one source line, or the recorded number no longer matches
  // the frame. The same holds for the next line.
  lang::error plain = New("boom");  const int plain_line = __LINE__;
  lang::error coded = Wrap(plain, "ctx");  const int coded_line = __LINE__;

  std::string p = lang::Sprintf("%+v", plain);
  // The line feed belongs to the first frame, since the stack writes one before every frame.
  ASSERT_TRUE(p.starts_with("boom\n")) << p;
  // The first frame is this test's body, at the line of the call.
  EXPECT_NE(p.find("TestBody"), std::string::npos) << p;
  EXPECT_NE(p.find("errors_test.cpp:" + std::to_string(plain_line)), std::string::npos) << p;

  std::string c = lang::Sprintf("%+v", coded);
  // The cause in %+v form, a line feed, the wrapper's first frame, ": ", message.
  ASSERT_TRUE(c.starts_with(p + "\n")) << c;
  // Skips the cause's full rendering and the line feed after it, leaving the wrapper's own frame
  // and message.
  std::string tail = c.substr(p.size() + 1);
  EXPECT_NE(tail.find("TestBody"), std::string::npos) << tail;
  EXPECT_TRUE(tail.ends_with("errors_test.cpp:" + std::to_string(coded_line) + ": ctx")) << tail;
  EXPECT_EQ(tail.find('\n'), tail.find("\n\t")) << "one frame only: " << tail;

  // Six characters are "<nil>" and its line feed: an absent cause is still printed in the place of
  // a cause.
  EXPECT_EQ(lang::Sprintf("%+v", NewWithHTTPCode(400, "u")).substr(0, 6), "<nil>\n");
}

TEST(ErrorsTest, FrameAndStackTraceRenderings) {
  // As above, the call and __LINE__ share a line on purpose.
  lang::error err = New("x");  const int line = __LINE__;
  StackTrace st = dynamic_cast<const _error*>(err.get())->StackTrace();
  // The list checks below look for a separator after the first frame, which needs a second frame
  // to exist.
  ASSERT_GE(st.size(), 2u);
  // Refers into st, so st must stay alive and unchanged while f is used.
  const Frame& f = st[0];
  const std::string file = "errors_test.cpp";
  EXPECT_EQ(lang::Sprintf("%s", f), file);
  EXPECT_EQ(lang::Sprintf("%d", f), std::to_string(line));
  EXPECT_EQ(lang::Sprintf("%v", f), file + ":" + std::to_string(line));
  std::string plus_s = lang::Sprintf("%+s", f);
  // Without the plus flag %s gives the bare file name; with it, the function name and the full
  // path on a second, tabbed line.
  EXPECT_EQ(plus_s, f.Name() + "\n\t" + f.File());
  EXPECT_TRUE(f.File().ends_with("/framework/core/errors/" + file)) << f.File();
  EXPECT_EQ(lang::Sprintf("%+v", f), plus_s + ":" + std::to_string(line));
  EXPECT_NE(lang::Sprintf("%n", f).find("TestBody"), std::string::npos);

  std::string s = lang::Sprintf("%s", st);
  EXPECT_TRUE(s.starts_with("[" + file + " ")) << s;
  EXPECT_TRUE(s.ends_with("]")) << s;
  std::string v = lang::Sprintf("%v", st);
  EXPECT_TRUE(v.starts_with("[" + file + ":" + std::to_string(line) + " ")) << v;
  std::string sharp = lang::Sprintf("%#v", st);
  // The sharp form separates frames with a comma and a blank, where %s and %v use a blank alone.
  EXPECT_TRUE(sharp.starts_with("[]errors.Frame{" + file + ":" + std::to_string(line) + ", ")) << sharp;
  EXPECT_TRUE(sharp.ends_with("}")) << sharp;
  std::string plus = lang::Sprintf("%+v", st);
  EXPECT_TRUE(plus.starts_with("\n" + lang::Sprintf("%+v", f) + "\n")) << plus;
  // A single frame prints its line for %d, but a whole trace writes nothing.
  EXPECT_EQ(lang::Sprintf("[%d]", st), "[]");

  // A default frame has no address to look up, so name and file read "unknown" and the line is 0.
  Frame unknown;
  EXPECT_EQ(lang::Sprintf("%+v", unknown), "unknown\n\tunknown:0");
  EXPECT_EQ(lang::Sprintf("%v", unknown), "unknown:0");
}

// Recurses to build a stack of known depth, with the error made at the bottom. Inlining is off so
// that each level keeps a frame of its own.
[[gnu::noinline]] lang::error MakeDeep(int depth, std::vector<lang::error>* keep) {
  if (depth == 0) {
    lang::error e = New("deep");
    keep->push_back(e);
    return e;
  }
  lang::error e = MakeDeep(depth - 1, keep);
  keep->push_back(e);  // keeps the call from being a tail call
  return e;
}

TEST(ErrorsTest, StackKeepsThe32FramesNearestTheCaller) {
  std::vector<lang::error> keep;
  // Depth 40 down to 0 makes 41 nested calls. The 32 frames kept are those nearest to New, so nine
  // outer MakeDeep frames and the test body are cut off.
  lang::error err = MakeDeep(40, &keep);
  StackTrace st = dynamic_cast<const _error*>(err.get())->StackTrace();
  ASSERT_EQ(st.size(), 32u);
  // If the outer end were kept instead, frames of the test body or the test framework would show
  // up here.
  for (size_t i = 0; i < st.size(); ++i) EXPECT_NE(st[i].Name().find("MakeDeep"), std::string::npos) << i;
}

}  // namespace
}  // namespace framework::core::errors
