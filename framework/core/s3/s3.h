// File: s3.h
// The object-storage interface and the facade that dispatches by server
// name. No component registers a handler yet, so every facade call throws
// lang::Panic "s3 server [%v] was not found". Registration happens during
// start-up (one thread); the facade may be called from any thread afterwards.
#pragma once

#include <memory>
#include <string>

#include "framework/core/lang/error.h"

namespace framework::core::s3 {

namespace lang = framework::core::lang;

class S3 {
 public:
  virtual ~S3() = default;
  virtual lang::error AsyncUpload(const std::string& file_path, const std::string& location,
                                  const std::string& bucket, const std::string& object_name) = 0;
  virtual lang::Result<bool> SyncDownload(const std::string& file_path, const std::string& location,
                                          const std::string& bucket, const std::string& object_name) = 0;
  virtual lang::Result<bool> SyncUpload(const std::string& file_path, const std::string& location,
                                        const std::string& bucket, const std::string& object_name) = 0;
};

using S3Ptr = std::shared_ptr<S3>;

// Stores the handler under its server name, replacing an earlier one.
void Register(const std::string& server, S3Ptr handler);

lang::error AsyncUpload(const std::string& file_path, const std::string& server, const std::string& location,
                        const std::string& bucket, const std::string& object_name);
lang::Result<bool> SyncDownload(const std::string& file_path, const std::string& server,
                                const std::string& location, const std::string& bucket,
                                const std::string& object_name);
lang::Result<bool> SyncUpload(const std::string& file_path, const std::string& server, const std::string& location,
                              const std::string& bucket, const std::string& object_name);

}  // namespace framework::core::s3
