/*
 * Checks the converter from its pure helpers up to whole conversions. The plain cases mostly call
 * validation, the CSS builders, the page geometry, the footer and the KaTeX injection directly and
 * compare the text or numbers. The BrowserEnv cases run Convert against a script that takes the
 * browser's place, then read back its log of protocol messages and the pid of a child process from
 * the fixture's temporary folder. A lang::error tests true when it holds an error, so EXPECT_FALSE
 * on one means success.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/core/lang/panic.h"
#include "pressleaf/internal.h"

// The cases below name only the record fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pressleaf {
namespace {

namespace fs = std::filesystem;

const std::string kStandIn = std::string(RUVO_SOURCE_DIR) + "/tests/peers/browser/cdp_browser.py";

// A file that cannot be opened reads as an empty string, without an error. Child and Alive rely on
// that to tell that there is nothing there.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// PRESSLEAF_BROWSER and the stand-in's settings for one test.
class BrowserEnv : public ::testing::Test {
 protected:
  // The pid in the folder name keeps test processes that run side by side apart. Tests within one
  // process share the name, so the destructor has to empty it between them.
  BrowserEnv() : dir_(fs::temp_directory_path() / ("pressleaf_test_" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    ::setenv("PRESSLEAF_BROWSER", kStandIn.c_str(), 1);
    ::setenv("CDP_STANDIN_LOG", (dir_ / "log").c_str(), 1);
    ::setenv("CDP_STANDIN_CHILD_PID", (dir_ / "child").c_str(), 1);
    ::unsetenv("CDP_STANDIN_HANG_CLOSE");
  }
  // Environment variables belong to the whole process. Left set, the hang switch or a bad browser
  // path would reach tests that do not use this fixture.
  ~BrowserEnv() override {
    for (const char* name : {"PRESSLEAF_BROWSER", "CDP_STANDIN_LOG", "CDP_STANDIN_CHILD_PID", "CDP_STANDIN_HANG_CLOSE"}) {
      ::unsetenv(name);
    }
    fs::remove_all(dir_);
  }

  std::string Log() const { return Slurp(dir_ / "log"); }
  // A missing or empty file gives 0 through atoi, so callers must check for a pid above 0 before
  // they use it.
  pid_t Child() const { return static_cast<pid_t>(std::atoi(Slurp(dir_ / "child").c_str())); }
  fs::path dir_;
};

// A process that is neither gone nor a zombie, within two seconds.
bool Alive(pid_t pid) {
  // Up to 40 looks, 50 ms apart, give a killed process about two seconds to vanish. The answer
  // false comes at once when it is gone, while true takes the full wait.
  for (int i = 0; i < 40; ++i) {
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    // The state letter stands two places after the parenthesis that closes the command name. In
    // "123 (sh) S 1" that parenthesis is at index 7 and the state at 9. The search runs from the
    // end because the name may itself contain a parenthesis.
    size_t close = stat.rfind(')');
    // An ended process has no stat file, so the text is empty and nothing is found. A zombie
    // counts as ended too: it has exited and merely waits for its parent to collect it.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The default text passes validation by itself, so a case that changes one setting fails because
// of that setting.
ConvertInput Input(std::string md = "# Title\n\ntext") {
  ConvertInput in;
  in.Markdown = std::move(md);
  return in;
}

TEST(Validation, FirstFailureInOrder) {
  // The "logo file" case needs a path that exists, so the file is written before the table runs
  // and removed after it.
  auto tmp = fs::temp_directory_path() / ("pressleaf_logo_" + std::to_string(::getpid()) + ".png");
  std::ofstream(tmp) << "x";
  // Zero in a numeric setting often means unset: margin 0 passes though 0.2 is too small, and a
  // TOC of 4 and 0 passes while 4 and 2 is out of order. Opacity 0 is a real value at the lower
  // bound.
  struct Case {
    const char* name;
    std::function<void(ConvertInput&)> set;
    const char* want;  // "" passes
    // Null where the case passes, or where the error is checked by its text alone, as for opacity
    // and angle.
    lang::error kind;
  } cases[] = {
      {"empty markdown", [](ConvertInput& in) { in.Markdown.clear(); }, "markdown content cannot be empty",
       kEmptyMarkdown},
      {"blanks pass", [](ConvertInput& in) { in.Markdown = "  "; }, "", nullptr},
      {"capitals pass", [](ConvertInput& in) { in.Page = PageSettings{"A4", "Landscape", 0}; }, "", nullptr},
      {"page size", [](ConvertInput& in) { in.Page = PageSettings{"a5", "", 0}; }, "invalid page size: \"a5\"",
       kInvalidPageSize},
      {"orientation", [](ConvertInput& in) { in.Page = PageSettings{"", "up", 0}; }, "invalid orientation: \"up\"",
       kInvalidOrientation},
      {"margin bounds pass", [](ConvertInput& in) { in.Page = PageSettings{"", "", 3.0}; }, "", nullptr},
      {"margin", [](ConvertInput& in) { in.Page = PageSettings{"", "", 0.2}; },
       "invalid margin: 0.20 (must be between 0.25 and 3.00)", kInvalidMargin},
      {"footer", [](ConvertInput& in) { in.Footer = Footer{"middle"}; },
       "invalid footer position: \"middle\" (must be left, center, or right)", kInvalidFooterPosition},
      {"colour", [](ConvertInput& in) { in.Watermark = Watermark{"x", "#GGG", 0.5, 0}; },
       "invalid watermark color: \"#GGG\" (must be hex format like #RGB or #RRGGBB)", kInvalidWatermarkColor},
      {"opacity 0 passes", [](ConvertInput& in) { in.Watermark = Watermark{"x", "#abc", 0, 0}; }, "", nullptr},
      {"opacity", [](ConvertInput& in) { in.Watermark = Watermark{"x", "#abc", 1.5, 0}; },
       "watermark opacity must be between 0.0 and 1.0, got 1.50", nullptr},
      {"angle", [](ConvertInput& in) { in.Watermark = Watermark{"x", "", 0.2, 91}; },
       "watermark angle must be between -90 and 90, got 91.00", nullptr},
      {"logo scheme in capitals is a path", [](ConvertInput& in) { in.Cover = Cover{.Logo = "HTTP://x.test/l.png"}; },
       "cover logo file not found: \"HTTP://x.test/l.png\"", kCoverLogoNotFound},
      {"logo file", [&](ConvertInput& in) { in.Cover = Cover{.Logo = tmp.string()}; }, "", nullptr},
      {"logo directory", [](ConvertInput& in) { in.Cover = Cover{.Logo = "/tmp"}; }, "cover logo file not found: \"/tmp\"",
       kCoverLogoNotFound},
      {"toc depth", [](ConvertInput& in) { in.TOC = TOC{"", 7, 0, false}; }, "invalid TOC depth: MinDepth 7 (must be 1-6)",
       kInvalidTOCDepth},
      {"toc order", [](ConvertInput& in) { in.TOC = TOC{"", 4, 2, false}; }, "invalid TOC depth: MinDepth 4 > MaxDepth 2",
       kInvalidTOCDepth},
      {"toc min only", [](ConvertInput& in) { in.TOC = TOC{"", 4, 0, false}; }, "", nullptr},
      {"orphans", [](ConvertInput& in) { in.PageBreaks = PageBreaks{.Orphans = 6}; },
       "invalid orphans value: 6 (must be 1-5)", kInvalidOrphans},
      {"widows", [](ConvertInput& in) { in.PageBreaks = PageBreaks{.Widows = -1}; },
       "invalid widows value: -1 (must be 1-5)", kInvalidWidows},
      {"signature image", [](ConvertInput& in) { in.Signature = Signature{.ImagePath = "/nope.png"}; },
       "signature image file not found: \"/nope.png\"", kSignatureImageNotFound},
  };
  for (const Case& c : cases) {
    // A fresh input per case, so no setting carries over from the case before.
    ConvertInput in = Input();
    c.set(in);
    lang::error err = ValidateInput(in);
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << c.name << ": " << err.Error();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Error(), c.want) << c.name;
    // The text alone would not show that the error still matches its sentinel through lang::Is,
    // which callers can test for.
    if (c.kind) {
      EXPECT_TRUE(lang::Is(err, c.kind)) << c.name;
    }
  }
  fs::remove(tmp);
}

TEST(GeneratedCSS, PageBreaksWatermarkAndOrder) {
  // Without any settings the orphan and widow rules are still written, both with the value 2, and
  // no heading forces a new page.
  const std::string base = buildPageBreaksCSS(std::nullopt);
  EXPECT_NE(base.find("orphans: 2;\n  widows: 2;"), std::string::npos);
  EXPECT_EQ(base.find("break-before"), std::string::npos);
  // Widows is left unset here and must keep its default of 2 beside the given 3.
  const std::string three = buildPageBreaksCSS(PageBreaks{.BeforeH2 = true, .Orphans = 3});
  EXPECT_NE(three.find("orphans: 3;\n  widows: 2;"), std::string::npos);
  EXPECT_NE(three.find("/* Page breaks: before H2 */"), std::string::npos);

  // One text covers all replacements: dots become U+2024, quotes and backslashes get a backslash,
  // and the newline becomes "\A ". Its percent sign must come through untouched, as the text is an
  // argument and not part of the format.
  const std::string wm = buildWatermarkCSS(Watermark{"see www.x.test \"q\" \\ 50%\nend", "#ccc", 0.15, -30});
  EXPECT_NE(wm.find("content: \"see www\xE2\x80\xA4x\xE2\x80\xA4test \\\"q\\\" \\\\ 50%\\A end\";"), std::string::npos)
      << wm;
  EXPECT_NE(wm.find("rotate(-30.0deg)"), std::string::npos);
  EXPECT_NE(wm.find("opacity: 0.15;"), std::string::npos);
  // Shows that the doubled percent signs of the format come out single.
  EXPECT_NE(wm.find("top: 50%;"), std::string::npos);
  EXPECT_EQ(buildWatermarkCSS(Watermark{}), "");

  ConvertInput in = Input();
  in.CSS = "p{}";
  in.Watermark = Watermark{"W", "#000", 0.1, 0};
  // The expected order is page breaks, watermark, style, then the input's own CSS, so that the
  // later rules win where selectors weigh the same.
  const std::string all = buildCombinedCSS("STYLE", in);
  EXPECT_LT(all.find("Page breaks"), all.find("/* Watermark */"));
  EXPECT_LT(all.find("/* Watermark */"), all.find("STYLE\np{}"));
}

