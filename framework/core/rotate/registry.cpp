// The process-wide registry of rotating writers: one writer per path.
#include <map>
#include <shared_mutex>
#include <vector>

#include "framework/core/lang/log.h"
#include "framework/core/rotate/rotate_writer.h"

namespace framework::core::rotate {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<RotateWriter>> writers;
  // Whether Close has been handed to the shutdown callbacks. Until the
  // global registry exists, the application calls rotate::Close itself.
  bool registered = false;
};

Registry& TheRegistry() {
  // Never destroyed: writers may still be used while statics are torn down.
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

std::shared_ptr<RotateWriter> GetFileHandler(const std::string& path, bool compress, int64_t maxAge,
                                             int64_t maxBackups, int64_t maxSize) {
  Registry& r = TheRegistry();
  {
    std::shared_lock lock(r.mu);
    auto it = r.writers.find(path);
    if (it != r.writers.end()) return it->second;
  }
  std::unique_lock lock(r.mu);
  auto [it, inserted] = r.writers.try_emplace(path);
  if (inserted) {
    auto w = std::make_shared<RotateWriter>();
    w->Filename = path;
    w->Compress = compress;
    w->MaxFileAge = maxAge;
    w->MaxRotationCount = maxBackups;
    w->MaxFileSize = maxSize;
    it->second = std::move(w);
    r.registered = true;
  }
  return it->second;
}

void Close() {
  std::vector<std::pair<std::string, std::shared_ptr<RotateWriter>>> all;
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mu);
    all.assign(r.writers.begin(), r.writers.end());
  }
  for (auto& [path, writer] : all) {
    LOG_TRACE("closing rotate writer: ", path);
    if (lang::error err = writer->Close()) LOG_ERROR(err);
  }
}

}  // namespace framework::core::rotate
