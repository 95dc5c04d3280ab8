// route_serve: a web server made of the route tables, the web filters, the
// standard replies and the shared layers, to be driven with curl.
//
//   route_serve [--listen ADDR] [--base-path P] [--basic-auth USER:PASS]
//               [--verbose-root-cause] [--publish-api-tls]
//               [--route 'METHOD PATH [OPTION...]']... [--filter PRIORITY]... [--plain PATH]...
//
// Listens on ADDR (default 127.0.0.1:0), prints "listening on PORT" and
// serves until SIGTERM or SIGINT, then shuts down gracefully and exits 0.
// The chain is recovery -> base-path strip -> router -> fallback
// multiplexer.
//   --route     HandleUIMethod with the options named (RequireLogin,
//               AllowPublicAccess, AllowOPTIONSS, OptionLogin, Override,
//               RequirePermission=K[,K...], Feature=NAME, Label=KEY:VALUE,
//               Priority=N); answers 200 {"route":N,"params":[[k,v],...],
//               "options":{...}} with N the route's position (from 1).
//   --filter    a web filter of that priority appending it to "X-Order".
//   --plain     HandleUI answering "plain PATH".
//   --basic-auth  every handler behind BasicAuth.
//   --verbose-root-cause  `api.verbose_error_root_cause` on.
//   --publish-api-tls     publishes an `api` section with `tls.enabled`.
// Built-in routes (GET unless said):
//   /_probe/panic?kind=text|error|number&text=T&status=S
//   /_probe/reply/NAME (GET or POST)?id=&message=&status=&ok=&total=&url=  (NAME: a writer;
//       a JSON body is its value, source or extra map)
//   /_probe/args   {"int":..,"bool":..,"param":..,"header":..}
//   /_probe/must   MustGetParameter of "id"
//   /_probe/validate (POST) {"name" required, "email" email}
//   /_probe/stream?chunks=N&delay_ms=D   N flushed lines "chunk I"
//   /_probe/wait   waits; prints "cancelled /_probe/wait" when its context ends
// A listen failure prints the error and exits 1; a usage error exits 2.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/api/api_config.h"
#include "framework/core/api/handler.h"
#include "framework/core/api/layers.h"
#include "framework/core/api/registration.h"
#include "framework/core/config/system_config.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/httpserver/server.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stop_signals.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: route_serve [--listen ADDR] [--base-path P] [--basic-auth USER:PASS] [--verbose-root-cause]\n"
    "                   [--publish-api-tls] [--route 'METHOD PATH [OPTION...]']... [--filter PRIORITY]...\n"
    "                   [--plain PATH]...\n";

namespace api = framework::core::api;
namespace config = framework::core::config;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace httpserver = framework::lib::httpserver;
namespace lang = framework::core::lang;
namespace router = framework::core::api::router;
namespace util = framework::core::util;

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Returns the exit code, so main can write `return usage(...)`. The text goes to stderr, leaving
// stdout to the port line and the probe's own messages.
int usage(const std::string& why) {
  std::cerr << "route_serve: " << why << "\n" << kProbeUsage;
  return 2;
}

// Accepts a decimal number only if it fills the rest of the string and lies within plus or minus
// 1000000. "12x" is refused because strtol stops at the x. A value too big for long is clamped by
// strtol and then fails the range test. On failure `out` keeps its old value.
bool parseInt(const std::string& s, int& out) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < -1000000 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

// Keeps empty pieces: "a,,b" gives "a", "", "b", and an empty string gives one empty piece, so the
// result has at least one element.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// One option word of --route; false when unknown.
bool ParseOption(const std::string& word, api::RouteOption& out) {
  const size_t eq = word.find('=');
  // Without '=' eq is npos, and substr(0, npos) yields the whole word as the name.
  const std::string name = word.substr(0, eq);
  const std::string arg = eq == std::string::npos ? "" : word.substr(eq + 1);
  // Options with and without a value are told apart here, so "RequireLogin=x" and a bare "Feature"
  // are both unknown. RequirePermission exists in both forms.
  if (eq == std::string::npos) {
    // The comma expression assigns the option and then yields true as the return value.
    if (name == "RequireLogin") return out = api::RequireLogin(), true;
    if (name == "AllowPublicAccess") return out = api::AllowPublicAccess(), true;
    if (name == "AllowOPTIONSS") return out = api::AllowOPTIONSS(), true;
    if (name == "OptionLogin") return out = api::OptionLogin(), true;
    if (name == "Override") return out = api::Override(), true;
    if (name == "RequirePermission") return out = api::RequirePermission(), true;
    return false;
  }
  if (name == "RequirePermission") return out = api::RequirePermissions(Split(arg, ',')), true;
  if (name == "Feature") return out = api::Feature(arg), true;
  if (name == "Label") {
    // Only the first colon separates, so "Label=k:a:b" gives the key "k" and the value "a:b".
    const size_t colon = arg.find(':');
    if (colon == std::string::npos) return false;
    out = api::Label(arg.substr(0, colon), lang::Value(arg.substr(colon + 1)));
    return true;
  }
  if (name == "Priority") {
    int p = 0;
    if (!parseInt(arg, p)) return false;
    // A route option is a callable that edits HandlerOptions. p is captured by value because the
    // option outlives this function.
    out = [p](api::HandlerOptions& o) { o.Priority = p; };
    return true;
  }
  return false;
}

