/*
 * Finds named people in a document's pictures and stores them under the metadata key "users".
 * handle gives a copy of the document to processDocument, which downloads the file;
 * extractFacesAndRecognizeNames then gathers the text around the images, collects the images, cuts
 * out the faces and asks recognizeFacesWithAI for names. An error before the loop over the images
 * fails the document, while trouble with one image or face inside it is logged and passed over. An
 * empty cascade path turns the work off without an error.
 */
#include "plugins/processors/faces/face_extraction.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/files.h"
#include "plugins/processors/faces/face_detection.h"
#include "plugins/processors/fileproc/download.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/fileproc/tika_client.h"
#include "plugins/processors/llm_lang.h"
#include "plugins/processors/lookups.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::faces {

DESCRIBE_RECORD(Config, BASES(processors::ProcessorConfig),
                (TikaEndpoint, R"(config:"tika_endpoint" json:"tika_endpoint")"),
                (TikaTimeoutInSeconds, R"(config:"tika_timeout_in_seconds" json:"tika_timeout_in_seconds")"),
                (FaceCascadePath, R"(config:"face_cascade_path" json:"face_cascade_path")"),
                (VisionModelProvider, R"(config:"vision_model_provider" json:"vision_model_provider")"),
                (VisionModel, R"(config:"vision_model" json:"vision_model")"),
                (ImageContentFormat, R"(config:"image_content_format" json:"image_content_format")"),
                (LLMGenerationLang, R"(config:"llm_generation_lang" json:"llm_generation_lang")"));
DESCRIBE_RECORD(FaceRecognitionResult, NO_BASES, (FaceIndex, R"(json:"face_index")"), (Name, R"(json:"name")"));
DESCRIBE_RECORD(User, NO_BASES, (Name, R"(json:"name")"), (Avatar, R"(json:"avatar")"));

namespace {

namespace fs = std::filesystem;
namespace util = framework::core::util;

bool IsHandledFileType(std::string_view type) {
  return type == "image" || type == "pptx" || type == "xlsx" || type == "pdf" || type == "docx";
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

// Regular files below `dir` whose names are images, depth first with every
// directory's entries in lexical order.
lang::error WalkImages(const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error_code overloads report through ec. A directory that cannot be opened leaves the
  // iterator equal to end, and a failed increment stops the loop, so both reach the check below.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return util::PathError("open", dir.string(), ec.value());
  // directory_iterator gives no fixed order; sorting makes the image order repeatable. Names
  // compare as bytes, so image10.png comes before image2.png.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) {
              return a.path().filename().string() < b.path().filename().string();
            });
  for (const fs::directory_entry& e : entries) {
    // Links are not followed, so a link counts as neither a directory nor a regular file and is
    // skipped; one that points to a parent cannot make the recursion endless.
    const fs::file_status st = e.symlink_status(ec);
    if (ec) return util::PathError("lstat", e.path().string(), ec.value());
    if (fs::is_directory(st)) {
      if (lang::error err = WalkImages(e.path(), out)) return err;
    } else if (fs::is_regular_file(st) && fileproc::IsImage(e.path().filename().string())) {
      out.push_back(e.path().string());
    }
  }
  return nullptr;
}

// The keys are written by hand and repeat the json names given to User in its DESCRIBE_RECORD, so
// both must change together.
lang::Value UsersValue(const std::vector<User>& users) {
  // No user is written as null, as an empty list of the original is.
  if (users.empty()) return lang::Value();
  lang::List list;
  for (const User& u : users) {
    list.push_back(lang::Value(lang::Map{{"name", lang::Value(u.Name)}, {"avatar", lang::Value(u.Avatar)}}));
  }
  return lang::Value(std::move(list));
}

}  // namespace

// The base class is initialised before config_, so cfg.MessageField is read before cfg is moved
// from.
FaceExtractionProcessor::FaceExtractionProcessor(Config cfg, queue::QueueConfigPtr outputQueue)
    : EnrichmentProcessor(std::string(kFaceExtractionName), cfg.MessageField, std::move(outputQueue)),
      config_(std::move(cfg)) {
  warnWrongKind_ = false;
}

lang::Result<EnrichmentProcessor::Handled> FaceExtractionProcessor::handle(core::Document& doc,
                                                                           pipeline::Context& ctx) {
  std::optional<std::string> connector = FileConnectorOf(doc, Name());
  if (!connector) return Handled::Skipped;
  // Changes go to a copy that replaces doc only on success; on an error the copy is dropped. A
  // skip inside processDocument returns no error either, so it counts as Updated.
  core::Document work = doc;
  if (lang::error err = processDocument(ctx.CancelContext(), work, *connector)) return lang::Fail(err);
  doc = std::move(work);
  return Handled::Updated;
}

