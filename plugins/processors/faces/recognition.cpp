// Naming the faces of one image: the vision model is shown the image, the
// cut-out faces and the text around the image, and answers a JSON array.
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/strings.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/llm/model_resolution.h"
#include "plugins/processors/faces/face_extraction.h"
#include "plugins/processors/fileproc/image_part.h"
#include "plugins/processors/think_block.h"
#include "quillmesh/llms/model.h"

namespace plugins::processors::faces {

namespace {

namespace llms = quillmesh::llms;
namespace util = framework::core::util;

// The sample names of the answer's example, in the script the surrounding
// texts most often use.
constexpr std::string_view kSampleName1 = "张三";
constexpr std::string_view kSampleName2 = "李四";

// Removes a leading fence ("```" followed by `tag`), trims, and removes one
// trailing fence. False when the text does not start with that fence.
bool StripFence(std::string& text, std::string_view tag) {
  // With the tag "json", "```json\n[1]\n```" becomes "[1]\n": the opening fence goes, the rest is
  // trimmed, then the closing fence is cut.
  const std::string fence = "```" + std::string(tag);
  if (!text.starts_with(fence)) return false;
  text = util::TrimSpaces(std::string_view(text).substr(fence.size()));
  // A missing closing fence is accepted, as in an answer that was cut short.
  if (text.ends_with("```")) text.resize(text.size() - 3);
  return true;
}

}  // namespace

// Puts the optional context block in front of the fixed task text. The face numbers it speaks of
// are those of the "Face N:" labels that recognizeFacesWithAI writes before the cut-outs, so both
// must count from 0.
std::string buildFaceRecognitionPrompt(size_t faceCount, std::string_view before, std::string_view after) {
  std::string context;
  // With neither text present even the heading is left out.
  if (!before.empty() || !after.empty()) {
    context = "\nSurrounding text context:\n";
    if (!before.empty()) context += lang::Sprintf("Before image: %s\n", before);
    if (!after.empty()) context += lang::Sprintf("After image: %s\n", after);
  }
  // Computed as a signed number, so that a count of 0 gives -1 instead of wrapping to a huge
  // value. Three faces give the range 0 to 2.
  const int64_t last = static_cast<int64_t>(faceCount) - 1;
  // The context is added outside the format string, so a "%" in the document's text is not taken
  // for a placeholder. The arguments follow the placeholders in order: two sample names, the
  // count, the last index twice, and the first sample name twice.
  return context + lang::Sprintf(
      "\nTask: Identify the person's name for each face (numbered 0, 1, 2...) based on the original image and "
      "surrounding text context.\n"
      "\n"
      "Output strict JSON format:\n"
      "[\n"
      "    {\"face_index\": 0, \"name\": \"%s\"},\n"
      "    {\"face_index\": 1, \"name\": \"%s\"},\n"
      "    {\"face_index\": 2, \"name\": \"\"}\n"
      "]\n"
      "\n"
      "CRITICAL CONSTRAINTS:\n"
      "- You have been provided with exactly %d cropped face images (numbered 0 to %d)\n"
      "- Your JSON output MUST ONLY contain face_index values from 0 to %d\n"
      "- Do NOT output face_index values outside this range\n"
      "- Each face image should have exactly one entry in your response\n"
      "\n"
      "Notes:\n"
      "- face_index corresponds to the face number (0, 1, 2...) in the cropped face images provided above\n"
      "- IMPORTANT: Use the EXACT name from the surrounding text context. Do NOT translate or transliterate names. "
      "If the text says \"%s\", output \"%s\", not \"Zhang San\"\n"
      "- If the person's name cannot be determined from the context, use empty string for name: \"name\": \"\"\n"
      "- The surrounding text context contains names in their original language - extract them directly\n"
      "- Context hint: These photos are typically manually taken of real people (not AI-generated or heavily "
      "edited). In most cases, each face in an image represents a different person. However, use your judgment - if "
      "the same person appears multiple times intentionally, reflect that in your answer.\n"
      "- Important: The cropped face images provided are automated detections and may contain errors. Some cropped "
      "regions might not actually contain a human face (false positives). If a cropped image does not clearly show a "
      "person's face, return empty string for that face_index instead of guessing.\n",
      kSampleName1, kSampleName2, faceCount, last, last, kSampleName1, kSampleName1);
}

// Narrows the answer step by step: think blocks, then a fence, then everything outside the
// outermost brackets. Indices are not compared with the number of faces here, so a caller must
// check FaceIndex before using it to pick a face.
lang::Result<std::vector<FaceRecognitionResult>> parseFaceRecognitionAnswer(std::string_view answer) {
  // Built on the first call and shared by later ones.
  static const ThinkBlockRemover remover;
  // Think blocks go first, because they may hold brackets that would otherwise be taken for the
  // start of the array; the trim lets a fence after such a block stand at the very beginning.
  std::string text = util::TrimSpaces(remover.Remove(answer));
  // The tagged fence is tried first: the bare one is a prefix of it and would leave the word
  // "json" in the text.
  if (!StripFence(text, "json")) StripFence(text, "");
  // Taking the first "[" and the last "]" drops prose on both sides: "Here: [{...}] done" leaves
  // "[{...}]".
  const size_t open = text.find('[');
  const size_t close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return lang::Fail(lang::Errorf("no valid JSON array found in response: %s", answer));
  }
  const std::string span = text.substr(open, close - open + 1);
  std::vector<FaceRecognitionResult> results;
  // One entry of a wrong type fails the whole answer; no partial list is returned.
  if (lang::error err = lang::json::Decode(span, results)) {
    return lang::Fail(lang::Errorf("failed to parse JSON: %w (raw: %s)", err, span));
  }
  // A name of blanks only becomes empty, the form in which the prompt asks for unknown names.
  for (FaceRecognitionResult& r : results) r.Name = util::TrimSpaces(r.Name);
  return results;
}

