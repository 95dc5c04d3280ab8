// The raw-content route: a document's stored bytes from an S3-compatible
// store or a local folder, or a redirect to its link.
#include "modules/document/raw_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/core/api/security_headers.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/url.h"
#include "framework/core/vfs/file_server.h"
#include "framework/lib/briskhttp/mime.h"
#include "framework/lib/s3client/s3client.h"
#include "modules/common/local_folders.h"
#include "modules/common/lookups.h"
#include "modules/document/api.h"
#include "modules/document/visibility.h"

namespace modules::document {

namespace {

namespace errors = framework::core::errors;
namespace s3client = framework::lib::s3client;
namespace util = framework::core::util;
namespace vfs = framework::core::vfs;

// Besides letters and digits, the bytes that may stand unescaped in a `filename*` value (attr-char
// of RFC 5987). The characters ', * and % are absent because the syntax of that value uses them
// itself.
constexpr std::string_view kAttrChars = "!#$&+-.^_`|~";

// The text after the last slash: "folder/report.pdf" gives "report.pdf", a name without a slash
// comes back whole, and a path ending in a slash gives "".
std::string LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A local file read by ranges.
class FileSource final : public vfs::RangeSource {
 public:
  // Takes ownership of the open descriptor, which the destructor closes.
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  // Not copyable: two objects with one descriptor would close it twice, and the second close could
  // hit a file opened in between under the same number.
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  lang::Result<std::string> Head(size_t n) override {
    std::string out(n, '\0');
    const ssize_t got = ::pread(fd_, out.data(), n, 0);
    if (got < 0) return lang::Fail(errors::Errorf("read: %v", std::strerror(errno)));
    // A file shorter than n yields fewer bytes, so the string is cut to what was read and its zero
    // padding is not taken for content.
    out.resize(static_cast<size_t>(got));
    return out;
  }
  // True only when all n bytes were read and handed to the writer. Reading goes in steps of at
  // most 64 KiB, so 150000 bytes take at least three: 65536, 65536 and 18928.
  bool CopyRange(httpserver::ResponseWriter& w, int64_t start, int64_t n) override {
    char buf[64 * 1024];
    while (n > 0) {
      const ssize_t got = ::pread(fd_, buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf)), start);
      // A signal came before anything was read: start and n are unchanged, so the same read is
      // repeated.
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ends before the range does, for example because it was cut short after
      // its size was taken. Giving up here also keeps the loop from spinning without progress.
      if (got <= 0) return false;
      if (w.Write(std::string_view(buf, static_cast<size_t>(got))).err) return false;
      start += got;
      n -= got;
    }
    return true;
  }

 private:
  int fd_;
};

// An object of the store read by ranged GETs streamed to the reply.
class ObjectSource final : public vfs::RangeSource {
 public:
  ObjectSource(s3client::Options options, std::string bucket, std::string key)
      : options_(std::move(options)), bucket_(std::move(bucket)), key_(std::move(key)) {}

  lang::Result<std::string> Head(size_t n) override {
    std::string out;
    lang::error err = s3client::GetObjectRange(options_, bucket_, key_, 0, static_cast<int64_t>(n),
                                               [&](std::string_view chunk) {
                                                 out.append(chunk);
                                                 return true;
                                               });
    if (err) return lang::Fail(err);
    return out;
  }
  bool CopyRange(httpserver::ResponseWriter& w, int64_t start, int64_t n) override {
    int64_t sent = 0;
    // The chunks go to the client as they arrive, so the object is never gathered in memory here.
    // A failed write returns false from the callback before `sent` grows, so the range counts as
    // incomplete.
    lang::error err = s3client::GetObjectRange(options_, bucket_, key_, start, n, [&](std::string_view chunk) {
      if (w.Write(chunk).err) return false;
      sent += static_cast<int64_t>(chunk.size());
      return true;
    });
    if (err) LOG_ERRORF("failed to get S3 object: %v, %v, %v", bucket_, key_, err);
    // The count is checked as well as the error, because a transfer that ends without an error but
    // with fewer than n bytes must not pass as complete.
    return !err && sent == n;
  }

 private:
  s3client::Options options_;
  std::string bucket_;
  std::string key_;
};

// What the route serves once it knows the bytes.
struct Served {
  std::unique_ptr<vfs::RangeSource> source;
  std::string name;
  // Empty when the source named no useful type; Serve then derives one from the name.
  std::string contentType;
  lang::Time modtime{};
  int64_t size = 0;
};

