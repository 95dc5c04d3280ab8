// File: headless.h
// A headless Chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands in on the child's fd 3, replies out on
// its fd 4, each message JSON ended by NUL), so no port is opened and no
// WebSocket client is needed. Every request of a page is paused by the
// Fetch domain and only the page's own data:/about:blank URL and the local
// files under the allowed paths go on; everything else is failed, so a page
// built from outside text fetches nothing.
//
//   headless::LaunchOptions opts;
//   opts.executable = headless::FindBrowser();
//   auto browser = headless::Browser::Launch(ctx, opts);
//   if (!browser) return browser.error();
//   auto page = (*browser)->OpenPage(ctx, deadline);
//   auto png = (*browser)->CaptureScreenshot(ctx, deadline, page->session, {});
//   (*browser)->Close();
//
// The browser runs in a process group of its own (framework/lib/subprocess)
// and its throwaway profile is removed when it is closed or killed.
//
// Thread-safety: commands are serialised by one lock, so one thread drives
// the browser at a time; Close and Kill may be called from another thread
// and end a command that is waiting.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace framework::lib::subprocess {
class Child;
}

namespace framework::lib::headless {

namespace lang = framework::core::lang;

using SteadyTime = lang::Context::SteadyTime;

// The browser executable chosen instead of the system's.
inline constexpr std::string_view kBrowserEnv = "PRESSLEAF_BROWSER";
// Exactly "1" starts the browser without its sandbox.
inline constexpr std::string_view kNoSandboxEnv = "PRESSLEAF_NO_SANDBOX";

// $PRESSLEAF_BROWSER, else /usr/bin/chromium, else chromium,
// chromium-browser or google-chrome on PATH; "" when none is found.
std::string FindBrowser();

// The one sandbox rule of every browser this program starts: off when the
// process runs as root (Chromium's sandbox cannot start there) or when
// $PRESSLEAF_NO_SANDBOX is exactly "1"; on otherwise.
bool SandboxOff();

struct LaunchOptions {
  std::string executable;
  // Switches added after the automation set.
  std::vector<std::string> extraArgs;
  // How long the first command may take to answer.
  lang::Duration startTimeout = lang::Duration::Seconds(30);
};

// A page attached in flat mode: commands for it carry `session`.
struct PageSession {
  std::string targetID;
  std::string session;
};

// A part of the page in CSS pixels, captured at `scale`.
struct Clip {
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
};

// One browser process and its DevTools pipe.
class Browser {
 public:
  // Starts the executable with the automation switches (headless, no GPU,
  // local file access, no first run, extensions or background traffic, no
  // /dev/shm, muted, a fresh profile) and --no-sandbox when SandboxOff(),
  // and waits for it to answer. Errors: the start error of the child, or
  // the pipe's errors.
  static lang::Result<std::unique_ptr<Browser>> Launch(const lang::Context& ctx, const LaunchOptions& opts);

  ~Browser();  // Kill()
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends a command and waits for its answer until `deadline`, answering
  // the paused requests of the pages meanwhile. An error answer reads
  // "<method>: <message>"; the context's end gives its error.
  lang::Result<lang::Value> Call(const lang::Context& ctx, SteadyTime deadline, std::string_view method,
                                 lang::Value params, const std::string& session);

  // Waits for an event `method` of the session.
  lang::error WaitFor(const lang::Context& ctx, SteadyTime deadline, std::string_view method,
                      const std::string& session);

  // Answers the paused requests of the pages until `until`; the context's
  // end gives its error.
  lang::error Settle(const lang::Context& ctx, SteadyTime until);

  // Local files and folders (absolute) the pages may read.
  void SetAllowed(std::vector<std::string> paths);

  // A new blank page, attached, with Page events on and every request
  // paused for the allow-list. It opens blank so that no request can leave
  // before the pausing is on; navigate it with "Page.navigate".
  lang::Result<PageSession> OpenPage(const lang::Context& ctx, SteadyTime deadline);
  // Closes the page (five seconds at most); errors are ignored.
  void ClosePage(const PageSession& page);

  // The PNG bytes of a screenshot of the viewport, or of `clip`.
  lang::Result<std::string> CaptureScreenshot(const lang::Context& ctx, SteadyTime deadline,
                                              const std::string& session, const std::optional<Clip>& clip);

  // Asks the browser to close and waits up to `wait` for it; then the
  // process group is ended regardless (Kill). The browser's own answer
  // becomes the result when it came in time (its pipe closing counts as
  // success); none is no error. Later calls do nothing.
  lang::error Close(lang::Duration wait = lang::Duration::Seconds(5));

  // Ends the process group (SIGTERM, SIGKILL after `grace`), closes the
  // pipe and removes the profile. A command still waiting sees the pipe
  // close first, so no reader is left on a reused descriptor.
  void Kill(lang::Duration grace = lang::Duration::Seconds(5));

  pid_t Pid() const { return pid_; }

 private:
  Browser() = default;
  lang::error send(const lang::Value& message);
  lang::Result<lang::Value> receive(const lang::Context& ctx, SteadyTime deadline);
  bool allowedURL(const std::string& url) const;
  void handleEvent(const lang::Value& event);

  std::mutex mu_;  // one command at a time; guards the pipe and buffer
  std::unique_ptr<subprocess::Child> child_;
  pid_t pid_ = 0;
  int writeFd_ = -1;
  int readFd_ = -1;
  std::string buffer_;
  int64_t nextID_ = 0;
  std::string profile_;
  std::vector<std::string> allowed_;
  std::once_flag closeOnce_;
  std::once_flag killOnce_;
  std::jthread closer_;  // the browser's own close, joined by Kill
};

}  // namespace framework::lib::headless
