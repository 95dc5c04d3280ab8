/*
 * Checks the interceptor chain with a recording interceptor that appends its calls to a vector
 * owned by the test, so one comparison proves both which calls were made and in what order. One
 * test covers matching and the reverse unwinding, the other a PreHandle that returns an error.
 */
#include "framework/core/api/interceptor.h"

#include <gtest/gtest.h>

#include "framework/core/util/testing/log_capture.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::api {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace testing = framework::core::util::testing;

const lang::ContextKey<std::string> kMark{"mark"};

// Records its calls in `trace`; matches paths that begin with its prefix.
class Recorder final : public Interceptor {
 public:
  // Keeps a reference to the trace, so the vector has to outlive the chain.
  Recorder(std::string name, std::string prefix, std::vector<std::string>& trace, bool fail = false)
      : name_(std::move(name)), prefix_(std::move(prefix)), trace_(trace), fail_(fail) {}
  bool Match(const Request& r) override { return r.URL.Path.starts_with(prefix_); }
  std::string Name() override { return name_; }
  lang::Result<lang::Context> PreHandle(const lang::Context& ctx, ResponseWriter&, Request&) override {
    trace_.push_back("pre " + name_);
    if (fail_) return lang::Fail(lang::NewError("refused"));
    // The name travels in the context so that PostHandle can show whose context it was given; a
    // mix-up would read "post a with b".
    return lang::WithValue(ctx, kMark, name_);
  }
  void PostHandle(const lang::Context& ctx, ResponseWriter&, Request&) override {
    const std::string* mark = ctx.Value(kMark);
    trace_.push_back("post " + name_ + " with " + (mark ? *mark : "nothing"));
  }

 private:
  std::string name_, prefix_;
  std::vector<std::string>& trace_;
  bool fail_;
};

TEST(InterceptorHandler, RunsMatchingInterceptorsAroundTheRequest) {
  std::vector<std::string> trace;
  InterceptorHandler chain({std::make_shared<Recorder>("a", "/", trace), std::make_shared<Recorder>("b", "/x", trace),
                            std::make_shared<Recorder>("c", "/", trace)});
  httpserver::Handler h = chain.Handler([&](ResponseWriter&, Request&) { trace.push_back("request"); });
  // "/x" matches all three prefixes and leaves seven entries; "/y" skips b and leaves five, which
  // follow in the same trace.
  for (const char* path : {"/x", "/y"}) {
    httpserver::ResponseRecorder w;
    Request r = httpserver::NewRequest("GET", path);
    h(w, r);
  }
  EXPECT_EQ(trace, (std::vector<std::string>{"pre a", "pre b", "pre c", "request", "post c with c", "post b with b",
                                             "post a with a", "pre a", "pre c", "request", "post c with c",
                                             "post a with a"}));
}

TEST(InterceptorHandler, AFailedPreHandleEndsTheRequest) {
  // Installed before the request runs, so that the error line is caught.
  auto logs = testing::LogCapture::Install();
  std::vector<std::string> trace;
  InterceptorHandler chain({std::make_shared<Recorder>("a", "/", trace),
                            std::make_shared<Recorder>("gate", "/", trace, true),
                            std::make_shared<Recorder>("c", "/", trace)});
  httpserver::ResponseRecorder w;
  Request r = httpserver::NewRequest("GET", "/p");
  chain.Handler([&](ResponseWriter&, Request&) { trace.push_back("request"); })(w, r);
  // The interceptor c is not reached, and a gets no PostHandle although its PreHandle succeeded.
  EXPECT_EQ(trace, (std::vector<std::string>{"pre a", "pre gate"}));
  EXPECT_TRUE(logs->Contains(lang::log::Level::Error, "error on filter: gate, path: /p, err: refused"));
  // The chain sends no reply of its own when a PreHandle fails.
  EXPECT_FALSE(w.WroteHeader());
}

}  // namespace
}  // namespace framework::core::api