// Appends its priority to "X-Order" on every route.
class OrderFilter final : public api::UIFilters {
 public:
  explicit OrderFilter(int priority) : priority_(priority) {}
  // Ignores the method, pattern and options, so it wraps whatever route it is given. The returned
  // handle holds copies of the priority and of `next`, and does not refer back to the filter
  // object.
  router::Handle ApplyFilter(std::string_view, std::string_view, const api::HandlerOptions*,
                             router::Handle next) override {
    return [p = priority_, next](ResponseWriter& w, Request& r, const router::Params& ps) {
      // Extends what an outer filter has already put there: if priority 10 runs before 5, the
      // header reads "10,5", which makes the order of execution visible. It is set before calling
      // `next`, because the handler may send the headers with its reply.
      std::string order(w.Header().Get("X-Order"));
      w.Header().Set("X-Order", order.empty() ? std::to_string(p) : order + "," + std::to_string(p));
      next(w, r, ps);
    };
  }
  int GetPriority() const override { return priority_; }

 private:
  int priority_;
};

// Body of /_probe/validate. The description below attaches the JSON names and validation rules to
// the fields.
struct ProbeInput {
  std::string Name;
  std::string Email;
};
DESCRIBE_RECORD(ProbeInput, NO_BASES, (Name, R"(json:"name" validate:"required")"),
                (Email, R"(json:"email" validate:"email")"));

// Handlers print from server threads while main prints the port, so Say takes this lock to keep
// lines whole.
std::mutex stdoutMu;

// std::endl flushes each line, so a script reading through a pipe sees the port at once.
void Say(const std::string& line) {
  std::lock_guard lock(stdoutMu);
  std::cout << line << std::endl;
}

// Throws in each form: a text, an error with or without an HTTP status, or a plain number. An
// unknown kind counts as text. A status of 0 or below, as when none is given, selects the plain
// error. The recovery layer around the router turns the panic into a reply.
void Panic(ResponseWriter&, Request& r, const router::Params&) {
  const std::string kind = api::GetParameterOrDefault(r, "kind", "text");
  const std::string text = api::GetParameter(r, "text");
  const int status = api::GetIntOrDefault(r, "status", 0);
  if (kind == "error") {
    throw lang::Panic(status > 0 ? errors::NewWithHTTPCode(status, text) : errors::New(text));
  }
  if (kind == "number") throw lang::Panic::WithValue(lang::Value(42));
  throw lang::Panic(text);
}

