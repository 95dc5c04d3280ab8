/*
 * Stores uploaded files and loads their records for a chat. An upload is read whole into memory,
 * described by an ORM record and then saved as bytes under the same identifier, which links the
 * two. Unreadable or empty input is returned as an error, while a failing store is thrown as
 * lang::Panic. Loading for a chat is lenient instead: whatever cannot be read is logged and left
 * out.
 */
#include "modules/attachment/blob_store.h"

#include <span>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/uuid.h"
#include "modules/attachment/mime.h"

namespace modules::attachment {

namespace {

namespace kv = framework::core::kv;
namespace util = framework::core::util;

// The whole stream; the read error when one stops it before its end.
lang::Result<std::string> ReadWhole(briskhttp::Reader& r) {
  std::string out;
  char buf[32 * 1024];
  int idle = 0;
  for (;;) {
    briskhttp::IOResult res = r.Read(std::span<char>(buf, sizeof(buf)));
    // Appended before the error is looked at, since a read may deliver its last bytes together
    // with the end of the stream.
    out.append(buf, res.n);
    if (res.err == briskhttp::ErrEOF()) return out;
    if (res.err) return lang::Fail(res.err);
    if (res.n > 0) {
      // Counts consecutive empty reads only. A hundred in a row are tolerated and the next one
      // gives up, so a stalled reader cannot loop forever.
      idle = 0;
    } else if (++idle > 100) {
      return lang::Fail(briskhttp::ErrNoProgress());
    }
  }
}

// Closes the file on each way out, exceptions included. It does not own the file; the unique_ptr
// must outlive it.
struct CloseOnExit {
  briskhttp::ReadCloser* file;
  ~CloseOnExit() {
    if (file != nullptr) (void)file->Close();
  }
};

}  // namespace

lang::Result<std::string> UploadToBlobStore(const orm::ContextRef& ctx, std::string id,
                                            std::unique_ptr<briskhttp::ReadCloser> file,
                                            const briskhttp::MIMEHeader* header, const std::string& fileName,
                                            const lang::Map* metadata, const std::string& ownerID,
                                            const std::string& text, bool replace) {
  // Made before the null test, which is why the destructor checks for null.
  CloseOnExit closer{file.get()};
  if (!file) return lang::Fail(lang::Errorf("failed to read file %s: %v", fileName, "no file"));
  auto data = ReadWhole(*file);
  if (!data) return lang::Fail(lang::Errorf("failed to read file %s: %v", fileName, data.error()));
  if (data->empty()) return lang::Fail(lang::Errorf("failed to read file %s: %v", fileName, "empty file"));
  // After the content checks, so rejected input never gets an identifier.
  if (id.empty()) id = util::GetUUID();

  core::Attachment record;
  record.ID = id;
  record.Name = fileName;
  record.Size = static_cast<int64_t>(data->size());
  record.MimeType = DetectMimeTypeOfContent(fileName, *data, header);
  record.Icon = FileIcon(fileName);
  record.URL = lang::Sprintf("/attachment/%v", id);
  record.Text = text;
  if (!ownerID.empty()) record.SetOwnerID(ownerID);
  if (metadata != nullptr) record.Metadata = core::JSONObject(metadata->begin(), metadata->end());

  // Replacing goes through Upsert, which also covers an identifier with no record yet. The record
  // is written before the bytes, and both before the identifier is returned, so a caller that
  // queues it names a stored file.
  lang::error err = replace ? orm::Upsert(ctx, &record) : orm::Create(ctx, &record);
  if (err) throw lang::Panic(err);
  LOG_TRACEF("uploading files: attachment [%s/%s] created", fileName, id);
  if (lang::error kvErr = kv::AddValue(kFileAttachmentsBucket, id, *data)) throw lang::Panic(kvErr);
  LOG_TRACEF("uploading files: payload [%s/%s] stored", fileName, id);
  LOG_DEBUGF("file [%s] successfully uploaded, size: %v", fileName, data->size());
  return id;
}

std::vector<core::Attachment> LoadAttachmentsForChat(const security::UserPtr& user,
                                                     const std::vector<std::string>& ids) {
  std::vector<core::Attachment> out;
  if (ids.empty()) return out;
  // A copy: the context stamps the user it carries.
  lang::Context base = user ? security::AddUserToContext(lang::Background(),
                                                         std::make_shared<security::UserSessionInfo>(*user))
                            : lang::Background();
  // The result follows the order of the identifiers but can be shorter, so the two lists must not
  // be matched by index.
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    core::Attachment record;
    record.ID = id;
    // Inside the loop, so that a throwing read costs one attachment and not the whole list.
    try {
      auto found = orm::GetV2(orm::NewContextWithParent(base), &record);
      if (!found) {
        LOG_WARNF("load attachment [%s] for chat: %v", id, found.error());
        continue;
      }
      if (*found && !record.Deleted) out.push_back(std::move(record));
    } catch (const lang::Panic& p) {
      LOG_WARNF("load attachment [%s] for chat: %v", id, p.Text());
    }
  }
  return out;
}

}  // namespace modules::attachment
