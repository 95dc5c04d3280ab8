/*
 * Drives a real Chromium through Browser and checks what a page may load, how large a screenshot
 * comes out, what Close leaves behind and how a silent browser is handled. The fixture finds the
 * executable and makes a scratch directory that holds the test's files. The page tests launch with
 * Start(), open a page, then pass its session to each DevTools command. The last test launches a
 * shell script in the browser's place.
 */
#include "framework/lib/headless/headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/core/lang/json.h"
#include "framework/core/util/testing/require_peer.h"

namespace framework::lib::headless {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

lang::Value Obj(lang::Map m) { return lang::Value(std::move(m)); }

// A listening socket on 127.0.0.1 that tells whether anyone connected.
class Listener {
 public:
  // The port stays zero in the zeroed address, so the kernel picks a free one at bind; getsockname
  // then tells which.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int Port() const { return port_; }
  // The kernel completes connections into the backlog without an accept, so one made earlier still
  // shows here. The socket is non-blocking: with nothing queued accept4 fails at once. A true
  // result consumes that connection.
  bool Connected() const {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executable_ = FindBrowser();
    RUVO_REQUIRE_PEER(!executable_.empty()) << "no Chromium installed (scripts/install-deps.sh)";
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = (fs::temp_directory_path() / ("headless-test-" + std::to_string(::getpid()))).string();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp ended early, and dir_ is then still empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A failed launch is recorded but does not stop the test, so callers must check for null before
  // using the browser.
  std::unique_ptr<Browser> Start() {
    LaunchOptions o;
    o.executable = executable_;
    auto b = Browser::Launch(lang::Background(), o);
    EXPECT_TRUE(b) << (b ? "" : b.error().Error());
    return b ? std::move(*b) : nullptr;
  }

  // The value of a script in the page.
  lang::Value Eval(Browser& b, const PageSession& page, const std::string& script) {
    auto got = b.Call(lang::Background(), Clock::now() + std::chrono::seconds(30), "Runtime.evaluate",
                      Obj({{"expression", lang::Value(script)}, {"returnByValue", lang::Value(true)}}), page.session);
    EXPECT_TRUE(got) << (got ? "" : got.error().Error());
    if (!got) return {};
    // The answer nests the script's value as result.value. A script that yields undefined has no
    // value there, and the caller gets a default Value.
    const lang::Value* result = got->Find("result");
    const lang::Value* value = result ? result->Find("value") : nullptr;
    return value ? *value : lang::Value();
  }

  std::string executable_;
  std::string dir_;
};

TEST_F(HeadlessTest, APageReadsOnlyItsOwnDataAndTheAllowedFiles) {
  auto b = Start();
  ASSERT_TRUE(b);
  Listener server;
  // A 3x2 picture that the page may read.
  const std::string allowedDir = dir_ + "/allowed";
  fs::create_directories(allowedDir);
  std::ofstream(allowedDir + "/ok.svg") << "<svg xmlns='http://www.w3.org/2000/svg' width='3' height='2'></svg>";
  // Lies one level above the allowed folder and is 5 wide, so a leak would show as 5 in the widths
  // below.
  std::ofstream(dir_ + "/secret.svg", std::ios::binary) << "<svg xmlns='http://www.w3.org/2000/svg' width='5' height='5'></svg>";
  b->SetAllowed({allowedDir});
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto page = b->OpenPage(lang::Background(), deadline);
  ASSERT_TRUE(page) << page.error().Error();
  // The page is a file of the allowed folder, as the PDF renderer's pages are.
  std::ofstream(allowedDir + "/page.html")
      << "<img src='ok.svg'><img src='http://127.0.0.1:" << server.Port() << "/x.png'><img src='file://" << dir_
      << "/secret.svg'><img src='../secret.svg'>";
  auto navigated = b->Call(lang::Background(), deadline, "Page.navigate",
                           Obj({{"url", lang::Value("file://" + allowedDir + "/page.html")}}), page->session);
  ASSERT_TRUE(navigated) << navigated.error().Error();
  // The load event comes after the images have loaded or failed, so the widths read next are
  // final.
  ASSERT_EQ(b->WaitFor(lang::Background(), deadline, "Page.loadEventFired", page->session), nullptr);
  // A refused image counts as complete with a natural width of 0. In document order that gives 3
  // for ok.svg, then 0 for the server's picture and for both spellings of the secret's path.
  lang::Value widths = Eval(*b, *page,
                            "Array.from(document.images).map(i => i.complete ? String(i.naturalWidth) : 'pending')"
                            ".join(',')");
  EXPECT_EQ(widths.IsString() ? widths.AsString() : "", "3,0,0,0");
  // A width of 0 does not tell whether the request left the browser; the listener's queue does.
  EXPECT_FALSE(server.Connected()) << "the page reached the local server";
  EXPECT_EQ(b->Close(), nullptr);
}

TEST_F(HeadlessTest, AScreenshotAtScaleTwoHasTwiceTheCSSPixels) {
  auto b = Start();
  ASSERT_TRUE(b);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto page = b->OpenPage(lang::Background(), deadline);
  ASSERT_TRUE(page) << page.error().Error();
  auto metrics = b->Call(lang::Background(), deadline, "Emulation.setDeviceMetricsOverride",
                         Obj({{"width", lang::Value(int64_t{640})},
                              {"height", lang::Value(int64_t{360})},
                              {"deviceScaleFactor", lang::Value(2.0)},
                              {"mobile", lang::Value(false)}}),
                         page->session);
  ASSERT_TRUE(metrics) << metrics.error().Error();
  // The clip's own scale stays 1, so the doubling comes from deviceScaleFactor alone: 640x360
  // becomes 1280x720.
  auto png = b->CaptureScreenshot(lang::Background(), deadline, page->session,
                                  Clip{.x = 0, .y = 0, .width = 640, .height = 360, .scale = 1});
  ASSERT_TRUE(png) << png.error().Error();
  // A PNG has 8 signature bytes, then the IHDR chunk's length and type, 4 bytes each. Width
  // follows at offset 16 and height at 20, so the reads below reach byte 23.
  ASSERT_GT(png->size(), 24u);
  ASSERT_TRUE(png->starts_with("\x89PNG"));
  // PNG integers are big-endian. Each char passes through uint8_t first, since a signed one would
  // spread its sign bit: 720 is 00 00 02 D0, and D0 must count as 208.
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>((*png)[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>((*png)[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>((*png)[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>((*png)[at + 3]));
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 720u);
}

TEST_F(HeadlessTest, ClosingEndsTheProcessAndRemovesTheProfile) {
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  auto b = Start();
  // Restored before the assertion, which may leave the test, so later tests never inherit this
  // directory.
  if (oldTmp) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(b);
  const pid_t pid = b->Pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(fs::is_empty(dir_)) << "the profile lies in the temporary directory";
  EXPECT_EQ(b->Close(), nullptr);
  // Signal 0 delivers nothing and only looks the process up. A zombie would still be found, so
  // this also needs the child to have been reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(b->Close(), nullptr) << "a second close does nothing";
  EXPECT_TRUE(fs::is_empty(dir_)) << "profile and browser temporary files are removed";
}

TEST_F(HeadlessTest, ABrowserThatNeverAnswersIsEnded) {
  // exec keeps the shell's process id, so the id written to the file is that of the sleep that
  // goes on running.
  const std::string fake = dir_ + "/silent-browser";
  const std::string pidFile = dir_ + "/pid";
  std::ofstream(fake) << "#!/bin/sh\necho $$ > " << pidFile << "\nexec sleep 1000\n";
  ::chmod(fake.c_str(), 0755);
  LaunchOptions o;
  o.executable = fake;
  o.startTimeout = lang::Duration::Milliseconds(500);
  auto b = Browser::Launch(lang::Background(), o);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Error(), "timed out waiting for the browser");
  std::stringstream pid;
  pid << std::ifstream(pidFile).rdbuf();
  EXPECT_NE(::kill(std::stoi(pid.str()), 0), 0) << "the silent browser still runs";
}

}  // namespace
}  // namespace framework::lib::headless
