/*
 * Derives type metadata for file documents from the extension of their title, without opening the
 * file. The handler first looks up the document's connector and skips whatever is not a file from
 * an eligible one. It then fills in the MIME type and content type, and derives the broader
 * category from the content type now stored in the metadata, so that order matters. Missing values
 * and values that are not text both count as empty. New builds the processor from its
 * configuration, and Register makes it available under its name.
 */
#include "plugins/processors/file_type_detection/file_type_detection.h"

#include <mutex>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "modules/attachment/mime.h"
#include "plugins/processors/lookups.h"

namespace plugins::processors::file_type_detection {

DESCRIBE_RECORD(Config, BASES(processors::ProcessorConfig));

namespace {

constexpr std::string_view kName = "file_type_detection";

// Keys are lower case with their dot, since the lookup compares them exactly. Older office formats
// share the class of the newer ones, so ".doc" gives "docx". A new class also needs a place in
// categorizeContentType, or its category stays empty.
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {".md", "markdown"}, {".markdown", "markdown"}, {".pdf", "pdf"},    {".doc", "docx"},   {".docx", "docx"},
    {".ppt", "pptx"},    {".pptx", "pptx"},         {".xls", "xlsx"},   {".xlsx", "xlsx"},  {".jpg", "image"},
    {".jpeg", "image"},  {".png", "image"},         {".gif", "image"},  {".bmp", "image"},  {".svg", "image"},
    {".ico", "image"},   {".tif", "image"},         {".tiff", "image"}, {".webp", "image"}, {".mp4", "video"},
    {".avi", "video"},   {".mov", "video"},         {".wmv", "video"},  {".flv", "video"},  {".mkv", "video"},
    {".m4v", "video"},   {".webm", "video"},
};

// The extension as a path's: from the last dot of the last element.
std::string_view Ext(std::string_view path) {
  // The index runs one ahead of the character it reads, so the unsigned counter stops at 0 without
  // wrapping and an empty path is never read. "a.tar.gz" gives ".gz", "v1.2/readme" gives nothing
  // because the slash comes first, and ".env" gives all of itself. The result points into the
  // caller's text.
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace

std::string getContentType(std::string_view ext) {
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return std::string(type);
  }
  return {};
}

std::string categorizeContentType(std::string_view contentType) {
  if (contentType == "pdf" || contentType == "docx" || contentType == "pptx" || contentType == "xlsx" ||
      contentType == "markdown") {
    return "doc";
  }
  if (contentType == "image" || contentType == "video") return std::string(contentType);
  return {};
}

DetectedTypes detectFileTypes(std::string_view fileName) {
  // Lower-casing comes before both lookups, so "Report.PDF" is typed like "report.pdf".
  const std::string ext = lang::ToLowerASCII(Ext(fileName));
  DetectedTypes out;
  if (ext.empty()) return out;
  // The one table of types by extension, the one uploads are typed by.
  out.MimeType = modules::attachment::GetMimeTypeByFileExtension(ext);
  out.ContentType = getContentType(ext);
  return out;
}

std::string getStringFromMetadata(const core::JSONObject& metadata, const std::string& key) {
  auto it = metadata.find(key);
  // A number or list under the key reads as empty text, so the handler treats it as absent and may
  // replace it.
  if (it == metadata.end() || !it->second.IsString()) return {};
  return it->second.AsString();
}

bool isMetadataEmpty(const core::JSONObject& metadata, const std::string& key) {
  return getStringFromMetadata(metadata, key).empty();
}

FileTypeDetectionProcessor::FileTypeDetectionProcessor(Config cfg, queue::QueueConfigPtr outputQueue)
    : EnrichmentProcessor(std::string(kName), cfg.MessageField, std::move(outputQueue)), config_(std::move(cfg)) {
  warnWrongKind_ = false;
}

lang::Result<EnrichmentProcessor::Handled> FileTypeDetectionProcessor::handle(core::Document& doc,
                                                                              pipeline::Context&) {
  auto connector = GetConnectorID(doc);
  if (!connector) {
    LOG_WARNF("processor [%s] failed to get connector ID for document [%s/%s]: %v", Name(), doc.Title, doc.ID,
              connector.error());
    // A failed lookup only skips this document; it is logged and not returned as an error.
    return Handled::Skipped;
  }
  if (!IsEligibleFileConnector(*connector) || doc.Type != "file") {
    LOG_DEBUGF("processor [%s] skipping document [%s/%s] as it is not a [file] that come from [local_fs/s3], connector [%s]",
               Name(), doc.Title, doc.ID, *connector);
    return Handled::Skipped;
  }
  core::JSONObject& metadata = doc.Metadata;
  // The two are written as a pair when either is empty. With an unknown extension the content type
  // is stored as empty text, which still counts as empty the next time.
  if (isMetadataEmpty(metadata, "mime_type") || isMetadataEmpty(metadata, "content_type")) {
    DetectedTypes types = detectFileTypes(doc.Title);
    metadata["mime_type"] = lang::Value(types.MimeType);
    metadata["content_type"] = lang::Value(types.ContentType);
    LOG_INFOF("processor [%s] detected mime_type=%s, content_type=%s for document [%s/%s]", Name(), types.MimeType,
              types.ContentType, doc.Title, doc.ID);
  }
  if (isMetadataEmpty(metadata, "content_category")) {
    // Reads the stored value rather than the one just detected, so a document that arrived with a
    // content type gets its category too: "budget.xls" is typed "xlsx" and falls under "doc".
    std::string category = categorizeContentType(getStringFromMetadata(metadata, "content_type"));
    metadata["content_category"] = lang::Value(category);
    LOG_INFOF("processor [%s] detected content_category=%s for document [%s/%s]", Name(), category, doc.Title,
              doc.ID);
  }
  // Reached by every eligible file, even one whose three values were already there.
  return Handled::Updated;
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) return lang::Fail(err);
  // The queue is resolved while c is still whole; c is moved into the processor only at the end.
  auto q = ResolveOutputQueue(c.OutputQueue);
  if (!q) return lang::Fail(q.error());
  return std::make_shared<FileTypeDetectionProcessor>(std::move(c), std::move(*q));
}

void Register() {
  static std::once_flag once;
  // Repeated calls, even from several threads, register the plugin once.
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin(kName, New); });
}

}  // namespace plugins::processors::file_type_detection