// Collects every input a writer might need, then runs the one writer chosen by the last path
// segment. Parameters that this writer does not use are ignored.
void Reply(ResponseWriter& w, Request& r, const router::Params& ps) {
  const std::string name(ps.ByName("name"));
  const std::string id = api::GetParameter(r, "id");
  const std::string message = api::GetParameter(r, "message");
  const int status = api::GetIntOrDefault(r, "status", 200);
  const bool ok = api::GetBoolOrDefault(r, "ok", true);
  const int total = api::GetIntOrDefault(r, "total", 0);
  // A body that cannot be read is treated like an empty one.
  lang::Result<std::string> raw = api::ReadWholeBody(r);
  const std::string bodyText = raw ? *raw : "";
  lang::Value value;
  if (!bodyText.empty()) {
    auto parsed = lang::json::Parse(bodyText);
    // A non-empty body must be valid JSON even for the writers that send bodyText as raw bytes;
    // otherwise the request ends in a panic before any writer runs.
    if (!parsed) throw lang::Panic(parsed.error());
    value = *parsed;
  }
  util::MapStr extra;
  // Only a JSON object fills `extra`; with a list, a number or no body it stays empty.
  if (value.IsMapLike()) extra = util::MapStr(value.MapHandle());

  using W = std::function<void()>;
  // Building the table writes nothing; only the selected entry runs. The lambdas refer to the
  // locals of this call, so the table must not outlive it.
  const std::map<std::string, W> writers = {
      {"WriteJSON", [&] { api::WriteJSON(w, value, status); }},
      {"WriteOKJSON", [&] { api::WriteOKJSON(w, value); }},
      {"WriteJSONListResult", [&] { api::WriteJSONListResult(w, total, value, status); }},
      {"WriteJSONBytes", [&] { api::WriteJSONBytes(w, bodyText.empty() ? message : bodyText, status); }},
      {"WriteBytes", [&] { api::WriteBytes(w, bodyText.empty() ? message : bodyText, status); }},
      {"Write", [&] { api::Write(w, message); }},
      {"MustWrite", [&] { api::MustWrite(w, message); }},
      {"WriteError", [&] { api::WriteError(w, message, status); }},
      {"WriteAuthRequiredError", [&] { api::WriteAuthRequiredError(w, message); }},
      {"WriteAccessDeniedError", [&] { api::WriteAccessDeniedError(w, message); }},
      {"Error404", [&] { api::Error404(w); }},
      {"Error500", [&] { api::Error500(w, message); }},
      {"Error", [&] { api::Error(w, lang::NewError(message)); }},
      {"WriteErrorObject",
       [&] {
         // With no body the value is null and `message` becomes the error; otherwise the JSON
         // value itself is passed as the error object.
         if (value.IsNull()) return api::WriteErrorObject(w, lang::NewError(message), status);
         api::WriteErrorObject(w, value, status);
       }},
      {"WriteAckJSON", [&] { api::WriteAckJSON(w, ok, status, extra); }},
      {"WriteAckOKJSON", [&] { api::WriteAckOKJSON(w); }},
      {"WriteAckWithMessage", [&] { api::WriteAckWithMessage(w, ok, status, message); }},
      {"WriteCreatedOKJSON", [&] { api::WriteCreatedOKJSON(w, id); }},
      {"WriteUpdatedOKJSON", [&] { api::WriteUpdatedOKJSON(w, id); }},
      {"WriteDeletedOKJSON", [&] { api::WriteDeletedOKJSON(w, id); }},
      {"WriteOpRecordNotFoundJSON", [&] { api::WriteOpRecordNotFoundJSON(w, id); }},
      {"WriteGetOKJSON", [&] { api::WriteGetOKJSON(w, id, value); }},
      {"WriteGetMissingJSON", [&] { api::WriteGetMissingJSON(w, id); }},
      {"Redirect", [&] { api::Redirect(w, r, api::GetParameter(r, "url")); }},
  };
  auto it = writers.find(name);
  if (it == writers.end()) return api::WriteError(w, "unknown writer " + name, 404);
  it->second();
}

// The defaults -1, false and "dflt" show in the reply when a parameter or the header is absent.
void Args(ResponseWriter& w, Request& r, const router::Params&) {
  api::WriteOKJSON(w, util::MapStr{{"int", api::GetIntOrDefault(r, "int", -1)},
                                   {"bool", api::GetBoolOrDefault(r, "bool", false)},
                                   {"param", api::GetParameterOrDefault(r, "param", "dflt")},
                                   {"header", api::GetHeader(r, "X-Probe", "dflt")}});
}

void Must(ResponseWriter& w, Request& r, const router::Params&) {
  api::WriteOKJSON(w, util::MapStr{{"id", api::MustGetParameter(w, r, "id")}});
}

// Decodes first, since validation looks at the filled record; the acknowledgement is reached only
// if both calls return.
void Validate(ResponseWriter& w, Request& r, const router::Params&) {
  ProbeInput in;
  api::MustDecodeJSON(r, in);
  api::MustValidateInput(w, in);
  api::WriteAckOKJSON(w);
}

