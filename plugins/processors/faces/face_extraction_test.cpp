/*
 * Checks the text handling around the vision model without calling a model or a server: the parser
 * that turns an answer into entries, the prompt builder, and the extraction of texts around
 * images. The parser tests feed answers in several wrappings and compare index and name pairs,
 * then pin the exact error texts. The surroundings tests pass HTML, slide XML and a document built
 * in memory, so no files on disk are needed.
 */
#include "plugins/processors/faces/face_extraction.h"

#include <gtest/gtest.h>

namespace plugins::processors::faces {
namespace {

// Each wrapping leaves the same kind of array once fences, think blocks and prose are cut away.
// The think block case holds "[0]" before the real array, so it passes only if the block is
// removed before the first "[" is searched for.
TEST(FaceAnswer, ParsesTheArray) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::pair<int64_t, std::string>> want;
  } cases[] = {
      {"plain", R"([{"face_index": 0, "name": "Ada"}, {"face_index": 1, "name": ""}])", {{0, "Ada"}, {1, ""}}},
      {"json fence", "```json\n[{\"face_index\": 1, \"name\": \" Bo \"}]\n```", {{1, "Bo"}}},
      {"bare fence", "```\n[{\"face_index\": 2, \"name\": \"Cy\"}]\n```", {{2, "Cy"}}},
      {"think block first", "<think>faces [0] and [1]?</think>\n[{\"face_index\": 0, \"name\": \"Di\"}]", {{0, "Di"}}},
      {"prose around", "Here you go: [{\"face_index\": 5, \"name\": \"Ed\"}] hope it helps", {{5, "Ed"}}},
      {"empty array", "[]", {}},
  };
  // Entries are compared as pairs in answer order, so a reordered, dropped or untrimmed entry
  // fails; " Bo " must arrive as "Bo".
  for (const Case& c : cases) {
    auto got = parseFaceRecognitionAnswer(c.answer);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    std::vector<std::pair<int64_t, std::string>> pairs;
    for (const auto& r : *got) pairs.emplace_back(r.FaceIndex, r.Name);
    EXPECT_EQ(pairs, c.want) << c.name;
  }
}

// The error quotes the answer as it was received, think block included, not the stripped text. In
// "] backwards [" both brackets exist, but the last "]" stands at 0 and the first "[" at 12, so
// there is no span to decode.
TEST(FaceAnswer, RefusesAnswersWithoutAnArray) {
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {"nobody here", "no valid JSON array found in response: nobody here"},
      {"] backwards [", "no valid JSON array found in response: ] backwards ["},
      {"<think>[1]</think> none", "no valid JSON array found in response: <think>[1]</think> none"},
  };
  for (const Case& c : cases) {
    auto got = parseFaceRecognitionAnswer(c.answer);
    ASSERT_FALSE(got) << c.answer;
    EXPECT_EQ(got.error().Error(), c.want);
  }
  // Here the brackets are found and decoding fails, as the index is a string. This error quotes
  // the bracketed span, which in this case equals the whole answer.
  auto bad = parseFaceRecognitionAnswer("[{\"face_index\": \"zero\"}]");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Error().starts_with("failed to parse JSON: ")) << bad.error().Error();
  EXPECT_TRUE(bad.error().Error().ends_with(" (raw: [{\"face_index\": \"zero\"}])")) << bad.error().Error();
}

TEST(FacePrompt, ContextBlockAndCounts) {
  // With both texts empty the context block is left out altogether, and the prompt begins with the
  // task.
  const std::string none = buildFaceRecognitionPrompt(2, "", "");
  EXPECT_TRUE(none.starts_with("\nTask: Identify the person's name for each face")) << none;
  EXPECT_NE(none.find("- You have been provided with exactly 2 cropped face images (numbered 0 to 1)\n"),
            std::string::npos);
  EXPECT_NE(none.find("- Your JSON output MUST ONLY contain face_index values from 0 to 1\n"), std::string::npos);
  EXPECT_TRUE(none.ends_with("instead of guessing.\n"));
  // Only the side that has text gets a line, so no "Before image:" appears here.
  const std::string after = buildFaceRecognitionPrompt(3, "", "Ada and Bo at the launch");
  EXPECT_TRUE(after.starts_with("\nSurrounding text context:\nAfter image: Ada and Bo at the launch\n\nTask:")) << after;
  const std::string both = buildFaceRecognitionPrompt(1, "Team", "Ada");
  EXPECT_TRUE(both.starts_with("\nSurrounding text context:\nBefore image: Team\nAfter image: Ada\n\nTask:")) << both;
}

TEST(FaceSurroundings, TextAroundEmbeddedImages) {
  const std::string html =
      "<html><body>"
      "<p>Heading words</p>"
      "<div><img src=\"embedded:image0.png\"/></div>"
      "<p>Ada Lovelace on the left</p>"
      "<p>Left <b>bold</b> <img src=\"embedded:image1.jpg\"/> right <i>side</i> </p>"
      "<p><img src=\"https://x/y.png\"/> not embedded</p>"
      "<p>first <img src=\"embedded:dup.png\"/></p>"
      "<p>second <img src=\"embedded:dup.png\"/> later</p>"
      "</body></html>";
  auto got = surroundingTextOfHTML(html);
  ASSERT_TRUE(got);
  // Four embedded images give three keys because two share dup.png; the https image gets none.
  ASSERT_EQ(got->size(), 3u);
  struct Case {
    std::string key, before, after;
  } cases[] = {
      // Nothing beside the image: the parent's neighbouring elements.
      {"image0.png", "Heading words", "Ada Lovelace on the left"},
      {"image1.jpg", "Left bold", "right side"},
      // A later image of the same name replaces the earlier.
      {"dup.png", "second", "later"},
  };
  for (const Case& c : cases) {
    auto it = got->find(c.key);
    ASSERT_NE(it, got->end()) << c.key;
    EXPECT_EQ(it->second.Before, c.before) << c.key;
    EXPECT_EQ(it->second.After, c.after) << c.key;
  }
}

TEST(FaceSurroundings, SlideTextAndImageDocuments) {
  // Elements are matched by local name, so <p:t> counts as well as <a:t>, and a space goes between
  // texts even when they are neighbouring runs of one paragraph.
  auto text = extractTextFromSlide(
      R"(<p:sld xmlns:a="urn:a" xmlns:p="urn:p"><a:p><a:r><a:t>Ada</a:t></a:r><a:r><a:t>and Bo</a:t></a:r></a:p>)"
      R"(<p:t>plain</p:t></p:sld>)");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Ada and Bo plain");
  EXPECT_FALSE(extractTextFromSlide("<a:t>unclosed"));

  core::Document doc;
  doc.URL = "/data/photos/team.jpg";
  // A document without chunks still yields its entry, with both texts empty, so a lookup by the
  // file's name succeeds.
  auto empty = extractSurroundingTextForImage(doc);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.begin()->first, "team.jpg");
  EXPECT_EQ(empty.begin()->second.After, "");
  // Only the first chunk is used; the second must not leak into either text.
  doc.Chunks.resize(2);
  doc.Chunks[0].Text = "Ada and Bo";
  doc.Chunks[1].Text = "not this";
  auto first = extractSurroundingTextForImage(doc);
  EXPECT_EQ(first["team.jpg"].Before, "");
  EXPECT_EQ(first["team.jpg"].After, "Ada and Bo");
}

}  // namespace
}  // namespace plugins::processors::faces
