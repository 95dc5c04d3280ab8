/*
 * Starts a headless browser as a child process and drives it with JSON messages over two pipes.
 * Commands go out with a growing id, and one reader takes messages off the pipe until the awaited
 * reply or event comes. Everything read meanwhile passes through the event handler, which lets a
 * page's paused requests go on or fails them by the list of allowed paths. One mutex covers the
 * descriptors, the buffer and that list, and is held for a whole command. Shutdown ends the
 * process group before it takes that lock, so a waiting command lets go.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/lib/headless/headless.h"
#include "framework/lib/subprocess/subprocess.h"

extern char** environ;

namespace framework::lib::headless {

namespace {

namespace fs = std::filesystem;
namespace json = ::framework::core::lang::json;
using Clock = std::chrono::steady_clock;

// Close recognises this error, and Settle the next one, by comparing the text, so both must be
// returned unchanged.
constexpr std::string_view kPipeClosed = "the browser closed its connection";
constexpr std::string_view kTimedOut = "timed out waiting for the browser";

std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

lang::Value obj(lang::Map m) { return lang::Value(std::move(m)); }

// A missing field and one that is not a string both read as "", so callers need no check of their
// own.
std::string str(const lang::Value* v) { return v && v->IsString() ? v->AsString() : ""; }

// The path of a file URL, percent escapes decoded.
std::string decodedPath(const std::string& url) {
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    // "/a%20b" becomes "/a b", while the sign in "100%" or "%zz" is kept as it stands. The digit
    // checks also keep stoi from throwing.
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

// A write to a pipe whose reader is gone must give EPIPE, not end the
// process: SIGPIPE is blocked on this thread for the write and a pending
// one taken back.
ssize_t writeNoSignal(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
  }
  // The old mask comes back only after the pending signal is taken, or it would be delivered right
  // here. errno is put back because the caller reads it after this returns.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

// A browser named in the environment is returned without a check, so a wrong path shows up only
// when it is launched.
std::string FindBrowser() {
  if (std::string named = env(kBrowserEnv); !named.empty()) return named;
  if (::access("/usr/bin/chromium", X_OK) == 0) return "/usr/bin/chromium";
  std::string path = env("PATH");
  // The names form the outer loop, so a chromium in the last directory of PATH wins over a
  // google-chrome in the first.
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome"}) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string candidate = path.substr(start, end - start) + "/" + std::string(name);
      // An empty PATH entry is skipped: in "/a::/b" the middle one has start and end both at 3.
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return "";
}

// Chromium refuses to start as root with its sandbox on, so root turns it off without the
// variable.
bool SandboxOff() { return ::geteuid() == 0 || env(kNoSandboxEnv) == "1"; }

lang::Result<std::unique_ptr<Browser>> Browser::Launch(const lang::Context& ctx, const LaunchOptions& opts) {
  std::unique_ptr<Browser> b(new Browser());
  std::error_code ec;
  // Made exclusively with a random name; short, because the browser puts
  // its singleton socket below it and socket paths end at 107 bytes.
  std::string pattern = (fs::temp_directory_path(ec) / "ruvo-browser-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return lang::Fail(lang::Errorf("creating the browser profile: %s", std::strerror(errno)));
  }
  b->profile_ = pattern;
  int toBrowser[2], fromBrowser[2];
  // Close-on-exec keeps this process's ends out of its children. A child that held a copy of the
  // far end would keep the pipe open.
  if (::pipe2(toBrowser, O_CLOEXEC) != 0) return lang::Fail(lang::NewError(std::strerror(errno)));
  if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
    ::close(toBrowser[0]);
    ::close(toBrowser[1]);
    return lang::Fail(lang::NewError(std::strerror(errno)));
  }
  // The subprocess package places both ends on 3 and 4 in the child.
  subprocess::Options o;
  o.argv = {opts.executable,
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
            "--user-data-dir=" + b->profile_};
  if (SandboxOff()) o.argv.push_back("--no-sandbox");
  for (const std::string& a : opts.extraArgs) o.argv.push_back(a);
  o.argv.push_back("about:blank");
  o.extraFds = {{3, toBrowser[0]}, {4, fromBrowser[1]}};
  // The browser's own temporary files go inside the profile, so they are
  // removed with it even when the browser is killed.
  const std::string tmp = b->profile_ + "/t";
  // Leaves 50 bytes for the names the browser adds: a path of 57 bytes passes, one of 58 does not.
  // If it is too long or cannot be made, TMPDIR is not overridden.
  if (tmp.size() + 50 < 108 && ::mkdir(tmp.c_str(), 0700) == 0) {
    o.env.emplace();
    for (char** e = environ; *e; ++e) {
      // The inherited TMPDIR is left out so that the new one is the only entry of that name.
      if (!std::string_view(*e).starts_with("TMPDIR=")) o.env->emplace_back(*e);
    }
    o.env->push_back("TMPDIR=" + tmp);
  }
  // After this the child's ends are closed here. With its write end still open in this process,
  // reading would not report the end when the browser exits.
  auto child = subprocess::Child::Spawn(o);
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  b->writeFd_ = toBrowser[1];
  b->readFd_ = fromBrowser[0];
  if (!child) return lang::Fail(child.error());  // the destructor closes the pipe and the profile
  b->child_ = std::move(*child);
  b->pid_ = b->child_->Pid();
  // The first command doubles as the start-up check: launching succeeds only once the browser has
  // answered within startTimeout.
  auto version = b->Call(ctx, Clock::now() + std::chrono::nanoseconds(opts.startTimeout.Nanoseconds()),
                         "Browser.getVersion", obj({}), "");
  if (!version) return lang::Fail(version.error());
  return b;
}

Browser::~Browser() { Kill(); }

// Holds the lock until its reply arrives, so one command runs at a time. Messages with another id,
// such as the late answer to a command that timed out, go to handleEvent and are dropped there.
lang::Result<lang::Value> Browser::Call(const lang::Context& ctx, SteadyTime deadline, std::string_view method,
                                        lang::Value params, const std::string& session) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t id = ++nextID_;
  lang::Map message{{"id", lang::Value(id)}, {"method", lang::Value(std::string(method))}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = lang::Value(session);
  if (lang::error err = send(lang::Value(std::move(message)))) return lang::Fail(err);
  for (;;) {
    auto reply = receive(ctx, deadline);
    if (!reply) return lang::Fail(reply.error());
    if (const lang::Value* got = reply->Find("id");
        got && got->IsNumeric() && got->AsFloat() == static_cast<double>(id)) {
      if (const lang::Value* error = reply->Find("error")) {
        return lang::Fail(lang::NewError(lang::Sprintf("%s: %s", method, str(error->Find("message")))));
      }
      const lang::Value* result = reply->Find("result");
      return result ? *result : lang::Value(lang::Map{});
    }
    handleEvent(*reply);
  }
}

// Sees only events read from here on; one that was read during an earlier Call is already gone.
lang::error Browser::WaitFor(const lang::Context& ctx, SteadyTime deadline, std::string_view method,
                             const std::string& session) {
  std::lock_guard<std::mutex> lock(mu_);
  for (;;) {
    auto event = receive(ctx, deadline);
    if (!event) return event.error();
    if (str(event->Find("method")) == method && str(event->Find("sessionId")) == session) return nullptr;
    handleEvent(*event);
  }
}

// Keeps reading for the whole pause, since a request the page makes meanwhile stays paused until
// handleEvent answers it. Running out of time is therefore the success case.
lang::error Browser::Settle(const lang::Context& ctx, SteadyTime until) {
  std::lock_guard<std::mutex> lock(mu_);
  for (;;) {
    auto event = receive(ctx, until);
    if (!event) {
      if (ctx.Done()) return ctx.Err();
      // The pause is over (the wait ends within a millisecond of `until`).
      if (event.error().Error() == kTimedOut) return nullptr;
      return event.error();
    }
    handleEvent(*event);
  }
}

// Waits for a command in progress, so the list does not change while that command is judging
// requests by it.
void Browser::SetAllowed(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> lock(mu_);
  allowed_ = std::move(paths);
}

// The page starts blank, so interception is on before the caller loads anything. A failure after
// the target exists closes it again.
lang::Result<PageSession> Browser::OpenPage(const lang::Context& ctx, SteadyTime deadline) {
  auto target = Call(ctx, deadline, "Target.createTarget", obj({{"url", lang::Value("about:blank")}}), "");
  if (!target) return lang::Fail(target.error());
  PageSession page{str(target->Find("targetId")), ""};
  auto attached = Call(ctx, deadline, "Target.attachToTarget",
                       obj({{"targetId", lang::Value(page.targetID)}, {"flatten", lang::Value(true)}}), "");
  if (!attached) {
    ClosePage(page);
    return lang::Fail(attached.error());
  }
  page.session = str(attached->Find("sessionId"));
  for (std::string_view method : {"Page.enable", "Fetch.enable"}) {
    lang::Value params = method == "Fetch.enable"
                             ? obj({{"patterns", lang::Value(lang::List{obj({{"urlPattern", lang::Value("*")}})})}})
                             : obj({});
    auto ok = Call(ctx, deadline, method, std::move(params), page.session);
    if (!ok) {
      ClosePage(page);
      return lang::Fail(ok.error());
    }
  }
  return page;
}

// Uses its own context and 5 seconds, because the caller's may already have ended when a page is
// closed after a failure.
void Browser::ClosePage(const PageSession& page) {
  if (page.targetID.empty()) return;
  (void)Call(lang::Background(), Clock::now() + std::chrono::seconds(5), "Target.closeTarget",
             obj({{"targetId", lang::Value(page.targetID)}}), "");
}

lang::Result<std::string> Browser::CaptureScreenshot(const lang::Context& ctx, SteadyTime deadline,
                                                     const std::string& session, const std::optional<Clip>& clip) {
  lang::Map params{{"format", lang::Value("png")}};
  if (clip) {
    params["clip"] = obj({{"x", lang::Value(clip->x)},
                          {"y", lang::Value(clip->y)},
                          {"width", lang::Value(clip->width)},
                          {"height", lang::Value(clip->height)},
                          {"scale", lang::Value(clip->scale)}});
  }
  auto shot = Call(ctx, deadline, "Page.captureScreenshot", lang::Value(std::move(params)), session);
  if (!shot) return lang::Fail(shot.error());
  std::string png;
  if (!lang::DecodeBase64(str(shot->Find("data")), png)) {
    return lang::Fail(lang::NewError("invalid base64 in the screenshot"));
  }
  return png;
}

// Only the first call closes; a later one returns null.
lang::error Browser::Close(lang::Duration wait) {
  lang::error result;
  std::call_once(closeOnce_, [&] {
    // The browser's own close may hang: it runs on a thread of its own
    // while this one waits, then the group is ended regardless.
    auto outcome = std::make_shared<std::promise<lang::error>>();
    std::future<lang::error> done = outcome->get_future();
    closer_ = std::jthread([this, outcome] {
      auto closed = Call(lang::Background(), Clock::now() + std::chrono::seconds(30), "Browser.close", obj({}), "");
      // The pipe ends when the browser exits: that is the close completing.
      outcome->set_value(closed || closed.error().Error() == kPipeClosed ? nullptr : closed.error());
    });
    // When the wait runs out, the result stays null: having to end the browser by force is not
    // reported as an error.
    if (done.wait_for(std::chrono::nanoseconds(wait.Nanoseconds())) == std::future_status::ready) {
      result = done.get();
    }
    Kill();
  });
  return result;
}

void Browser::Kill(lang::Duration grace) {
  std::call_once(killOnce_, [&] {
    // The group first: a command waiting on the pipe sees it close and lets
    // go of the lock; only then are the descriptors closed.
    if (child_) child_->Terminate(grace);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (writeFd_ >= 0) ::close(writeFd_);
      if (readFd_ >= 0) ::close(readFd_);
      // From here on send and receive report a closed pipe instead of using a descriptor number
      // that may have been given out again.
      writeFd_ = readFd_ = -1;
      if (!profile_.empty()) {
        std::error_code ec;
        fs::remove_all(profile_, ec);
        profile_.clear();
      }
    }
    // Joined after the lock is released, because that thread may still need it to finish its Call.
    // A thread cannot join itself, hence the id check.
    if (closer_.joinable() && closer_.get_id() != std::this_thread::get_id()) closer_.join();
  });
}

// The caller holds the lock. Each message is JSON followed by a zero byte, which marks its end on
// the pipe.
lang::error Browser::send(const lang::Value& message) {
  auto text = json::Encode(message);
  if (!text) return text.error();
  text->push_back('\0');
  if (writeFd_ < 0) return lang::NewError(std::string(kPipeClosed));
  // A pipe may take only part of a long message, so it writes on from where the last write
  // stopped.
  for (size_t done = 0; done < text->size();) {
    ssize_t n = writeNoSignal(writeFd_, text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lang::NewError(lang::Sprintf("writing to the browser: %s", std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  return nullptr;
}

lang::Result<lang::Value> Browser::receive(const lang::Context& ctx, SteadyTime deadline) {
  for (;;) {
    // One read may bring several messages or part of one. Complete ones are handed out first, even
    // when the deadline has passed.
    if (size_t end = buffer_.find('\0'); end != std::string::npos) {
      std::string message = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      auto parsed = json::Parse(message);
      if (!parsed || (parsed->kind() != lang::Kind::Map && parsed->kind() != lang::Kind::MapStr)) continue;
      return std::move(*parsed);
    }
    if (ctx.Done()) return lang::Fail(ctx.Err());
    if (readFd_ < 0) return lang::Fail(lang::NewError(std::string(kPipeClosed)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return lang::Fail(lang::NewError(std::string(kTimedOut)));
    pollfd p{readFd_, POLLIN, 0};
    // Waits at most 100 ms at a time, so that an ended context is noticed well before a distant
    // deadline.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    if (ready < 0 && errno != EINTR) return lang::Fail(lang::NewError(std::strerror(errno)));
    if (ready <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(readFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lang::Fail(lang::NewError(std::string(kPipeClosed)));
    buffer_.append(chunk, static_cast<size_t>(n));
    // The limit is 512 MiB. No complete message is left in the buffer when a read is made, so it
    // bounds a message still arriving.
    if (buffer_.size() > (512u << 20)) return lang::Fail(lang::NewError("browser message too large"));
  }
}

bool Browser::allowedURL(const std::string& url) const {
  if (url.starts_with("data:") || url == "about:blank") return true;
  if (!url.starts_with("file://")) return false;
  std::string path = decodedPath(url.substr(7, url.find_first_of("?#", 7) - 7));
  // Checked on the decoded path, so "%2e%2e" counts as well; a name such as "a..b" is refused too.
  if (path.find("..") != std::string::npos || path.find('\0') != std::string::npos) return false;
  for (const std::string& prefix : allowed_) {
    if (prefix.empty()) continue;
    // The added slash makes the match end at a whole name: "/tmp/p" admits "/tmp/p/x" but not
    // "/tmp/px".
    if (path == prefix || path.starts_with(prefix.back() == '/' ? prefix : prefix + "/")) return true;
  }
  return false;
}

// Runs with the lock held and does not wait for the browser's answer, which a later read drops.
// Events other than a paused request are ignored.
void Browser::handleEvent(const lang::Value& event) {
  if (str(event.Find("method")) != "Fetch.requestPaused") return;
  const lang::Value* params = event.Find("params");
  if (!params) return;
  std::string requestID = str(params->Find("requestId"));
  std::string url;
  // Without a request field the URL stays empty, and an empty URL is refused.
  if (const lang::Value* request = params->Find("request")) url = str(request->Find("url"));
  lang::Map message{{"id", lang::Value(++nextID_)}};
  if (allowedURL(url)) {
    message["method"] = lang::Value("Fetch.continueRequest");
    message["params"] = obj({{"requestId", lang::Value(requestID)}});
  } else {
    LOG_DEBUG("browser page request blocked: ", url);
    message["method"] = lang::Value("Fetch.failRequest");
    message["params"] = obj({{"requestId", lang::Value(requestID)}, {"errorReason", lang::Value("BlockedByClient")}});
  }
  // The answer has to name the session that raised the event, since the request is paused in that
  // one.
  message["sessionId"] = lang::Value(str(event.Find("sessionId")));
  (void)send(lang::Value(std::move(message)));
}

}  // namespace framework::lib::headless