// Resolves the model, builds one human message from the original image, the numbered faces and the
// prompt, and parses the first choice of the reply. Any failure on the way ends the call with an
// error, so a reply is requested only when every picture could be loaded.
lang::Result<std::vector<FaceRecognitionResult>> FaceExtractionProcessor::recognizeFacesWithAI(
    const lang::Context& ctx, const std::string& imagePath, const std::vector<std::string>& faceFiles,
    const std::string& before, const std::string& after) const {
  core::ModelId chosen{config_.VisionModelProvider, config_.VisionModel};
  // The configured pair is handed over as the preferred choice; an empty result means that there
  // is no model to ask.
  std::optional<core::ModelId> model = modules::llm::ResolveModel("vision", &chosen);
  if (!model) {
    return lang::Fail(lang::Errorf(
        "[%s] no vision model configured: set vision_model_provider/vision_model in pipeline config or configure a "
        "default vision model in settings",
        kFaceExtractionName));
  }
  // The placeholder error exists only because the result must be declared outside the try block;
  // the call below overwrites it.
  lang::Result<std::shared_ptr<llms::Model>> client = lang::Fail(lang::NewError("no client"));
  // A panic while the client is built is turned into an ordinary error, with its own error if it
  // carries one and its text otherwise.
  try {
    client = modules::assistant::llmchain::SimplyGetLLM(model->ProviderID, model->ID, "");
  } catch (const lang::Panic& panic) {
    return lang::Fail(panic.Error() ? panic.Error() : lang::NewError(panic.Text()));
  }
  // Only the provider lookup fails without a panic.
  if (!client) return lang::Fail(lang::Errorf("failed to get vision model provider: %w", client.error()));

  llms::MessageContent message;
  message.Role = std::string(llms::ChatMessageTypeHuman);
  message.Parts.push_back(llms::TextPart("Original image:"));
  auto original = fileproc::LoadLocalImageToContentPart(imagePath, config_.ImageContentFormat);
  if (!original) return lang::Fail(lang::Errorf("failed to convert original image: %w", original.error()));
  message.Parts.push_back(std::move(*original));
  message.Parts.push_back(llms::TextPart("\n\n"));
  // The label is the position in `faceFiles`, and the model's face_index refers back to it.
  // Skipping a face that fails to load would leave a gap in the numbers announced by the prompt,
  // so the call fails instead.
  for (size_t n = 0; n < faceFiles.size(); ++n) {
    message.Parts.push_back(llms::TextPart(lang::Sprintf("Face %d:", n)));
    auto face = fileproc::LoadLocalImageToContentPart(faceFiles[n], config_.ImageContentFormat);
    if (!face) return lang::Fail(lang::Errorf("failed to load face image %s: %w", faceFiles[n], face.error()));
    message.Parts.push_back(std::move(*face));
    message.Parts.push_back(llms::TextPart("\n"));
  }
  // The task comes last, as it speaks of the images "provided above"; it gets the same count as
  // the loop.
  message.Parts.push_back(llms::TextPart(buildFaceRecognitionPrompt(faceFiles.size(), before, after)));

  auto response = (*client)->GenerateContent(ctx, {message}, {});
  if (!response) return lang::Fail(lang::Errorf("vision model API call failed: %w", response.error()));
  // Checked before front(), which must not be called on an empty list.
  if (response->Choices.empty()) return lang::Fail(lang::NewError("vision model API call failed: no choices"));
  return parseFaceRecognitionAnswer(response->Choices.front().Content);
}

}  // namespace plugins::processors::faces