// Sets the headers first, since ServeContent writes the reply. One `type` feeds both Content-Type
// and the disposition, so the inline decision is made for the type the client is told.
void Serve(httpserver::ResponseWriter& w, httpserver::Request& r, Served& s) {
  const std::string type = s.contentType.empty() ? TypeOfName(s.name) : s.contentType;
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Disposition", ContentDisposition(type, s.name));
  framework::core::api::SetInertContentPolicy(w);
  vfs::ServeContent(w, r, s.name, s.modtime, s.size, *s.source);
}

bool IsWebURL(std::string_view url) {
  auto parsed = util::ParseURL(std::string(url));
  // The host is required too: a relative link such as "/a/b" names no site and is refused.
  if (!parsed || parsed->Host.empty()) return false;
  return parsed->Scheme == "http" || parsed->Scheme == "https";
}

}  // namespace

std::string ContentDisposition(std::string_view contentType, std::string_view name) {
  const bool inline_ = framework::core::api::ShownInlineSafely(contentType);
  std::string ascii;
  for (unsigned char c : name) {
    // Works on bytes, not characters: "é.pdf" in UTF-8 becomes "__.pdf" here, while the encoded
    // form below keeps it as "%C3%A9.pdf". Replacing quotes and control bytes keeps a name from
    // ending the quoted string or the header line.
    ascii.push_back(c < 0x20 || c > 0x7e || c == '"' || c == '\\' ? '_' : static_cast<char>(c));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : name) {
    if (std::isalnum(c) || kAttrChars.find(static_cast<char>(c)) != std::string_view::npos) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      // High half, then low half of the byte: a space (0x20) becomes "%20". With `c` unsigned,
      // bytes from 0x80 up still index within the 16 digits.
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  return lang::Sprintf("%s; filename=\"%s\"; filename*=UTF-8''%s", inline_ ? "inline" : "attachment", ascii, encoded);
}

std::string TypeOfName(std::string_view name) {
  // Only the last path element is searched, so the dot in "v1.2/readme" is not taken for the start
  // of an extension. The extension is looked up with its dot, as ".pdf".
  const std::string last = LastElement(name);
  const size_t dot = last.rfind('.');
  if (dot != std::string::npos) {
    std::string type = framework::lib::briskhttp::TypeByExtension(std::string_view(last).substr(dot));
    if (!type.empty()) return type;
  }
  return "application/octet-stream";
}

std::string getStringFromMap(const lang::Value& settings, std::string_view key) {
  if (!settings.IsMapLike()) return {};
  const lang::Map& m = settings.AsMap();
  auto it = m.find(std::string(key));
  // A member of another type counts as absent, so a number stored under the key reads as "" and is
  // not converted.
  return it != m.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

bool getBoolFromMap(const lang::Value& settings, std::string_view key) {
  if (!settings.IsMapLike()) return false;
  const lang::Map& m = settings.AsMap();
  auto it = m.find(std::string(key));
  return it != m.end() && it->second.IsBool() && it->second.AsBool();
}

// Checks visibility, then either redirects to the document's link or fills `served` from the
// datasource's connector and hands it to Serve. Each refusal returns before Serve, so an error
// reply never follows part of the content.
void APIHandler::getDocRawContent(httpserver::ResponseWriter& w, httpserver::Request& r,
                                  const router::Params& ps) const {
  const std::string id(ps.ByName("doc_id"));
  // The document's visibility, as search weighs it, is the gate; a refusal
  // looks like a missing document.
  std::optional<core::Document> visible = ReadVisibleDocument(r, id);
  if (!visible) return WriteGetMissingJSON(w, id);
  const core::Document& doc = *visible;
  if (doc.URL.empty()) return WriteError(w, "document has no URL", 400);

  // Unless the flag is present, boolean and true, the URL is treated as a page to visit and not as
  // the place of the bytes.
  auto raw = doc.Metadata.find("url_is_raw_content");
  if (raw == doc.Metadata.end() || !raw->second.IsBool() || !raw->second.AsBool()) {
    // Only to web pages: a "javascript:" or "data:" link would run on our origin.
    if (!IsWebURL(doc.URL)) return WriteError(w, "document URL is not a web address", 400);
    w.Header().Set("Location", doc.URL);
    return WriteHeader(w, 302);
  }

  // Read directly: the shared cache answers whoever asks first.
  auto direct = orm::NewContextWithParent(r.Context());
  direct->DirectReadAccess().PermissionScope(2);
  auto datasource = modules::common::GetDatasourceConfig(direct, doc.Source.ID);
  if (!datasource) return api::Error(w, datasource.error());
  if (!*datasource) return WriteError(w, "not found", 500);
  const core::DataSource& ds = **datasource;
  const lang::Value& settings = ds.Connector.Config;

  Served served;
  if (ds.Connector.ConnectorID == "s3") {
    if (!settings.IsMapLike()) return WriteError(w, "failed to parse S3 config: invalid config type", 500);
    const std::string endpoint = getStringFromMap(settings, "endpoint");
    const std::string accessKey = getStringFromMap(settings, "access_key_id");
    const std::string secretKey = getStringFromMap(settings, "secret_access_key");
    const std::string bucket = getStringFromMap(settings, "bucket");
    if (endpoint.empty() || accessKey.empty() || secretKey.empty() || bucket.empty()) {
      return WriteError(w, "s3 config is invalid: missing required fields", 500);
    }
    if (endpoint.find('/') != std::string::npos) {
      return WriteError(w, "failed to create S3 client: endpoint url cannot have fully qualified paths", 500);
    }
    s3client::Options options;
    options.Endpoint = (getBoolFromMap(settings, "use_ssl") ? "https://" : "http://") + endpoint;
    options.AccessKey = accessKey;
    options.SecretKey = secretKey;
    options.TimeoutSeconds = 60;

    auto url = util::ParseURL(doc.URL);
    if (!url) return WriteError(w, lang::Sprintf("invalid S3 URL format: %s", doc.URL), 400);
    const std::string& path = url->Path;
    // The path has to be bucket, then key: for bucket "docs", "/docs/folder/report.pdf" gives the
    // key "folder/report.pdf". The closing slash keeps "/docs2/x" from matching. The URL's host is
    // not used, as requests go to the configured endpoint.
    const std::string prefix = "/" + bucket + "/";
    if (!path.starts_with(prefix)) {
      return WriteError(w, lang::Sprintf("S3 URL path does not match bucket: %s", doc.URL), 400);
    }
    const std::string key = path.substr(prefix.size());
    // Asked before any byte is sent, because the size, type and time are needed for the headers
    // and a missing key can still get its own reply.
    auto info = s3client::StatObject(options, bucket, key);
    if (!info) {
      LOG_ERRORF("failed to get S3 object: %v, %v, %v, %v", bucket, key, id, info.error());
      if (s3client::ObjectErrorCode(info.error()) == "NoSuchKey") return WriteGetMissingJSON(w, id);
      return WriteError(w, lang::Sprintf("failed to stat S3 object: %v", info.error()), 500);
    }
    served.source = std::make_unique<ObjectSource>(options, bucket, key);
    served.name = LastElement(key);
    // The store's default for an upload that named no type says nothing.
    if (info->ContentType != "binary/octet-stream") served.contentType = info->ContentType;
    served.modtime = info->LastModified;
    served.size = info->Size;
  } else if (ds.Connector.ConnectorID == "local_fs") {
    // Only the folders that may be read now: a datasource stored before the
    // allowed folders were set, or a link inside a folder, reaches no further.
    const std::optional<std::string> path =
        modules::common::ContainedLocalPath(doc.URL, modules::common::ReadableLocalFolders(ds));
    if (!path) return WriteGetMissingJSON(w, id);
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return WriteGetMissingJSON(w, id);
      return WriteError(w, lang::Sprintf("failed to open file: %v", std::strerror(errno)), 500);
    }
    // Owns the descriptor from here on, so the returns below close it.
    auto source = std::make_unique<FileSource>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return WriteError(w, lang::Sprintf("failed to stat file: %v", std::strerror(errno)), 500);
    // Directories and devices are answered like a missing document. The check asks the open
    // descriptor and not the path, so it concerns the very file that will be read.
    if (!S_ISREG(st.st_mode)) return WriteGetMissingJSON(w, id);
    served.source = std::move(source);
    served.name = LastElement(*path);
    served.modtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    served.size = st.st_size;
  } else {
    return WriteError(w, lang::Sprintf("unsupported connector: %s", ds.Connector.ConnectorID), 400);
  }
  Serve(w, r, served);
}

}  // namespace modules::document
