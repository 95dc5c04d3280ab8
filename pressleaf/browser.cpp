// The PDF stage: the document in a temporary file, opened in a headless
// Chromium driven over the DevTools protocol on a pipe (--remote-debugging-
// pipe: commands in on fd 3, replies out on fd 4, each message JSON ended by
// NUL), printed with "Page.printToPDF". The page may read its own file,
// the KaTeX and asset folders and the files the input names; every other
// request is failed, so Markdown from models or the web fetches nothing.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/lib/headless/headless.h"
#include "pressleaf/internal.h"
#include "pressleaf/internal/fileutil/fileutil.h"
#include "pressleaf/internal/hints/hints.h"

namespace pressleaf {

// These four name the stage that failed. They are wrapped with %w beside the cause, so a caller
// can test for the stage and still reach the underlying error.
const lang::error kFailedToConnect = lang::NewError("failed to connect to browser");
const lang::error kFailedToCreatePage = lang::NewError("failed to create browser page");
const lang::error kFailedToLoadPage = lang::NewError("failed to load page");
const lang::error kPDFGenerationFailed = lang::NewError("PDF generation failed");

namespace {

namespace fs = std::filesystem;
namespace headless = ::framework::lib::headless;
using Clock = std::chrono::steady_clock;
using headless::Browser;

lang::Value obj(lang::Map m) { return lang::Value(std::move(m)); }

// A missing value or one of another type reads as empty, so an unexpected reply does not raise
// here.
std::string str(const lang::Value* v) { return v && v->IsString() ? v->AsString() : ""; }

// Starts the browser at the first render and keeps it for later ones, with a new page for each
// document. The allowed paths are set on the browser, not on the page, so each render sets them
// before it opens its page.
class BrowserConverter final : public PdfConverter {
 public:
  BrowserConverter(lang::Duration timeout, int revision, std::vector<std::string> allowedDirs)
      : timeout_(timeout), browserRevision_(revision), allowedDirs_(std::move(allowedDirs)) {}
  // The error is dropped because a destructor cannot report it. After an explicit Close this does
  // nothing.
  ~BrowserConverter() override { (void)Close(); }

  lang::Result<std::string> ToPDF(const lang::Context& ctx, const std::string& html, const PdfOptions& options) override {
    auto file = fileutil::WriteTempFile(html, "html");
    if (!file) return lang::Fail(file.error());
    auto pdf = RenderFromFile(ctx, file->path, options);
    // Reached on success and on a returned error alike. By then the PDF is whole in memory, so the
    // page's file is no longer needed.
    file->cleanup();
    return pdf;
  }

  lang::Result<std::string> RenderFromFile(const lang::Context& ctx, const std::string& path, const PdfOptions& o) {
    if (ctx.Done()) return lang::Fail(ctx.Err());
    if (lang::error err = ensureBrowser(ctx)) return lang::Fail(err);
    // Built anew for each render: the page's own file, the converter's folders, then the paths
    // this document brings.
    std::vector<std::string> allowed = {path};
    for (const std::string& dir : allowedDirs_) allowed.push_back(absolute(dir));
    for (const std::string& p : o.AllowedPaths) allowed.push_back(absolute(p));
    browser_->SetAllowed(std::move(allowed));

    // The operation's own limit, unless the caller brought a deadline.
    Clock::time_point deadline = Clock::now() + std::chrono::hours(24);
    if (ctx.Deadline()) {
      // The caller's deadline wins even when it is later than the converter's own: with a timeout
      // of 30 seconds and a deadline two minutes away, the render has two minutes. With neither,
      // the 24 hours above stand.
      deadline = *ctx.Deadline();
    } else if (timeout_.Nanoseconds() > 0) {
      deadline = Clock::now() + std::chrono::nanoseconds(timeout_.Nanoseconds());
    }
    // Opening a page gets at most 30 seconds, so a stuck browser shows early even under the
    // 24-hour limit; a deadline 10 seconds away still leaves 10.
    const Clock::time_point setupDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(30));
    auto page = browser_->OpenPage(ctx, setupDeadline);
    if (!page) return lang::Fail(contextOr(ctx, lang::Errorf("%w: %w", kFailedToCreatePage, page.error())));
    // Closes the page on every return below, failures included, so that pages do not pile up in a
    // browser that outlives the render.
    struct PageCloser {
      Browser* b;
      headless::PageSession page;
      ~PageCloser() { b->ClosePage(page); }
    } closer{browser_.get(), *page};
    const std::string& session = page->session;

    auto navigated = browser_->Call(ctx, deadline, "Page.navigate",
                                    obj({{"url", lang::Value(fileutil::FileURL(path))}}), session);
    // The reply to "Page.navigate" does not mean that the page has loaded, so printing has to wait
    // for the load event. If the call itself failed, its error is used and there is no wait.
    lang::error loadErr = navigated ? browser_->WaitFor(ctx, deadline, "Page.loadEventFired", session) : navigated.error();
    if (loadErr) {
      // An ended context is returned bare, ahead of the load error it probably caused, so callers
      // see a cancellation as such.
      if (ctx.Done()) return lang::Fail(ctx.Err());
      return lang::Fail(lang::Errorf("%w: %w%s", kFailedToLoadPage, loadErr, hints::ForTimeout()));
    }
    if (ctx.Done()) return lang::Fail(ctx.Err());

