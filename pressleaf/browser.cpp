// The PDF stage: the document in a temporary file, opened in a headless
// Chromium driven over the DevTools protocol on a pipe (--remote-debugging-
// pipe: commands in on fd 3, replies out on fd 4, each message JSON ended by
// NUL), printed with "Page.printToPDF". The page may read its own file,
// the KaTeX and asset folders and the files the input names; every other
// request is failed, so Markdown from models or the web fetches nothing.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "pressleaf/internal.h"
#include "pressleaf/internal/fileutil/fileutil.h"
#include "pressleaf/internal/hints/hints.h"
#include "pressleaf/internal/process/process.h"

extern char** environ;

namespace pressleaf {

const lang::error kFailedToConnect = lang::NewError("failed to connect to browser");
const lang::error kFailedToCreatePage = lang::NewError("failed to create browser page");
const lang::error kFailedToLoadPage = lang::NewError("failed to load page");
const lang::error kPDFGenerationFailed = lang::NewError("PDF generation failed");

namespace {

namespace fs = std::filesystem;
namespace json = ::framework::core::lang::json;
using Clock = std::chrono::steady_clock;

std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// PRESSLEAF_BROWSER, else /usr/bin/chromium, else the usual names on PATH.
std::string findBrowser() {
  if (std::string named = env(hints::kBrowserEnv); !named.empty()) return named;
  if (::access("/usr/bin/chromium", X_OK) == 0) return "/usr/bin/chromium";
  std::string path = env("PATH");
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome"}) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string candidate = path.substr(start, end - start) + "/" + std::string(name);
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return "";
}

lang::Value obj(lang::Map m) { return lang::Value(std::move(m)); }

std::string str(const lang::Value* v) { return v && v->IsString() ? v->AsString() : ""; }

// The path of a file URL, percent escapes decoded.
std::string decodedPath(const std::string& url) {
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

// One browser process and its DevTools pipe.
class Browser {
 public:
  ~Browser() { Kill(); }

  lang::error Launch(const std::string& executable, const lang::Context& ctx) {
    std::error_code ec;
    profile_ = (fs::temp_directory_path(ec) / ("ru2zod-profile-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(Clock::now().time_since_epoch().count())))
                   .string();
    fs::create_directories(profile_, ec);
    int toBrowser[2], fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0) return lang::NewError(std::strerror(errno));
    if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
      ::close(toBrowser[0]);
      ::close(toBrowser[1]);
      return lang::NewError(std::strerror(errno));
    }
    // Above the descriptors the child is given, so that no dup2 below is
    // from 3 to 3 (a no-op that would leave close-on-exec set) or overwrites
    // a source not yet duplicated.
    for (int* fd : {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1]}) {
      int high = ::fcntl(*fd, F_DUPFD_CLOEXEC, 10);
      if (high >= 0) {
        ::close(*fd);
        *fd = high;
      }
    }
    std::vector<std::string> args = {executable,
                                     "--headless=new",
                                     "--disable-gpu",
                                     "--allow-file-access-from-files",
                                     "--remote-debugging-pipe",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--mute-audio",
                                     "--user-data-dir=" + profile_};
    if (env(hints::kNoSandboxEnv) == "1") args.push_back("--no-sandbox");
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
    posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, ended as one
    int rc = ::posix_spawn(&pid_, executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    writeFd_ = toBrowser[1];
    readFd_ = fromBrowser[0];
    if (rc != 0) {
      pid_ = 0;
      return lang::NewError(lang::Sprintf("starting %s: %s", executable, std::strerror(rc)));
    }
    auto version = Call(ctx, Clock::now() + std::chrono::seconds(30), "Browser.getVersion", obj({}), "");
    if (!version) return version.error();
    return nullptr;
  }

  // Sends a command and waits for its answer until `deadline`, answering
  // the paused requests of the page meanwhile.
  lang::Result<lang::Value> Call(const lang::Context& ctx, Clock::time_point deadline, std::string_view method,
                                 lang::Value params, const std::string& session) {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t id = ++nextID_;
    lang::Map message{{"id", lang::Value(id)}, {"method", lang::Value(std::string(method))},
                      {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = lang::Value(session);
    if (lang::error err = send(lang::Value(std::move(message)))) return lang::Fail(err);
    for (;;) {
      auto reply = receive(ctx, deadline);
      if (!reply) return lang::Fail(reply.error());
      if (const lang::Value* got = reply->Find("id"); got && got->IsNumeric() && got->AsFloat() == static_cast<double>(id)) {
        if (const lang::Value* error = reply->Find("error")) {
          return lang::Fail(lang::NewError(lang::Sprintf("%s: %s", method, str(error->Find("message")))));
        }
        const lang::Value* result = reply->Find("result");
        return result ? *result : lang::Value(lang::Map{});
      }
      handleEvent(*reply);
    }
  }

  // Waits for an event of the session.
  lang::error WaitFor(const lang::Context& ctx, Clock::time_point deadline, std::string_view method,
                      const std::string& session) {
    std::lock_guard<std::mutex> lock(mu_);
    for (;;) {
      auto event = receive(ctx, deadline);
      if (!event) return event.error();
      if (str(event->Find("method")) == method && str(event->Find("sessionId")) == session) return nullptr;
      handleEvent(*event);
    }
  }

  void SetAllowed(std::vector<std::string> prefixes) {
    std::lock_guard<std::mutex> lock(mu_);
    allowed_ = std::move(prefixes);
  }

  pid_t Pid() const { return pid_; }

  // Ends the process group first: a command still waiting on the pipe then
  // sees it close and lets go of the lock, and only then are the pipe's
  // descriptors closed, so no waiting reader is left on a reused number.
  void Kill() {
    if (pid_ > 0) {
      process::KillProcessGroup(pid_);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (writeFd_ >= 0) ::close(writeFd_);
    if (readFd_ >= 0) ::close(readFd_);
    writeFd_ = readFd_ = -1;
    if (!profile_.empty()) {
      std::error_code ec;
      fs::remove_all(profile_, ec);
      profile_.clear();
    }
  }

 private:
  lang::error send(const lang::Value& message) {
    auto text = json::Encode(message);
    if (!text) return text.error();
    text->push_back('\0');
    for (size_t done = 0; done < text->size();) {
      ssize_t n = ::write(writeFd_, text->data() + done, text->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return lang::NewError(lang::Sprintf("writing to the browser: %s", std::strerror(errno)));
      done += static_cast<size_t>(n);
    }
    return nullptr;
  }

  lang::Result<lang::Value> receive(const lang::Context& ctx, Clock::time_point deadline) {
    for (;;) {
      if (size_t end = buffer_.find('\0'); end != std::string::npos) {
        std::string message = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        auto parsed = json::Parse(message);
        if (!parsed || (parsed->kind() != lang::Kind::Map && parsed->kind() != lang::Kind::MapStr)) continue;
        return std::move(*parsed);
      }
      if (ctx.Done()) return lang::Fail(ctx.Err());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return lang::Fail(lang::NewError("timed out waiting for the browser"));
      pollfd p{readFd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
      if (ready < 0 && errno != EINTR) return lang::Fail(lang::NewError(std::strerror(errno)));
      if (ready <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(readFd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return lang::Fail(lang::NewError("the browser closed its connection"));
      buffer_.append(chunk, static_cast<size_t>(n));
      if (buffer_.size() > (512u << 20)) return lang::Fail(lang::NewError("browser message too large"));
    }
  }

  bool allowedURL(const std::string& url) const {
    if (url.starts_with("data:") || url == "about:blank") return true;
    if (!url.starts_with("file://")) return false;
    std::string path = decodedPath(url.substr(7, url.find_first_of("?#", 7) - 7));
    if (path.find("..") != std::string::npos || path.find('\0') != std::string::npos) return false;
    for (const std::string& prefix : allowed_) {
      if (path == prefix || path.starts_with(prefix.back() == '/' ? prefix : prefix + "/")) return true;
    }
    return false;
  }

  void handleEvent(const lang::Value& event) {
    if (str(event.Find("method")) != "Fetch.requestPaused") return;
    const lang::Value* params = event.Find("params");
    if (!params) return;
    std::string requestID = str(params->Find("requestId"));
    std::string url;
    if (const lang::Value* request = params->Find("request")) url = str(request->Find("url"));
    lang::Map message{{"id", lang::Value(++nextID_)}};
    if (allowedURL(url)) {
      message["method"] = lang::Value("Fetch.continueRequest");
      message["params"] = obj({{"requestId", lang::Value(requestID)}});
    } else {
      LOG_DEBUG("pdf page request blocked: ", url);
      message["method"] = lang::Value("Fetch.failRequest");
      message["params"] = obj({{"requestId", lang::Value(requestID)}, {"errorReason", lang::Value("BlockedByClient")}});
    }
    message["sessionId"] = lang::Value(str(event.Find("sessionId")));
    (void)send(lang::Value(std::move(message)));
  }

  std::mutex mu_;
  pid_t pid_ = 0;
  int writeFd_ = -1;
  int readFd_ = -1;
  std::string buffer_;
  int64_t nextID_ = 0;
  std::string profile_;
  std::vector<std::string> allowed_;
};

class BrowserConverter final : public PdfConverter {
 public:
  BrowserConverter(lang::Duration timeout, int revision, std::vector<std::string> allowedDirs)
      : timeout_(timeout), browserRevision_(revision), allowedDirs_(std::move(allowedDirs)) {}
  ~BrowserConverter() override { (void)Close(); }

  lang::Result<std::string> ToPDF(const lang::Context& ctx, const std::string& html, const PdfOptions& options) override {
    auto file = fileutil::WriteTempFile(html, "html");
    if (!file) return lang::Fail(file.error());
    auto pdf = RenderFromFile(ctx, file->path, options);
    file->cleanup();
    return pdf;
  }

  lang::Result<std::string> RenderFromFile(const lang::Context& ctx, const std::string& path, const PdfOptions& o) {
    if (ctx.Done()) return lang::Fail(ctx.Err());
    if (lang::error err = ensureBrowser(ctx)) return lang::Fail(err);
    std::vector<std::string> allowed = {path};
    for (const std::string& dir : allowedDirs_) allowed.push_back(absolute(dir));
    for (const std::string& p : o.AllowedPaths) allowed.push_back(absolute(p));
    browser_->SetAllowed(std::move(allowed));

    // The operation's own limit, unless the caller brought a deadline.
    Clock::time_point deadline = Clock::now() + std::chrono::hours(24);
    if (ctx.Deadline()) {
      deadline = *ctx.Deadline();
    } else if (timeout_.Nanoseconds() > 0) {
      deadline = Clock::now() + std::chrono::nanoseconds(timeout_.Nanoseconds());
    }
    const Clock::time_point setupDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(30));
    auto target = browser_->Call(ctx, setupDeadline, "Target.createTarget", obj({{"url", lang::Value("about:blank")}}), "");
    if (!target) return lang::Fail(contextOr(ctx, lang::Errorf("%w: %w", kFailedToCreatePage, target.error())));
    const std::string targetID = str(target->Find("targetId"));
    struct PageCloser {
      Browser* b;
      std::string id;
      ~PageCloser() {
        (void)b->Call(lang::Background(), Clock::now() + std::chrono::seconds(5), "Target.closeTarget",
                      obj({{"targetId", lang::Value(id)}}), "");
      }
    } closer{browser_.get(), targetID};
    auto attached = browser_->Call(ctx, setupDeadline, "Target.attachToTarget",
                                   obj({{"targetId", lang::Value(targetID)}, {"flatten", lang::Value(true)}}), "");
    if (!attached) return lang::Fail(contextOr(ctx, lang::Errorf("%w: %w", kFailedToCreatePage, attached.error())));
    const std::string session = str(attached->Find("sessionId"));
    for (std::string_view method : {"Page.enable", "Fetch.enable"}) {
      lang::Value params = method == "Fetch.enable"
                               ? obj({{"patterns", lang::Value(lang::List{obj({{"urlPattern", lang::Value("*")}})})}})
                               : obj({});
      auto ok = browser_->Call(ctx, setupDeadline, method, std::move(params), session);
      if (!ok) return lang::Fail(contextOr(ctx, lang::Errorf("%w: %w", kFailedToCreatePage, ok.error())));
    }

    auto navigated = browser_->Call(ctx, deadline, "Page.navigate",
                                    obj({{"url", lang::Value(fileutil::FileURL(path))}}), session);
    lang::error loadErr = navigated ? browser_->WaitFor(ctx, deadline, "Page.loadEventFired", session) : navigated.error();
    if (loadErr) {
      if (ctx.Done()) return lang::Fail(ctx.Err());
      return lang::Fail(lang::Errorf("%w: %w%s", kFailedToLoadPage, loadErr, hints::ForTimeout()));
    }
    if (ctx.Done()) return lang::Fail(ctx.Err());

    auto printed = browser_->Call(ctx, deadline, "Page.printToPDF", printSettings(o), session);
    if (!printed) return lang::Fail(contextOr(ctx, lang::Errorf("%w: %w", kPDFGenerationFailed, printed.error())));
    const std::string stream = str(printed->Find("stream"));
    std::string pdf;
    for (;;) {
      auto chunk = browser_->Call(ctx, deadline, "IO.read", obj({{"handle", lang::Value(stream)}}), session);
      if (!chunk) {
        return lang::Fail(contextOr(ctx, lang::Errorf("%w: reading PDF stream: %w", kPDFGenerationFailed, chunk.error())));
      }
      std::string data = str(chunk->Find("data"));
      const lang::Value* b64 = chunk->Find("base64Encoded");
      if (b64 && b64->IsBool() && b64->AsBool()) {
        std::string decoded;
        if (!lang::DecodeBase64(data, decoded)) {
          return lang::Fail(lang::Errorf("%w: reading PDF stream: %w", kPDFGenerationFailed,
                                         lang::NewError("invalid base64 in the stream")));
        }
        pdf += decoded;
      } else {
        pdf += data;
      }
      const lang::Value* eof = chunk->Find("eof");
      if (eof && eof->IsBool() && eof->AsBool()) break;
    }
    (void)browser_->Call(ctx, deadline, "IO.close", obj({{"handle", lang::Value(stream)}}), session);
    return pdf;
  }

  lang::error Close() override {
    lang::error result;
    std::call_once(closeOnce_, [&] {
      if (!browser_) return;
      // The browser's own close may hang: it gets five seconds on a thread
      // of its own, then the process group is ended regardless.
      auto outcome = std::make_shared<std::promise<lang::error>>();
      std::future<lang::error> done = outcome->get_future();
      std::shared_ptr<Browser> browser = browser_;
      std::thread([browser, outcome] {
        auto closed = browser->Call(lang::Background(), Clock::now() + std::chrono::seconds(30), "Browser.close",
                                    obj({}), "");
        // The pipe ends when the browser exits: that is the close completing.
        outcome->set_value(closed || closed.error().Error() == "the browser closed its connection" ? nullptr
                                                                                                    : closed.error());
      }).detach();
      if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) result = done.get();
      browser->Kill();
      browser_.reset();
    });
    return result;
  }

 private:
  static std::string absolute(const std::string& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return (ec ? fs::path(p) : a).lexically_normal().string();
  }

  static lang::error contextOr(const lang::Context& ctx, lang::error err) { return ctx.Done() ? ctx.Err() : err; }

  lang::error ensureBrowser(const lang::Context& ctx) {
    if (browser_) return nullptr;
    if (ctx.Done()) return ctx.Err();
    std::string executable = findBrowser();
    if (executable.empty()) {
      return lang::Errorf("%w: %w%s", kFailedToConnect, lang::NewError("no Chrome or Chromium executable found"),
                          hints::ForBrowserConnect());
    }
    auto browser = std::make_shared<Browser>();
    if (lang::error err = browser->Launch(executable, ctx)) {
      browser->Kill();
      if (ctx.Done()) return ctx.Err();
      return lang::Errorf("%w: %w%s", kFailedToConnect, err, hints::ForBrowserConnect());
    }
    browser_ = std::move(browser);
    return nullptr;
  }

  lang::Value printSettings(const PdfOptions& o) const {
    const PageDimensions d = resolvePageDimensions(o.Page, o.Footer.has_value());
    lang::Map settings{{"paperWidth", lang::Value(d.Width)},       {"paperHeight", lang::Value(d.Height)},
                       {"marginTop", lang::Value(d.Margin)},       {"marginBottom", lang::Value(d.MarginBottom)},
                       {"marginLeft", lang::Value(d.Margin)},      {"marginRight", lang::Value(d.Margin)},
                       {"printBackground", lang::Value(true)},     {"transferMode", lang::Value("ReturnAsStream")}};
    if (o.Footer) {
      settings["displayHeaderFooter"] = lang::Value(true);
      settings["headerTemplate"] = lang::Value("<span></span>");
      settings["footerTemplate"] = lang::Value(buildFooterTemplate(*o.Footer));
    }
    return lang::Value(std::move(settings));
  }

  lang::Duration timeout_;
  int browserRevision_;  // kept; no browser build is ever downloaded
  std::vector<std::string> allowedDirs_;
  std::shared_ptr<Browser> browser_;
  std::once_flag closeOnce_;
};

}  // namespace

std::unique_ptr<PdfConverter> NewBrowserConverter(lang::Duration timeout, int browserRevision,
                                                  std::vector<std::string> allowedDirs) {
  return std::make_unique<BrowserConverter>(timeout, browserRevision, std::move(allowedDirs));
}

}  // namespace pressleaf