lang::error FaceExtractionProcessor::processDocument(const lang::Context& ctx, core::Document& doc,
                                                     const std::string& connectorID) const {
  if (config_.FaceCascadePath.empty()) {
    LOG_DEBUGF("processor [%s] skipping [%s/%s]: face cascade path is not configured", Name(), doc.Title, doc.ID);
    return nullptr;
  }
  // The type is taken from the URL, so an ineligible document is turned away before any download.
  const std::string fileType = fileproc::ContentTypeFromURL(doc.URL);
  if (!IsHandledFileType(fileType)) {
    LOG_DEBUGF("processor [%s] skipping [%s/%s]: file type [%s] not eligible for face extraction", Name(), doc.Title,
               doc.ID, fileType);
    return nullptr;
  }
  LOG_TRACEF("[%s] downloading file for [%s/%s]", Name(), doc.Title, doc.ID);
  auto local = fileproc::DownloadToTempDir(ctx, doc, connectorID, "ruvo-face-extraction-*");
  if (!local) return local.error();
  return extractFacesAndRecognizeNames(ctx, doc, local->path, fileType);
}

lang::error FaceExtractionProcessor::extractFacesAndRecognizeNames(const lang::Context& ctx, core::Document& doc,
                                                                   const std::string& localPath,
                                                                   const std::string& fileType) const {
  // Called for each document that gets this far, but the file is read only by the first call in
  // the process. A failed first load sticks: later documents get the same error until the process
  // restarts.
  if (lang::error err = initFaceClassifier(config_.FaceCascadePath)) {
    return lang::Errorf("failed to initialize face classifier: %w", err);
  }
  LOG_INFOF("[%s] starting face extraction for document [%s/%s]", Name(), doc.Title, doc.ID);
  auto texts = extractSurroundingText(ctx, config_.TikaEndpoint, static_cast<int>(config_.TikaTimeoutInSeconds),
                                      localPath, doc, fileType);
  if (!texts) return lang::Errorf("failed to extract surrounding text: %w", texts.error());
  LOG_TRACEF("[%s] found surrounding text for %d images", Name(), texts->size());

  // This directory holds both the unpacked images and the face crops, so work has to stay in scope
  // until the last crop has been encoded.
  auto work = ScopedTempDir::Create("ruvo-face-work-*");
  if (!work) return lang::Errorf("failed to create temp directory: %w", work.error());
  std::vector<std::string> images;
  if (fileproc::IsImage(localPath)) {
    images.push_back(localPath);
  } else {
    // The search for images ends before any faces_ directory is made in the same place, so crops
    // are never taken for embedded images.
    auto embedded = extractEmbeddedImages(ctx, localPath, work->Path());
    if (!embedded) return lang::Errorf("failed to extract embedded images: %w", embedded.error());
    images = std::move(*embedded);
  }
  // Leaves a "users" value already in doc untouched, unlike a document with images but no
  // recognised face, whose value is set to null below.
  if (images.empty()) {
    LOG_DEBUGF("[%s] no images found in document [%s/%s]", Name(), doc.Title, doc.ID);
    return nullptr;
  }

  LOG_TRACEF("[%s] found %d images for processing", Name(), images.size());
  std::vector<User> users;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string& image = images[i];
    const std::string base = BaseName(image);
    LOG_TRACEF("[%s] processing image %d/%d: %s", Name(), i + 1, images.size(), base);
    auto found = detectFaces(image);
    if (!found) {
      LOG_WARNF("[%s] failed to detect faces in %s: %v", Name(), base, found.error());
      continue;
    }
    if (found->empty()) {
      LOG_TRACEF("[%s] no faces detected in %s", Name(), base);
      continue;
    }
    LOG_TRACEF("[%s] detected %d face(s) in %s", Name(), found->size(), base);
    // Named by the image's position, not its file name, since images from different subdirectories
    // may share a base name.
    const std::string faceDir = util::JoinPath(work->Path(), lang::Sprintf("faces_%d", i));
    if (::mkdir(faceDir.c_str(), 0755) != 0 && errno != EEXIST) {
      LOG_WARNF("[%s] failed to create face directory: %v", Name(), util::PathError("mkdir", faceDir, errno));
      continue;
    }
    std::vector<std::string> faceFiles;
    for (size_t k = 0; k < found->size(); ++k) {
      const FaceDetection& f = (*found)[k];
      const std::string out = util::JoinPath(faceDir, lang::Sprintf("face_%d.jpg", k));
      if (lang::error err = cropFaceFromImage(image, f.X, f.Y, f.Width, f.Height, out, f.Score)) {
        LOG_WARNF("[%s] failed to crop face %d: %v", Name(), k, err);
        continue;
      }
      // Only crops that were written are listed, so positions can differ from those in found. If
      // face 1 of 0 to 2 fails, faceFiles holds face_0.jpg and face_2.jpg, and a face_index of 1
      // means face_2.jpg.
      faceFiles.push_back(out);
    }
    if (faceFiles.empty()) continue;
    // The lookup uses the file name without its directory, so images that share a name get the
    // same text. An image without an entry never reaches recognition.
    auto text = texts->find(base);
    if (text == texts->end()) {
      LOG_WARNF("[%s] no surrounding text for image [%s], skipping", Name(), base);
      continue;
    }
    auto results = recognizeFacesWithAI(ctx, image, faceFiles, text->second.Before, text->second.After);
    if (!results) {
      LOG_WARNF("[%s] AI recognition failed for %s: %v", Name(), base, results.error());
      continue;
    }
    for (const FaceRecognitionResult& r : *results) {
      if (r.Name.empty()) continue;
      // Checked before the cast to size_t, which would turn a negative index into a huge one.
      // faceFiles is not empty here, so size() - 1 in the message cannot wrap.
      if (r.FaceIndex < 0 || r.FaceIndex >= static_cast<int64_t>(faceFiles.size())) {
        LOG_WARNF("[%s] invalid face_index %d (valid 0-%d), skipping", Name(), r.FaceIndex, faceFiles.size() - 1);
        continue;
      }
      User u;
      u.Name = r.Name;
      auto avatar = faceImageToBase64(faceFiles[static_cast<size_t>(r.FaceIndex)]);
      // A crop that cannot be read costs only the picture; the user is kept with an empty Avatar.
      if (avatar) {
        u.Avatar = std::move(*avatar);
      } else {
        LOG_WARNF("[%s] failed to convert face to base64: %v", Name(), avatar.error());
      }
      users.push_back(std::move(u));
    }
  }
  // Replaces an earlier value instead of adding to it. Entries are not merged, so a name
  // recognised in two images appears twice.
  doc.Metadata["users"] = UsersValue(users);
  LOG_INFOF("[%s] completed face extraction for [%s/%s]: %d user(s)", Name(), doc.Title, doc.ID, users.size());
  return nullptr;
}

