// File: face_extraction.h
// The processor "face_extraction": finds the faces in an image file, or in
// the images embedded in a PDF, Word, Excel or PowerPoint file (s3 and
// local_fs datasources), cuts each one out, gathers the text around the
// image, and asks a vision model which name of that text belongs to which
// face. Every named face becomes a user (name and Base64 JPEG avatar) under
// the document's `metadata` key "users".
//
//   processor:
//     - face_extraction:
//         face_cascade_path: /etc/ruvo/faces.cascade
//         vision_model_provider: openai
//         vision_model: gpt-4o
//         output_queue: {name: enriched_documents}
//
// Without a readable cascade file every eligible document is passed on
// unchanged. The processor is read-only after construction; the cascade is
// shared by the whole process (face_detection.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/processors/enrichment_processor.h"

namespace plugins::processors::faces {

namespace config = framework::core::config;

inline constexpr std::string_view kFaceExtractionName = "face_extraction";

struct Config : processors::ProcessorConfig {
  std::string TikaEndpoint = "http://127.0.0.1:9998";
  int64_t TikaTimeoutInSeconds = 120;
  std::string FaceCascadePath;
  std::string VisionModelProvider;
  std::string VisionModel;
  std::string ImageContentFormat = "data_uri";
  std::string LLMGenerationLang;
};
DECLARE_RECORD(Config);

// The text before and after one image.
struct SurroundingText {
  std::string Before;
  std::string After;
};

// One entry of the vision model's answer.
struct FaceRecognitionResult {
  int64_t FaceIndex = 0;
  std::string Name;
};
DECLARE_RECORD(FaceRecognitionResult);

// One recognised person as written into the document.
struct User {
  std::string Name;
  std::string Avatar;  // the face as a JPEG file in standard Base64
};
DECLARE_RECORD(User);

class FaceExtractionProcessor final : public EnrichmentProcessor {
 public:
  FaceExtractionProcessor(Config cfg, queue::QueueConfigPtr outputQueue);

  const Config& config() const { return config_; }

  lang::error processDocument(const lang::Context& ctx, core::Document& doc, const std::string& connectorID) const;
  lang::error extractFacesAndRecognizeNames(const lang::Context& ctx, core::Document& doc,
                                            const std::string& localPath, const std::string& fileType) const;
  // The image files unpacked from the file into `workDir`, in lexical walk
  // order.
  lang::Result<std::vector<std::string>> extractEmbeddedImages(const lang::Context& ctx, const std::string& localPath,
                                                               const std::string& workDir) const;
  // The answer's entries for the faces of one image.
  lang::Result<std::vector<FaceRecognitionResult>> recognizeFacesWithAI(const lang::Context& ctx,
                                                                         const std::string& imagePath,
                                                                         const std::vector<std::string>& faceFiles,
                                                                         const std::string& before,
                                                                         const std::string& after) const;

 protected:
  lang::Result<Handled> handle(core::Document& doc, pipeline::Context& ctx) override;

 private:
  const Config config_;
};

// Surrounding texts by image base name, by file type ("image", "pptx", else
// the text-extraction server's HTML).
lang::Result<std::map<std::string, SurroundingText>> extractSurroundingText(const lang::Context& ctx,
                                                                            std::string_view endpoint,
                                                                            int timeoutSeconds,
                                                                            const std::string& localPath,
                                                                            const core::Document& doc,
                                                                            std::string_view fileType);
std::map<std::string, SurroundingText> extractSurroundingTextForImage(const core::Document& doc);
lang::Result<std::map<std::string, SurroundingText>> extractSurroundingTextForPptx(const std::string& localPath);
// The texts around every <img src="embedded:NAME"> of an HTML rendering.
lang::Result<std::map<std::string, SurroundingText>> surroundingTextOfHTML(std::string_view html);
// The "t" elements' texts of a slide, joined with single spaces.
lang::Result<std::string> extractTextFromSlide(std::string_view xml);

// The task text after the pictures: the context block and the task for
// `faceCount` faces.
std::string buildFaceRecognitionPrompt(size_t faceCount, std::string_view before, std::string_view after);
// The entries of an answer: think blocks and a code fence removed, the span
// from the first "[" to the last "]" decoded. Errors: "no valid JSON array
// found in response: %s", "failed to parse JSON: %w (raw: %s)".
lang::Result<std::vector<FaceRecognitionResult>> parseFaceRecognitionAnswer(std::string_view answer);

// The constructor: the unpack error unchanged; a cascade path that names no
// file is cleared with a warning.
lang::Result<pipeline::ProcessorPtr> NewFaceExtractionProcessor(const config::Config& cfg);

// Registers "face_extraction".
void Register();

}  // namespace plugins::processors::faces