void Stream(ResponseWriter& w, Request& r, const router::Params&) {
  const int chunks = api::GetIntOrDefault(r, "chunks", 3);
  const int delay = api::GetIntOrDefault(r, "delay_ms", 0);
  // The status is fixed before the first chunk, so a stream that breaks off early has already
  // answered 200.
  api::WriteHeader(w, 200);
  for (int i = 0; i < chunks; i++) {
    // The first chunk goes out at once and the delay falls between chunks: chunks=3 with
    // delay_ms=100 waits twice, about 200 ms in all. WaitFor returns true when the request's
    // context ends, and the loop then stops.
    if (i > 0 && r.Context().WaitFor(lang::Duration::Milliseconds(delay))) return;
    w.Write("chunk " + std::to_string(i) + "\n");
    // Pushes each line out by itself, so the client can watch the chunks arrive one at a time.
    api::Flush(w);
  }
}

void Wait(ResponseWriter& w, Request& r, const router::Params&) {
  // True means the context ended during the wait, so no reply is written. Ten minutes is the upper
  // bound, after which the request is acknowledged normally.
  if (r.Context().WaitFor(lang::Duration::Minutes(10))) {
    Say("cancelled " + r.URL.Path);
    return;
  }
  api::WriteAckOKJSON(w);
}