// Unpacks into workDir, then picks out the images by file name at any depth. A failed unpack or
// walk gives an error, not a partial list.
lang::Result<std::vector<std::string>> FaceExtractionProcessor::extractEmbeddedImages(
    const lang::Context& ctx, const std::string& localPath, const std::string& workDir) const {
  if (lang::error err = fileproc::TikaUnpackAllTo(ctx, config_.TikaEndpoint, localPath, workDir,
                                                  static_cast<int>(config_.TikaTimeoutInSeconds))) {
    return lang::Fail(lang::Errorf("tika unpack failed: %w", err));
  }
  std::vector<std::string> images;
  if (lang::error err = WalkImages(workDir, images)) return lang::Fail(err);
  return images;
}

lang::Result<pipeline::ProcessorPtr> NewFaceExtractionProcessor(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) return lang::Fail(err);
  c.LLMGenerationLang = ResolveLLMGenerationLang(kFaceExtractionName, c.LLMGenerationLang);
  if (c.FaceCascadePath.empty()) {
    LOG_WARNF("processor [%s] face_cascade_path is not set, face extraction will be skipped", kFaceExtractionName);
  } else {
    struct stat st;
    // Only a missing file clears the path, which makes processDocument skip every document.
    // Another stat failure, such as EACCES, keeps the path and leaves it to initFaceClassifier to
    // report a problem.
    if (::stat(c.FaceCascadePath.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      LOG_WARNF("processor [%s] face cascade file [%s] does not exist, face extraction will be skipped",
                kFaceExtractionName, c.FaceCascadePath);
      c.FaceCascadePath.clear();
    }
  }
  // Has to come before the return below, which moves c and its OutputQueue away.
  auto q = ResolveOutputQueue(c.OutputQueue);
  if (!q) return lang::Fail(q.error());
  return std::make_shared<FaceExtractionProcessor>(std::move(c), std::move(*q));
}

// Repeated or concurrent calls register the plugin once.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin(kFaceExtractionName, NewFaceExtractionProcessor); });
}

}  // namespace plugins::processors::faces
