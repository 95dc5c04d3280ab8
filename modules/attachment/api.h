// File: api.h
// The attachment routes of the web server: multipart upload (announced on
// the queue "attachment_processing" with the status "pending"), search,
// download, metadata (HEAD), soft delete and the processing status of one
// or several attachments.
//
//   attachment::Register();   // once, at start-up: routes and permission keys
//
// Handlers run on the web server's request threads and keep no state; the
// processing queue's configuration is looked up at the first upload (so a
// server that never takes one keeps no queue for it) and then shared.
#pragma once

#include <string>
#include <vector>

#include "core/chat.h"
#include "framework/core/api/handler.h"
#include "framework/core/api/router/params.h"
#include "framework/core/lang/record.h"
#include "framework/core/queue/queue_config.h"

namespace modules::attachment {

namespace api = framework::core::api;
namespace httpserver = framework::lib::httpserver;
namespace router = framework::core::api::router;

inline constexpr std::string_view kProcessingQueue = "attachment_processing";
// The whole upload request, and what the form parser keeps in memory.
inline constexpr int64_t kMaxUploadBytes = int64_t(20) << 20;

struct AttachmentsRequest {
  std::vector<std::string> Attachments;
};
DECLARE_RECORD(AttachmentsRequest);

struct AttachmentStatusRequest {
  std::vector<std::string> Attachments;
};
DECLARE_RECORD(AttachmentStatusRequest);

class APIHandler : public api::Handler {
 public:
  void uploadAttachment(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void getAttachments(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void getAttachment(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void checkAttachment(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void deleteAttachment(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void getAttachmentStatus(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void batchGetAttachmentStatus(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
};

// The configuration of "attachment_processing", made on first use and kept.
framework::core::queue::QueueConfigPtr ProcessingQueue();

// `attachment; filename="<ASCII form>"; filename*=UTF-8''<percent-encoded>`:
// the ASCII form has every quote, backslash, control and non-ASCII byte
// replaced by "_", since upload names are client text.
std::string ContentDisposition(std::string_view name);

// Registers the permission keys, the widget role's search key and the
// routes. Later calls do nothing.
void Register();

namespace internal {
// Forgets the processing queue's configuration (tests).
void ResetProcessingQueueForTest();
}  // namespace internal

}  // namespace modules::attachment
