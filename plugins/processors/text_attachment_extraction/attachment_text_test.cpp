#include "plugins/processors/text_attachment_extraction/attachment_text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "framework/core/config/config.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/core/util/testing/scoped_env.h"
#include "plugins/processors/enrich_test_support.h"
#include "plugins/processors/fileproc/tika_standin_test_support.h"
#include "plugins/processors/temp_dir.h"
#include "plugins/processors/text_attachment_extraction/document_text.h"

namespace plugins::processors::text_attachment_extraction {
namespace {

namespace kv = framework::core::kv;
namespace attachment_testing = framework::core::util::testing;

// Pages are trimmed one by one and then joined with a single space, and an empty page still
// counts: "One", "" and "Three" give two spaces between the words. In the same way a last page
// that holds only an image leaves a trailing space, as in "beforeafter ".
TEST(AttachmentTextOfHTMLTest, PagesJoinedImagesDropped) {
  struct {
    std::string name, html, want;
  } cases[] = {
      {"three pages, the second empty",
       "<html><body><div class=\"page\"><p>One</p></div><div class=\"page\">\n </div>"
       "<div class=\"page\"><p>Three</p></div></body></html>",
       "One  Three"},
      {"images inside a page add nothing",
       "<div class=\"page\">before<img src=\"embedded:image0.png\" alt=\"image0.png\"/>after</div>"
       "<div class=\"page\"><img src=\"x.png\"></div>",
       "beforeafter "},
      {"text nodes concatenated with nothing between elements",
       "<div class=\"page\"><p>a</p><p>b</p>\n<p>c &amp; d</p></div>", "ab\nc & d"},
      {"no div.page: the trimmed body", "<html><head><title>t</title></head><body>\n  only <b>body</b> text \n</body>",
       "only body text"},
      {"nothing at all", "", ""},
  };
  for (const auto& c : cases) {
    auto got = AttachmentTextOfHTML(c.html);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Attachments with their bytes in the bucket, run through the processor
// against the stand-in text-extraction server.
class AttachmentTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tika_ = new fileproc::testing::TikaStandIn(); }
  static void TearDownTestSuite() {
    delete tika_;
    tika_ = nullptr;
  }

  // TMPDIR is set from tmp_.Path(), so tmp_ must be declared before tmpEnv_: members are built in
  // the order of their declaration, whatever this list says. They are destroyed in reverse, so the
  // environment guard goes before the folder it names.
  AttachmentTextTest() : tmp_(*ScopedTempDir::Create("tae-att-tmp-*")), tmpEnv_("TMPDIR", tmp_.Path().c_str()) {
    Register();
    if (tika_->Started()) tika_->Reset();
  }

  // The messages after one run of a processor built from the settings.
  std::vector<std::string> Run(const std::vector<std::string>& in, const std::string& extra = "") {
    // The extra settings are spliced in behind the endpoint's closing quote, so a non-empty value
    // must begin with a comma, as in ,"message_field":"".
    auto cfg = config::NewConfigFrom(*lang::json::Parse(R"({"tika_timeout_in_seconds":30,"tika_endpoint":")" +
                                                        tika_->Endpoint() + "\"" + extra + "}"));
    auto p = NewAttachmentProcessor(*cfg);
    EXPECT_TRUE(p) << (p ? "" : p.error().Error());
    auto ctx = testing::RunContext(in);
    EXPECT_EQ((*p)->Process(ctx.get()), nullptr);
    return testing::DataOf(ctx.get());
  }

  static std::string TextOf(const std::string& json) {
    core::Attachment att;
    EXPECT_EQ(lang::json::Decode(json, att), nullptr) << json;
    return att.Text;
  }

  // Looks only at the fixture's own folder, so it tells something only about directories created
  // through TMPDIR while the fixture lives.
  bool WorkDirsLeft() const { return !std::filesystem::is_empty(tmp_.Path()); }

