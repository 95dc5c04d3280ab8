// Markdown covers: the text rendered to an HTML page of large type and
// photographed by a headless browser. The page is written into a blank tab
// and every request it makes is failed, so images and links in the text
// make the server fetch nothing.
#include <algorithm>
#include <chrono>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/lib/headless/headless.h"
#include "plugins/processors/covers/cover.h"
#include "plugins/processors/covers/image_ops.h"
#include "pressleaf/internal/pipeline/markdown.h"

namespace plugins::processors::covers {

namespace {

namespace headless = framework::lib::headless;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStyle =
    "body { font-family: system-ui, -apple-system, \"Microsoft YaHei\", sans-serif; font-size: 28px; "
    "line-height: 1.4; color: #24292e; padding: 24px; margin: 0; background-color: #fff; overflow: hidden; }\n"
    "h1 { font-size: 48px; color: #0366d6; border-bottom: 4px solid #eaecef; margin-top: 0; margin-bottom: 24px; "
    "padding-bottom: 12px; }\n"
    "h2 { font-size: 36px; border-bottom: 3px solid #eaecef; margin-top: 24px; }\n"
    "h3 { font-size: 32px; margin-top: 20px; }\n"
    "p, li { margin-bottom: 16px; }\n"
    "code { background-color: #f6f8fa; padding: 4px 8px; font-family: monospace; font-weight: bold; }\n"
    "pre { background-color: #f6f8fa; padding: 16px; overflow: hidden; border-radius: 6px; }\n"
    "blockquote { border-left: 4px solid #dfe2e5; color: #6a737d; padding-left: 1em; margin: 0; }\n"
    "img { display: none; }\n";

// GitHub Flavored Markdown as the cover shows it: no math, footnotes or
// code highlighting; raw HTML is never passed through and empty elements
// are written XHTML-style ("<br />").
lang::Result<std::string> renderMarkdown(std::string_view markdown) {
  pressleaf::pipeline::MarkdownOptions opts;
  opts.Footnotes = false;
  opts.Math = false;
  opts.Highlight = false;
  opts.HardBreaks = true;
  opts.HeadingIDs = true;
  return pressleaf::pipeline::RenderMarkdown(lang::Background(), markdown, opts);
}

lang::Value obj(lang::Map m) { return lang::Value(std::move(m)); }

// The screenshot's PNG bytes: a fresh browser, a blank tab at 640x360 CSS
// pixels and scale 2, the page written into it, a short pause for layout.
lang::Result<std::string> screenshot(const lang::Context& ctx, const std::string& html, Clock::time_point deadline) {
  const std::string executable = headless::FindBrowser();
  if (executable.empty()) return lang::Fail(lang::NewError("no Chrome or Chromium executable found"));
  headless::LaunchOptions launch;
  launch.executable = executable;
  launch.startTimeout = lang::Duration::Nanoseconds(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count()));
  auto browser = headless::Browser::Launch(ctx, launch);
  if (!browser) return lang::Fail(browser.error());
  headless::Browser& b = **browser;
  lang::Cleanup closer([&b] { (void)b.Close(); });
  b.SetAllowed({});  // nothing local: only the tab's own about:blank and data: URLs

  auto page = b.OpenPage(ctx, deadline);
  if (!page) return lang::Fail(page.error());
  auto metrics = b.Call(ctx, deadline, "Emulation.setDeviceMetricsOverride",
                        obj({{"width", lang::Value(int64_t{640})},
                             {"height", lang::Value(int64_t{360})},
                             {"deviceScaleFactor", lang::Value(2.0)},
                             {"mobile", lang::Value(false)}}),
                        page->session);
  if (!metrics) return lang::Fail(metrics.error());
  auto literal = lang::json::Encode(lang::Value(html));
  if (!literal) return lang::Fail(literal.error());
  auto evaluated =
      b.Call(ctx, deadline, "Runtime.evaluate",
             obj({{"expression", lang::Value("document.open(); document.write(" + *literal + "); document.close();")}}),
             page->session);
  if (!evaluated) return lang::Fail(evaluated.error());
  if (const lang::Value* ex = evaluated->Find("exceptionDetails")) {
    const lang::Value* text = ex->Find("text");
    return lang::Fail(lang::Errorf("script failed: %s", text && text->IsString() ? text->AsString() : "exception"));
  }
  if (lang::error err = b.Settle(ctx, std::min(deadline, Clock::now() + std::chrono::milliseconds(200)))) {
    return lang::Fail(err);
  }
  headless::Clip clip{.x = 0, .y = 0, .width = 640, .height = 360, .scale = 1};
  return b.CaptureScreenshot(ctx, deadline, page->session, clip);
}

}  // namespace

lang::Result<std::string> MarkdownPage(std::string_view markdown) {
  auto body = renderMarkdown(markdown);
  if (!body) return lang::Fail(body.error());
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\">";
  page += "\n<style>";
  page += kStyle;
  page += "</style>\n";
  page += "</head><body>";
  page += *body;
  page += "</body></html>";
  return page;
}

lang::error takeHTMLScreenshot(const lang::Context& ctx, const std::string& html, const std::string& outputPath) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::nanoseconds(CurrentLimits().browser.Nanoseconds());
  auto png = screenshot(ctx, html, ctx.Deadline() ? std::min(deadline, *ctx.Deadline()) : deadline);
  if (!png) return lang::Errorf("chrome screenshot failed: %w", png.error());
  auto scaled = internal::ForcePNG(*png, kCoverWidth, kCoverHeight);
  if (!scaled) return lang::Errorf("failed to decode screenshot: %w", scaled.error());
  if (lang::error err = internal::WriteFile(outputPath, *scaled, 0644)) {
    return lang::Errorf("failed to create output file: %w", err);
  }
  return nullptr;
}

}  // namespace plugins::processors::covers