TEST(PrintSettings, GeometryAndFooter) {
  PageDimensions d = resolvePageDimensions(std::nullopt, false);
  EXPECT_EQ(std::make_tuple(d.Width, d.Height, d.Margin, d.MarginBottom), std::make_tuple(8.5, 11.0, 0.5, 0.5));
  // Landscape swaps the sides: A4 is 8.27 by 11.69 inches upright and becomes 11.69 by 8.27.
  d = resolvePageDimensions(PageSettings{"A4", "landscape", 0}, false);
  EXPECT_EQ(std::make_pair(d.Width, d.Height), std::make_pair(11.69, 8.27));
  // With a footer the bottom margin is larger than the others, here 1.0 + 0.25 = 1.25.
  d = resolvePageDimensions(PageSettings{"", "", 1.0}, true);
  EXPECT_EQ(std::make_pair(d.Margin, d.MarginBottom), std::make_pair(1.0, 1.25));

  // Position is left empty, which aligns the footer to the right.
  pipeline::FooterData numbers;
  numbers.ShowPageNumber = true;
  EXPECT_EQ(buildFooterTemplate(numbers),
            "<div style=\"font-size: 10px; font-family: sans-serif; color: #aaa; width: 100%; text-align: right; "
            "padding: 0 0.5in;\"><span class=\"pageNumber\"></span>/<span class=\"totalPages\"></span></div>");
  // With nothing to show the template is an empty span, not an empty string.
  EXPECT_EQ(buildFooterTemplate(pipeline::FooterData{}), "<span></span>");
  pipeline::FooterData parts;
  // The capital shows that the position is matched without regard to case. Date and text are
  // escaped for HTML and joined with " - ".
  parts.Position = "Center";
  parts.Date = "a<b & c";
  parts.Text = "t";
  const std::string footer = buildFooterTemplate(parts);
  EXPECT_NE(footer.find("text-align: center;"), std::string::npos);
  EXPECT_NE(footer.find(">a&lt;b &amp; c - t</div>"), std::string::npos) << footer;
}