// The reply of a --route: its position, its parameters and its options.
router::Handle RouteReply(int position, const std::vector<api::RouteOption>& options) {
  // Applies the options in the order given to a fresh record, so with "Priority=1 Priority=2" the
  // reply shows 2.
  api::HandlerOptions opts;
  for (const auto& apply : options) apply(opts);
  // Serialised once at registration, as the options do not change between requests.
  const std::string optionsJSON = util::MustToJSON(opts);
  return [position, optionsJSON](ResponseWriter& w, Request&, const router::Params& ps) {
    lang::List params;
    // Each parameter becomes a [key, value] pair in a list, which keeps the matching order that an
    // object would not promise.
    for (const router::Param& p : ps) params.push_back(lang::Value(lang::List{lang::Value(p.Key), lang::Value(p.Value)}));
    // Joined by hand because optionsJSON is already JSON text. Route 1 with id=7 gives
    // {"route":1,"params":[["id","7"]],"options":...}.
    std::string body = "{\"route\":" + std::to_string(position) + ",\"params\":" + util::MustToJSON(lang::Value(params)) +
                       ",\"options\":" + optionsJSON + "}";
    api::WriteJSONBytes(w, body, 200);
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  // Must come before the serving thread starts: a new thread inherits the signal mask of its
  // creator, and the stop signals are to be taken by the wait at the end of main.
  const sigset_t stopSignals = probes::BlockStopSignals();
  // Only "listening on" and the probe's own lines go to standard output.
  lang::log::SetLevel(lang::log::Level::Warn);

  std::string listen = "127.0.0.1:0";
  std::string basePath;
  std::string basicUser;
  std::string basicPass;
  bool basicAuth = false;
  bool verbose = false;
  bool publishTLS = false;
  std::vector<std::string> routes;
  std::vector<int> filters;
  std::vector<std::string> plains;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Stores the next word in `out` and steps over it; at the end of the arguments it returns
    // false and leaves `out` alone.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--listen") {
      if (!value(listen)) return usage("--listen needs an address");
    } else if (a == "--base-path") {
      if (!value(basePath)) return usage("--base-path needs a path");
    } else if (a == "--basic-auth") {
      if (!value(v) || v.find(':') == std::string::npos) return usage("--basic-auth needs USER:PASS");
      basicAuth = true;
      basicUser = v.substr(0, v.find(':'));
      // Everything after the first colon is the password, so "bob:a:b" means user "bob" with
      // password "a:b".
      basicPass = v.substr(v.find(':') + 1);
    } else if (a == "--verbose-root-cause") {
      verbose = true;
    } else if (a == "--publish-api-tls") {
      publishTLS = true;
    } else if (a == "--route") {
      if (!value(v)) return usage("--route needs 'METHOD PATH [OPTION...]'");
      // Routes are kept as text and parsed after the loop, so a --basic-auth that follows a
      // --route still covers it.
      routes.push_back(v);
    } else if (a == "--filter") {
      int p = 0;
      if (!value(v) || !parseInt(v, p)) return usage("--filter needs a priority");
      filters.push_back(p);
    } else if (a == "--plain") {
      if (!value(v)) return usage("--plain needs a path");
      plains.push_back(v);
    } else {
      return usage("unknown argument " + a);
    }
  }

  // Changes a copy and installs that, which keeps the other settings and leaves the configuration
  // object already handed out untouched.
  auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
  cfg->APIConfig.VerboseErrorRootCause = verbose;
  global::Env()->SetSystemConfig(cfg);
  if (publishTLS) {
    // A second copy, so TLS is enabled only in the published section and not in the system
    // configuration set above.
    config::APIConfig section = cfg->APIConfig;
    section.TLSConfig.TLSEnabled = true;
    api::PublishAPIConfig(section);
  }

  // Wraps a routed handler in basic authentication when credentials were given, and otherwise
  // hands it back unchanged.
  auto guard = [&](router::Handle h) { return basicAuth ? api::BasicAuth(std::move(h), basicUser, basicPass) : h; };
  int position = 0;
  for (const std::string& route : routes) {
    position++;
    std::vector<std::string> words;
    // Repeated spaces produce empty pieces, which are dropped: "GET  /a" still gives two words.
    for (const std::string& w : Split(route, ' ')) {
      if (!w.empty()) words.push_back(w);
    }
    if (words.size() < 2) return usage("a route is 'METHOD PATH [OPTION...]': " + route);
    std::vector<api::RouteOption> options;
    for (size_t k = 2; k < words.size(); k++) {
      api::RouteOption o;
      if (!ParseOption(words[k], o)) return usage("unknown route option " + words[k]);
      options.push_back(std::move(o));
    }
    // The options are used twice: RouteReply reports them in the body, and the registration makes
    // them take effect.
    api::HandleUIMethodWith(words[0], words[1], guard(RouteReply(position, options)), options);
  }
  for (int p : filters) api::RegisterUIFilter(std::make_shared<OrderFilter>(p));
  for (const std::string& path : plains) {
    httpserver::Handler h = [path](ResponseWriter& w, Request&) { api::Write(w, "plain " + path); };
    // Plain handlers have a different type from routed ones, so `guard` does not fit and the
    // filter object does the wrapping.
    if (basicAuth) h = api::BasicAuthFilter(basicUser, basicPass).FilterHttpHandlerFunc(path, std::move(h));
    api::HandleUI(path, std::move(h));
  }
  api::HandleUIMethod(api::GET, "/_probe/panic", guard(Panic));
  api::HandleUIMethod(api::GET, "/_probe/reply/:name", guard(Reply));
  // Registered for POST as well, because a reply's value, error source or extra map comes from the
  // request body.
  api::HandleUIMethod(api::POST, "/_probe/reply/:name", guard(Reply));
  api::HandleUIMethod(api::GET, "/_probe/args", guard(Args));
  api::HandleUIMethod(api::GET, "/_probe/must", guard(Must));
  api::HandleUIMethod(api::POST, "/_probe/validate", guard(Validate));
  api::HandleUIMethod(api::GET, "/_probe/stream", guard(Stream));
  api::HandleUIMethod(api::GET, "/_probe/wait", guard(Wait));

  auto mux = std::make_shared<httpserver::ServeMux>();
  auto r = router::New(mux);
  try {
    // Puts the routes, filters and plain handlers registered above onto the router and
    // multiplexer, so registrations belong before this call. A panic here ends the probe before it
    // listens.
    api::internal::RegisterWebTables(*r, *mux);
  } catch (const lang::Panic& p) {
    std::cout << p.Text() << std::endl;
    return 1;
  }

  // Opened on the main thread so that a failure, such as a port in use, can be printed and
  // returned as exit code 1.
  auto ln = httpserver::Listen(listen);
  if (!ln) {
    std::cout << ln.error().Error() << std::endl;
    return 1;
  }
  httpserver::Server server;
  // Recovery is outermost, so it also covers panics from prefix stripping and the filters. The
  // inner lambda holds its own copy of r.
  server.Handler = api::RecoveryHandler()(
      api::StripPrefix(basePath, [r](ResponseWriter& w, Request& req) { r->ServeHTTP(w, req); }));
  // Read before the listener is moved into the thread below. With port 0 in the address, this is
  // the port the system picked.
  const int port = ln->Port();
  // The lambda is mutable because Serve takes the listener by move out of the capture. It refers
  // to `server`, which must therefore live until the join.
  std::thread serving([&server, l = std::move(*ln)]() mutable { server.Serve(std::move(l)); });
  Say("listening on " + std::to_string(port));

  probes::WaitForStopSignal(stopSignals);
  // Lets running requests finish for up to ten seconds. If Shutdown reports an error, for example
  // because /_probe/wait is still open, Close ends the rest.
  if (server.Shutdown(lang::Duration::Seconds(10))) server.Close();
  // Needed before `server` goes out of scope; destroying a thread that is still joinable would
  // also terminate the process.
  serving.join();
  return 0;
}
