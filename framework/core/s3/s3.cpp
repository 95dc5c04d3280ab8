/*
 * Keeps one process-wide table from server name to handler and passes each upload or download to
 * the handler stored under the given name. The table has no lock, which is why Register must not
 * run alongside the other calls.
 */
#include "framework/core/s3/s3.h"

#include <map>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"

namespace framework::core::s3 {

namespace {
// The map is built on first use, so a Register call made during static initialisation already
// finds it ready.
std::map<std::string, S3Ptr>& handlers() {
  static std::map<std::string, S3Ptr> h;
  return h;
}
// A null handler counts as not found. The failure is thrown, so even the calls that return an
// error can throw. The reference stays good only while the table keeps that handler.
S3& Handler(const std::string& server) {
  auto it = handlers().find(server);
  if (it == handlers().end() || !it->second) {
    throw lang::Panic(lang::Errorf("s3 server [%v] was not found", server));
  }
  return *it->second;
}
}  // namespace

void Register(const std::string& server, S3Ptr handler) { handlers()[server] = std::move(handler); }

lang::error AsyncUpload(const std::string& file_path, const std::string& server, const std::string& location,
                        const std::string& bucket, const std::string& object_name) {
  return Handler(server).AsyncUpload(file_path, location, bucket, object_name);
}
lang::Result<bool> SyncDownload(const std::string& file_path, const std::string& server,
                                const std::string& location, const std::string& bucket,
                                const std::string& object_name) {
  return Handler(server).SyncDownload(file_path, location, bucket, object_name);
}
lang::Result<bool> SyncUpload(const std::string& file_path, const std::string& server, const std::string& location,
                              const std::string& bucket, const std::string& object_name) {
  return Handler(server).SyncUpload(file_path, location, bucket, object_name);
}

}  // namespace framework::core::s3