TEST(KaTeX, LinkedFromTheHeadOrBody) {
  // The order of the tags matters: deferred scripts run in document order, and auto-render needs
  // katex.min.js to have run.
  const std::string head = injectKaTeX("<html><head></head><body></body></html>", "/opt/katex");
  EXPECT_NE(head.find("<link rel=\"stylesheet\" href=\"file:///opt/katex/katex.min.css\">\n<script defer "
                      "src=\"file:///opt/katex/katex.min.js\"></script>\n<script defer "
                      "src=\"file:///opt/katex/contrib/auto-render.min.js\""),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("</script>\n</head>"), std::string::npos);
  // Without a closing head tag the tags go in front of the body tag. With neither tag the page
  // comes back unchanged.
  EXPECT_NE(injectKaTeX("<body>x", "/k").find("</script>\n<body>x"), std::string::npos);
  EXPECT_EQ(injectKaTeX("<p>x</p>", "/k"), "<p>x</p>");
}

TEST(Options, NegativeRevisionFailsAtOnce) {
  // The panic comes from making the option itself, before any converter exists.
  EXPECT_THROW(WithBrowserRevision(-1), lang::Panic);
  // The style is loaded while the converter is built, so an unknown name fails here and not in
  // Convert. Names are case-sensitive, hence the capital.
  auto bad = NewConverter({WithStyle("Academic")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Error().starts_with("loading style \"Academic\": style not found")) << bad.error().Error();
  // Text with braces is taken as CSS itself and not as a style name.
  auto css = NewConverter({WithStyle("body { color: #123 }")});
  ASSERT_TRUE(css);
  auto out = (*css)->Convert(lang::Background(), [] {
    ConvertInput in = Input();
    in.HTMLOnly = true;
    return in;
  }());
  ASSERT_TRUE(out);
  EXPECT_NE(out->HTML.find("body { color: #123 }</style>"), std::string::npos);
}

TEST_F(BrowserEnv, HTMLOnlyStartsNoBrowser) {
  auto conv = NewConverter({WithStyle("academic")});
  ASSERT_TRUE(conv) << conv.error().Error();
  ConvertInput in = Input("# A\n\n## B\n\ntext ==m== $x$");
  in.HTMLOnly = true;
  in.TOC = TOC{"Contents", 0, 0, false};
  auto out = (*conv)->Convert(lang::Background(), in);
  ASSERT_TRUE(out) << out.error().Error();
  EXPECT_TRUE(out->PDF.empty());
  for (const char* piece : {"<mark>m</mark>", "<span class=\"math-inline\">x</span>", "<nav class=\"toc\">",
                            "orphans: 2", "academic theme"}) {
    EXPECT_NE(out->HTML.find(piece), std::string::npos) << piece;
  }
  // A second Close must succeed as well, even though no browser was ever started.
  EXPECT_FALSE((*conv)->Close());
  EXPECT_FALSE((*conv)->Close());
  EXPECT_FALSE(fs::exists(dir_ / "log"));  // never started
}

TEST_F(BrowserEnv, PrintsThroughTheBrowserAndEndsItsGroup) {
  auto conv = NewConverter();
  ASSERT_TRUE(conv);
  ConvertInput in = Input("![](http://127.0.0.1:9/x.png)");
  // The footer switches on displayHeaderFooter and turns the margin of 1.0 into the marginBottom
  // of 1.25 looked for in the log.
  in.Footer = Footer{"", true};
  in.Page = PageSettings{"a4", "", 1.0};
  for (int i = 0; i < 2; ++i) {
    auto out = (*conv)->Convert(lang::Background(), in);
    ASSERT_TRUE(out) << out.error().Error();
    EXPECT_EQ(out->PDF, "%PDF-1.4\n% stand-in\n");
  }
  const pid_t child = Child();
  ASSERT_GT(child, 0);
  EXPECT_FALSE((*conv)->Close());
  // Read after Close, so the log covers the whole session.
  const std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n') > 0, true);
  EXPECT_NE(log.find("\"method\": \"Fetch.enable\""), std::string::npos);
  EXPECT_NE(log.find("\"paperWidth\": 8.27"), std::string::npos) << log;
  EXPECT_NE(log.find("\"marginBottom\": 1.25"), std::string::npos) << log;
  EXPECT_NE(log.find("\"displayHeaderFooter\": true"), std::string::npos);
  // One browser for both conversions, each on a page of its own.
  size_t versions = 0, targets = 0;
  // Counts the matches by searching again one character past the last one.
  for (size_t at = 0; (at = log.find("Browser.getVersion", at)) != std::string::npos; ++at) ++versions;
  for (size_t at = 0; (at = log.find("Target.createTarget", at)) != std::string::npos; ++at) ++targets;
  EXPECT_EQ(std::make_pair(versions, targets), std::make_pair(size_t{1}, size_t{2}));
  // The child is a process of its own, so ending the browser process alone need not end it.
  EXPECT_FALSE(Alive(child)) << "the browser's child outlived Close";
}

TEST_F(BrowserEnv, AHangingCloseIsCutAfterFiveSeconds) {
  ::setenv("CDP_STANDIN_HANG_CLOSE", "1", 1);
  // The hang switch is set before this point because a process gets its environment when it
  // starts.
  auto conv = NewConverter();
  ASSERT_TRUE(conv);
  ASSERT_TRUE((*conv)->Convert(lang::Background(), Input()));
  const pid_t child = Child();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*conv)->Close());
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that Close waited for the browser instead of killing it at once. The
  // wide upper bound leaves room for slow machines.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_FALSE(Alive(child));
}

TEST_F(BrowserEnv, NoBrowserIsAConnectError) {
  ::setenv("PRESSLEAF_BROWSER", "/nonexistent/chromium", 1);
  // Building the converter succeeds with a bad browser path, since the browser is started by the
  // first conversion that prints.
  auto conv = NewConverter();
  ASSERT_TRUE(conv);
  auto out = (*conv)->Convert(lang::Background(), Input());
  ASSERT_FALSE(out);
  EXPECT_TRUE(lang::Is(out.error(), kFailedToConnect));
  EXPECT_TRUE(out.error().Error().starts_with("converting to PDF: failed to connect to browser: ")) << out.error().Error();
  EXPECT_FALSE((*conv)->Close());
}

}  // namespace
}  // namespace pressleaf