  static fileproc::testing::TikaStandIn* tika_;
  testing::Stage stage_;
  ScopedTempDir tmp_;
  attachment_testing::ScopedEnv tmpEnv_;
};

fileproc::testing::TikaStandIn* AttachmentTextTest::tika_ = nullptr;

// The blank line between the two stored paragraphs comes back as one line feed. That shows the
// text was taken from the rendered HTML and not copied from the stored bytes.
TEST_F(AttachmentTextTest, TheTextIsReplacedByTheRenderedPages) {
  RUVO_REQUIRE_PEER(tika_->Started()) << "stand-in text-extraction server did not start";
  ASSERT_EQ(kv::AddValue("file_attachments", "a1", "first paragraph\n\nsecond paragraph"), nullptr);
  ASSERT_EQ(kv::AddValue("file_attachments", "a2", "anything"), nullptr);
  const std::vector<std::string> in = {
      R"({"id":"a1","name":"uploads/notes.txt","text":"old","metadata":{"cover":"attachment://c"}})",
      R"({"id":"a2","name":"","text":"old"})",
  };
  std::vector<std::string> out = Run({in[0]});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(TextOf(out[0]), "first paragraph\nsecond paragraph");
  core::Attachment att;
  ASSERT_EQ(lang::json::Decode(out[0], att), nullptr);
  EXPECT_EQ(att.Metadata["cover"].AsString(), "attachment://c") << "nothing else changes";

  // An empty rendering empties the text too.
  tika_->Fault("^/tika$", 200, "<html><body><div class=\"page\"> </div></body></html>");
  // The page holds one space, which is trimmed away. The old text must still be replaced by the
  // empty result, not kept as if the extraction had given nothing.
  out = Run({in[1]});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(TextOf(out[0]), "");
  EXPECT_FALSE(WorkDirsLeft()) << "working directories are removed";
}

// Five messages that must come back byte for byte, while Process itself still succeeds. "gone" has
// bytes in the bucket, so its deleted flag is what sets it apart from an attachment to extract.
// Messages 0 and 4 log errors under their position in the batch, and the one without bytes logs a
// warning.
TEST_F(AttachmentTextTest, SkippedAndFailedMessagesStayAsTheyWere) {
  RUVO_REQUIRE_PEER(tika_->Started()) << "stand-in text-extraction server did not start";
  ASSERT_EQ(kv::AddValue("file_attachments", "bad", "bytes"), nullptr);
  ASSERT_EQ(kv::AddValue("file_attachments", "gone", "bytes"), nullptr);
  tika_->Fault("^/tika$", 422, "cannot parse");
  auto logs = attachment_testing::LogCapture::Install();
  const std::vector<std::string> in = {
      R"({"id":"bad","name":"x.pdf","text":"old"})",
      R"({"id":"gone","name":"x.pdf","deleted":true})",
      R"({"id":"","name":"x.pdf"})",
      R"({"id":"no-bytes","name":"x.pdf"})",
      "not json",
  };
  EXPECT_EQ(Run(in, R"(,"message_field":"")"), in);
  EXPECT_TRUE(logs->HasPrefix(framework::core::lang::log::Level::Error,
                              "processor [attachment_text_extraction] failed to process message 0: failed to extract "
                              "text using tika: "));
  EXPECT_TRUE(logs->HasPrefix(framework::core::lang::log::Level::Error,
                              "processor [attachment_text_extraction] failed to process message 4: failed to "
                              "deserialize attachment: "));
  EXPECT_TRUE(logs->Contains(framework::core::lang::log::Level::Warn,
                             "processor [attachment_text_extraction] binary data for attachment [no-bytes] not found "
                             "in blob store, skipping"));
  // The refused extraction of message 0 has to clean up after itself just as a successful one
  // does.
  EXPECT_FALSE(WorkDirsLeft());
}

// A timeout that is not a number fails while the settings are unpacked, and the error names the
// processor. The second half goes through the registry, where the entry's key picks the plugin and
// its value holds the settings; the fixture's call of Register makes that key known.
TEST_F(AttachmentTextTest, ConstructionAndRegistration) {
  auto bad = NewAttachmentProcessor(*config::NewConfigFrom(*lang::json::Parse(R"({"tika_timeout_in_seconds":"x"})")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Error().starts_with("failed to unpack config of attachment_text_extraction processor: "))
      << bad.error().Error();
  auto p = pipeline::NewProcessorFromEntry(
      *config::NewConfigFrom(*lang::json::Parse(R"({"attachment_text_extraction":{"llm_generation_lang":"zh-cn"}})")));
  ASSERT_TRUE(p) << p.error().Error();
  auto* processor = dynamic_cast<AttachmentTextExtractionProcessor*>(p->get());
  ASSERT_NE(processor, nullptr);
  EXPECT_EQ(processor->Name(), "attachment_text_extraction");
  // The language code is normalised during construction: "zh-cn" is given and "zh-CN" is kept.
  EXPECT_EQ(processor->config().LLMGenerationLang, "zh-CN");
  EXPECT_EQ(processor->config().MessageField, "messages");
}

}  // namespace
}  // namespace plugins::processors::text_attachment_extraction
