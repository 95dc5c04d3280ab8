/*
 * Makes cover and thumbnail pictures for documents and attachments and stores them in the blob
 * store. Both processors follow the same path: the source goes into a temporary directory, the
 * pictures are generated beside it, and each is opened, uploaded and then referenced from the
 * record. An error is returned just for getting the source file in place; later failures that come
 * back as errors are logged and leave the record with what it has. The factories at the end build
 * the processors from configuration, and Register makes them known to the pipeline by name.
 */
#include "plugins/processors/covers/covers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/context.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/lib/briskhttp/copy.h"
#include "modules/attachment/blob_store.h"
#include "plugins/processors/covers/cover.h"
#include "plugins/processors/covers/image_ops.h"
#include "plugins/processors/fileproc/download.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/lookups.h"

namespace plugins::processors::covers {

// Config has no fields of its own: MessageField and OutputQueue, which are used below, come from
// the base named here.
DESCRIBE_RECORD(Config, BASES(processors::ProcessorConfig));
DESCRIBE_RECORD(AttachmentCoverConfig, NO_BASES, (MessageField, R"(config:"message_field" json:"message_field")"));

namespace {

namespace orm = framework::core::orm;
namespace briskhttp = framework::lib::briskhttp;

lang::Result<std::unique_ptr<briskhttp::ReadCloser>> openPicture(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOFOLLOW makes the
  // open fail if the picture's path is a symbolic link. A picture that was not written shows up
  // here as an ordinary error, which the callers log.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return lang::Fail(lang::Errorf("open %s: %s", path, std::strerror(errno)));
  return std::unique_ptr<briskhttp::ReadCloser>(std::make_unique<briskhttp::fileReader>(fd));
}

// Stores the picture (create or replace) and returns its reference. A
// storage failure throws lang::Panic (UploadToBlobStore).
lang::Result<std::string> uploadPicture(const lang::Context& ctx, std::unique_ptr<briskhttp::ReadCloser> file,
                                        const std::string& id, const std::string& fileName, const std::string& owner) {
  // The access settings go on a new context derived from the caller's, which is used just for this
  // upload.
  orm::ContextRef octx = orm::NewContextWithParent(ctx);
  octx->DirectReadAccess().DirectWriteAccess().PermissionScope(2);
  auto stored = modules::attachment::UploadToBlobStore(octx, id, std::move(file), nullptr, fileName, nullptr, owner,
                                                       "", true);
  if (!stored) return lang::Fail(stored.error());
  return std::string(kPictureScheme) + *stored;
}

// Where the pictures of the record `id` go in `dir`.
struct PicturePaths {
  // The order of these members matters. Members are initialised in the order of declaration, and
  // each path is built from its name, so coverName must come before cover and thumbnailName before
  // thumbnail.
  std::string coverName, cover, thumbnailName, thumbnail;
  PicturePaths(const std::string& dir, const std::string& id)
      : coverName(fileproc::SafeBaseName(id + "_cover.png")),
        cover(dir + "/" + coverName),
        thumbnailName(fileproc::SafeBaseName(id + "_thumbnail.png")),
        thumbnail(dir + "/" + thumbnailName) {}
};

}  // namespace

// The two parts are joined without a separator, so "d1" and "cover" hash as "d1cover". The result
// must stay the same between releases: with another formula, new runs would store under new
// identifiers and leave the earlier pictures behind.
std::string PictureID(std::string_view recordID, std::string_view kind) {
  std::string key(recordID);
  key += kind;
  return framework::core::util::cert::MD5digestString(key);
}

// The base class is initialised before config_, so cfg.MessageField is read before cfg is moved
// from.
GenerateDocumentCoverProcessor::GenerateDocumentCoverProcessor(Config cfg, queue::QueueConfigPtr outputQueue)
    : EnrichmentProcessor(std::string(kDocumentProcessorName), cfg.MessageField, std::move(outputQueue)),
      config_(std::move(cfg)) {}

lang::Result<EnrichmentProcessor::Handled> GenerateDocumentCoverProcessor::handle(core::Document& doc,
                                                                                  pipeline::Context& ctx) {
  std::optional<std::string> connector = FileConnectorOf(doc, Name());
  if (!connector) return Handled::Skipped;
  // Copies of the references from before the run, since processDocument changes doc in place and
  // its result does not tell whether a picture was stored. As identifiers are stable, storing
  // again under a reference the document already holds also counts as unchanged.
  const std::string cover = doc.Cover, thumbnail = doc.Thumbnail;
  if (lang::error err = processDocument(ctx.CancelContext(), doc, *connector)) return lang::Fail(err);
  // No new picture: the message stays as it was, byte for byte.
  if (doc.Cover == cover && doc.Thumbnail == thumbnail) return Handled::Skipped;
  return Handled::Updated;
}

lang::error GenerateDocumentCoverProcessor::processDocument(const lang::Context& ctx, core::Document& doc,
                                                            const std::string& connectorID) const {
  LOG_TRACEF("[%s] downloading file for [%s/%s]", Name(), doc.Title, doc.ID);
  // The result holds the temporary directory as well as the file's path. It has to stay in scope
  // to the end of the method, because the pictures are written to that directory and read back
  // from it.
  auto local = fileproc::DownloadToTempDir(ctx, doc, connectorID, "ruvo-generate-cover-*");
  if (!local) return local.error();

  const PicturePaths paths(local->dir.Path(), doc.ID);
  // This branch also takes file types that have no cover, so for them a warning and an unchanged
  // document are the normal outcome.
  if (lang::error err = GenerateCoverAndThumbnail(ctx, local->path, paths.cover, paths.thumbnail)) {
    LOG_WARNF("processor [%s] failed to generate cover for [%s/%s]: %v", Name(), doc.Title, doc.ID, err);
    return nullptr;
  }
  LOG_TRACEF("[%s] uploading cover/thumbnail for [%s/%s]", Name(), doc.Title, doc.ID);
  auto cover = openPicture(paths.cover);
  if (!cover) {
    LOG_WARNF("processor [%s] failed to open cover file for [%s/%s]: %v", Name(), doc.Title, doc.ID, cover.error());
    return nullptr;
  }
  // A failed cover upload does not end the method: the thumbnail is still tried, so a document can
  // get a new thumbnail while it keeps its earlier cover.
  auto coverRef = uploadPicture(ctx, std::move(*cover), PictureID(doc.ID, "cover"), paths.coverName, doc.GetOwnerID());
  if (!coverRef) {
    LOG_WARNF("processor [%s] failed to upload cover for [%s/%s]: %v", Name(), doc.Title, doc.ID, coverRef.error());
  } else {
    doc.Cover = *coverRef;
    LOG_DEBUGF("processor [%s] uploaded cover for [%s/%s]: %s", Name(), doc.Title, doc.ID, doc.Cover);
  }
  // A thumbnail is written just for images. Without this return, a PDF would run into a missing
  // file below and log a needless warning. The type is judged by the document's URL.
  if (!fileproc::IsImage(doc.URL)) return nullptr;
  auto thumbnail = openPicture(paths.thumbnail);
  if (!thumbnail) {
    LOG_WARNF("processor [%s] failed to open thumbnail for [%s/%s]: %v", Name(), doc.Title, doc.ID, thumbnail.error());
    return nullptr;
  }
  auto thumbnailRef = uploadPicture(ctx, std::move(*thumbnail), PictureID(doc.ID, "thumbnail"), paths.thumbnailName,
                                    doc.GetOwnerID());
  if (!thumbnailRef) {
    LOG_WARNF("processor [%s] failed to upload thumbnail for [%s/%s]: %v", Name(), doc.Title, doc.ID,
              thumbnailRef.error());
    return nullptr;
  }
  doc.Thumbnail = *thumbnailRef;
  LOG_DEBUGF("processor [%s] uploaded thumbnail for [%s/%s]: %s", Name(), doc.Title, doc.ID, doc.Thumbnail);
  return nullptr;
}

// The error that can arrive here is a failure to save the bytes. Generation and upload problems
// that processAttachment logged come back as nullptr.
lang::error GenerateAttachmentCoverProcessor::handle(const lang::Context& ctx, core::Attachment& att,
                                                     const std::string& bytes) const {
  if (lang::error err = processAttachment(ctx, att, bytes)) return err;
  LOG_DEBUGF("processor [%s] attachment [%s] cover generated", Name(), att.ID);
  return nullptr;
}

lang::error GenerateAttachmentCoverProcessor::processAttachment(const lang::Context& ctx, core::Attachment& att,
                                                                const std::string& bytes) const {
  // The saved file's name matters beyond storage, because the generator chooses its method by the
  // extension. The name comes from the attachment's own, which can contain path parts such as
  // "../photos/bands.png", hence the detour through AttachmentFileName.
  auto local = fileproc::SaveToTempDir(fileproc::AttachmentFileName(att.Name, att.ID), bytes, "ruvo-generate-cover-*");
  if (!local) return local.error();
  const std::string& source = local->path;

  const PicturePaths paths(local->dir.Path(), att.ID);
  if (lang::error err = GenerateCoverAndThumbnail(ctx, source, paths.cover, paths.thumbnail)) {
    LOG_WARNF("processor [%s] failed to generate cover for attachment [%s]: %v", Name(), att.ID, err);
    return nullptr;
  }
  auto cover = openPicture(paths.cover);
  if (!cover) {
    LOG_WARNF("processor [%s] failed to open cover for attachment [%s]: %v", Name(), att.ID, cover.error());
    return nullptr;
  }
  auto coverRef = uploadPicture(ctx, std::move(*cover), PictureID(att.ID, "cover"), paths.coverName, att.GetOwnerID());
  if (!coverRef) {
    LOG_WARNF("processor [%s] failed to upload cover for attachment [%s]: %v", Name(), att.ID, coverRef.error());
  } else {
    // The entry is written after the upload succeeded, so a failure leaves an earlier "cover" as
    // it was. Other metadata is not touched.
    att.Metadata["cover"] = lang::Value(*coverRef);
    LOG_DEBUGF("processor [%s] uploaded cover for attachment [%s]: %s", Name(), att.ID, *coverRef);
  }
  // Judged by the path of the saved copy, where the document processor looks at the URL.
  if (!fileproc::IsImage(source)) return nullptr;
  auto thumbnail = openPicture(paths.thumbnail);
  if (!thumbnail) {
    LOG_WARNF("processor [%s] failed to open thumbnail for attachment [%s]: %v", Name(), att.ID, thumbnail.error());
    return nullptr;
  }
  auto thumbnailRef = uploadPicture(ctx, std::move(*thumbnail), PictureID(att.ID, "thumbnail"), paths.thumbnailName,
                                    att.GetOwnerID());
  if (!thumbnailRef) {
    LOG_WARNF("processor [%s] failed to upload thumbnail for attachment [%s]: %v", Name(), att.ID,
              thumbnailRef.error());
    return nullptr;
  }
  att.Metadata["thumbnail"] = lang::Value(*thumbnailRef);
  LOG_DEBUGF("processor [%s] uploaded thumbnail for attachment [%s]: %s", Name(), att.ID, *thumbnailRef);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) return lang::Fail(err);
  // The queue is resolved while the processor is being built, so a bad queue setting fails
  // creation and not the first message. It must also happen before c is moved into the processor
  // below.
  auto q = ResolveOutputQueue(c.OutputQueue);
  if (!q) return lang::Fail(q.error());
  return std::make_shared<GenerateDocumentCoverProcessor>(std::move(c), std::move(*q));
}

lang::Result<pipeline::ProcessorPtr> NewAttachmentProcessor(const config::Config& cfg) {
  AttachmentCoverConfig c;
  if (lang::error err = cfg.Unpack(&c)) {
    return lang::Fail(lang::Errorf("failed to unpack config of %s processor: %w", kAttachmentProcessorName, err));
  }
  // The default in the struct covers a missing setting. A configured empty string replaces that
  // default, so it is put back here.
  if (c.MessageField.empty()) c.MessageField = "messages";
  return std::make_shared<GenerateAttachmentCoverProcessor>(std::move(c));
}

void Register() {
  // Register may be called repeatedly, as the test fixture does for each test, but the two names
  // are registered once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    pipeline::RegisterProcessorPlugin(kDocumentProcessorName, New);
    pipeline::RegisterProcessorPlugin(kAttachmentProcessorName, NewAttachmentProcessor);
  });
}

}  // namespace plugins::processors::covers