    auto printed = browser_->Call(ctx, deadline, "Page.printToPDF", printSettings(o), session);
    if (!printed) return lang::Fail(contextOr(ctx, lang::Errorf("%w: %w", kPDFGenerationFailed, printed.error())));
    // The settings ask for "ReturnAsStream", so the reply holds a stream handle in place of the
    // PDF's bytes.
    const std::string stream = str(printed->Find("stream"));
    std::string pdf;
    // Ends at a chunk marked "eof" or at a failed call. The data is appended before the mark is
    // looked at, since the last chunk may carry bytes too.
    for (;;) {
      auto chunk = browser_->Call(ctx, deadline, "IO.read", obj({{"handle", lang::Value(stream)}}), session);
      if (!chunk) {
        return lang::Fail(contextOr(ctx, lang::Errorf("%w: reading PDF stream: %w", kPDFGenerationFailed, chunk.error())));
      }
      std::string data = str(chunk->Find("data"));
      const lang::Value* b64 = chunk->Find("base64Encoded");
      if (b64 && b64->IsBool() && b64->AsBool()) {
        std::string decoded;
        // Each chunk is encoded on its own and may end in padding, so it is decoded before
        // joining.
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

  // The work is done once; a later call returns a null error, even if the first one failed.
  lang::error Close() override {
    lang::error result;
    std::call_once(closeOnce_, [&] {
      if (!browser_) return;
      result = browser_->Close();
      browser_.reset();
    });
    return result;
  }

 private:
  // Works on the text of the path: "/a/b/../c" becomes "/a/c" without resolving links, and the
  // path need not exist. If no absolute form can be had, the path is used as given.
  static std::string absolute(const std::string& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return (ec ? fs::path(p) : a).lexically_normal().string();
  }

  static lang::error contextOr(const lang::Context& ctx, lang::error err) { return ctx.Done() ? ctx.Err() : err; }

  // Does nothing once a browser is held. A failed launch leaves browser_ empty, so the next render
  // tries again.
  lang::error ensureBrowser(const lang::Context& ctx) {
    if (browser_) return nullptr;
    if (ctx.Done()) return ctx.Err();
    std::string executable = headless::FindBrowser();
    if (executable.empty()) {
      return lang::Errorf("%w: %w%s", kFailedToConnect, lang::NewError("no Chrome or Chromium executable found"),
                          hints::ForBrowserConnect());
    }
    headless::LaunchOptions launch;
    launch.executable = executable;
    auto browser = Browser::Launch(ctx, launch);
    if (!browser) {
      if (ctx.Done()) return ctx.Err();
      return lang::Errorf("%w: %w%s", kFailedToConnect, browser.error(), hints::ForBrowserConnect());
    }
    browser_ = std::move(*browser);
    return nullptr;
  }

  lang::Value printSettings(const PdfOptions& o) const {
    // The footer's presence goes into the page dimensions, and the bottom margin has its own value
    // where the other three share one.
    const PageDimensions d = resolvePageDimensions(o.Page, o.Footer.has_value());
    lang::Map settings{{"paperWidth", lang::Value(d.Width)},       {"paperHeight", lang::Value(d.Height)},
                       {"marginTop", lang::Value(d.Margin)},       {"marginBottom", lang::Value(d.MarginBottom)},
                       {"marginLeft", lang::Value(d.Margin)},      {"marginRight", lang::Value(d.Margin)},
                       {"printBackground", lang::Value(true)},     {"transferMode", lang::Value("ReturnAsStream")}};
    if (o.Footer) {
      settings["displayHeaderFooter"] = lang::Value(true);
      // The switch above turns on header and footer together, and Chromium prints its own header
      // when none is given; the empty span keeps the top blank.
      settings["headerTemplate"] = lang::Value("<span></span>");
      settings["footerTemplate"] = lang::Value(buildFooterTemplate(*o.Footer));
    }
    return lang::Value(std::move(settings));
  }

  // Zero or less means no limit of the converter's own.
  lang::Duration timeout_;
  int browserRevision_;  // kept; no browser build is ever downloaded
  std::vector<std::string> allowedDirs_;
  // Null until the first render and again after Close.
  std::shared_ptr<Browser> browser_;
  std::once_flag closeOnce_;
};

}  // namespace

// Launches nothing yet, so a missing browser is reported by the first render and not here.
std::unique_ptr<PdfConverter> NewBrowserConverter(lang::Duration timeout, int browserRevision,
                                                  std::vector<std::string> allowedDirs) {
  return std::make_unique<BrowserConverter>(timeout, browserRevision, std::move(allowedDirs));
}

}  // namespace pressleaf
