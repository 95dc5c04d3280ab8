/*
 * Reads files from one SMB share through libsmbclient and turns them into documents. Plugin::Fetch
 * checks the settings, probes the server with a plain TCP dial, opens a Session, lists the share
 * root to prove the sign-in, and then hands the session to a Walk. The walk collects admitted
 * files as it meets them and notes their parent folders in valid_, so Folders has to run after the
 * last path. Paths travel as share-relative strings with forward slashes, where the empty string
 * means the root; SharePath produces that form and the walk, the URLs and the document builders
 * rely on it.
 */
#include "plugins/connectors/network_drive/network_drive.h"

#include <fcntl.h>
#include <libsmbclient.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "plugins/connectors/common/outbound_addresses.h"
#include "plugins/connectors/errors.h"
#include "plugins/connectors/hierarchy.h"
#include "plugins/connectors/local_fs/local_fs.h"

namespace plugins::connectors::network_drive {

namespace errors = framework::core::errors;
namespace global = framework::core::global;

DESCRIBE_RECORD(Config, NO_BASES, (Endpoint, R"(config:"endpoint" json:"endpoint")"),
                (Share, R"(config:"share" json:"share")"), (Username, R"(config:"username" json:"username")"),
                (Password, R"(config:"password" json:"password")"), (Domain, R"(config:"domain" json:"domain")"),
                (Paths, R"(config:"paths" json:"paths")"), (Extensions, R"(config:"extensions" json:"extensions")"));

namespace {

constexpr int kDialMillis = 5000;

// Each element of a share path URL-encoded by the client library itself.
std::string UrlEncodePath(std::string_view s) {
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    std::string part(s.substr(start, end - start));
    // Worst case is %XX for each byte, plus the terminator: a 4-byte name gets 13 bytes.
    std::vector<char> buf(part.size() * 3 + 1);
    smbc_urlencode(buf.data(), part.data(), static_cast<int>(buf.size()));
    if (start > 0) out += '/';
    out += buf.data();
    start = end + 1;
  }
  return out;
}

std::string LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One SMB session: its own client context with the run's credentials.
class Session {
 public:
  // Holds only a reference, so the config has to outlive the session: Auth reads the credentials
  // from it when the library asks.
  explicit Session(const Config& config) : config_(config) {}
  // ctx_ is null before Open and after a failed one, so the context is freed at most once. The 1
  // shuts it down even if files are still open.
  ~Session() {
    if (ctx_) smbc_free_context(ctx_, 1);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  lang::error Open() {
    ctx_ = smbc_new_context();
    if (!ctx_) return errors::New("cannot make an SMB client context");
    // Auth is static and finds its session through this pointer, so the session must stay at one
    // address while the context lives.
    smbc_setOptionUserData(ctx_, this);
    smbc_setFunctionAuthDataWithContext(ctx_, &Session::Auth);
    smbc_setTimeout(ctx_, kDialMillis);
    // Without this the library may fall back to an anonymous login after refused credentials, and
    // a wrong password could pass for a sign-in.
    smbc_setOptionNoAutoAnonymousLogin(ctx_, 1);
    smbc_setOptionUseKerberos(ctx_, 0);
    smbc_setOptionFallbackAfterKerberos(ctx_, 1);
    smbc_setDebug(ctx_, 0);
    if (!smbc_init_context(ctx_)) {
      smbc_free_context(ctx_, 1);
      ctx_ = nullptr;
      return errors::New("cannot start the SMB client");
    }
    return nullptr;
  }

  std::string Url(const std::string& path) const {
    std::string url = "smb://" + config_.Endpoint + "/" + UrlEncodePath(config_.Share);
    if (!path.empty()) url += "/" + UrlEncodePath(path);
    return url;
  }

  struct Entry {
    std::string name;
    unsigned type = 0;
  };

  // The entries of a directory, sorted by name; errno text on failure.
  lang::error List(const std::string& path, std::vector<Entry>* out, int* err = nullptr) {
    const std::string url = Url(path);
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx_)(ctx_, url.c_str());
    if (!dir) {
      // Saved at once, because building the message may change errno. Fetch uses the number to
      // tell a refused sign-in from a failed mount.
      const int e = errno;
      if (err) *err = e;
      return errors::Errorf("open %s: %s", path.empty() ? "." : path, std::strerror(e));
    }
    while (struct smbc_dirent* d = smbc_getFunctionReaddir(ctx_)(ctx_, dir)) {
      std::string name(d->name);
      // Walk::Dir would otherwise recurse into the same directory or its parent without end.
      if (name == "." || name == "..") continue;
      out->push_back({std::move(name), d->smbc_type});
    }
    smbc_getFunctionClosedir(ctx_)(ctx_, dir);
    std::sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return nullptr;
  }

  lang::error Stat(const std::string& path, struct stat* st) {
    const std::string url = Url(path);
    if (smbc_getFunctionStat(ctx_)(ctx_, url.c_str(), st) < 0) {
      return errors::Errorf("stat %s: %s", path, std::strerror(errno));
    }
    return nullptr;
  }

 private:
  // The library calls this when it needs credentials. The server and share arguments are ignored,
  // since a session serves a single share.
  static void Auth(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
                   int pwlen) {
    auto* self = static_cast<Session*>(smbc_getOptionUserData(c));
    auto put = [](char* dst, int len, const std::string& v) {
      if (len <= 0) return;
      // Cuts a value that is too long and leaves room for the terminator: with len 4, "alice" is
      // stored as "ali".
      const size_t n = std::min(v.size(), static_cast<size_t>(len - 1));
      std::memcpy(dst, v.data(), n);
      dst[n] = '\0';
    };
    put(wg, wglen, self->config_.Domain);
    put(un, unlen, self->config_.Username);
    put(pw, pwlen, self->config_.Password.Get());
  }

  const Config& config_;
  SMBCCTX* ctx_ = nullptr;
};

}  // namespace

namespace internal {

// Splits on both kinds of slash and joins the kept parts with '/', so the result has no leading,
// trailing or doubled slash. "./docs//a" splits into ".", "docs", "" and "a" and becomes "docs/a".
lang::Result<std::string> SharePath(std::string_view configured) {
  std::string out;
  size_t start = 0;
  while (start <= configured.size()) {
    size_t end = configured.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = configured.size();
    const std::string_view part = configured.substr(start, end - start);
    // Refused wherever it stands, even in "a/../b", so no path ever has to be resolved.
    if (part == "..") return lang::Fail(errors::Errorf("path %q leaves the share", configured));
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// Tries the resolved addresses in turn and stops at the first that accepts. The timeout counts per
// address, so a name with two silent addresses can take 10 seconds at 5000 ms. Nothing is sent;
// the SMB client makes its own connection later.
lang::error Dial(const std::string& endpoint, int timeoutMillis) {
  // The last colon starts the port, so "[::1]:445" splits into "[::1]" and "445", and the brackets
  // come off below because getaddrinfo does not take them. "host" and "host:" both fail here.
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon + 1 == endpoint.size()) {
    return errors::Errorf("dial tcp: address %s: missing port in address", endpoint);
  }
  std::string host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = endpoint.substr(colon + 1);
  // Zeroed hints leave the address family open, so both IPv4 and IPv6 results can come back.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return errors::Errorf("dial tcp: lookup %s: %s", host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll can apply the timeout; a blocking
    // connect would wait for the system's own limit.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, timeoutMillis);
      if (rc == 0) {
        ::close(fd);
        last = "i/o timeout";
        continue;
      }
      // Being writable only means that the attempt has ended; SO_ERROR tells how. Copying it into
      // errno lets immediate and delayed results share the code below.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    // Read before close, which may change errno.
    const int e = errno;
    ::close(fd);
    if (rc == 0) return nullptr;
    last = std::strerror(e);
  }
  return errors::Errorf("dial tcp %s: %s", endpoint, last);
}

// The last argument is the key behind the document ID. It holds endpoint, share and path but
// neither size nor time, so a file that changes in place keeps its ID.
core::Document FileDocument(const std::string& path, int64_t size, lang::Time modified, const Config& config,
                            const core::DataSource& datasource) {
  const std::string url = lang::Sprintf("//%s/%s/%s", config.Endpoint, config.Share, path);
  core::Document doc = CreateDocumentWithHierarchy(
      "file", "file", LastElement(path), url, size, BuildParentCategoryArray(path), datasource,
      lang::Sprintf("%s-%s-%s", config.Endpoint, config.Share, path));
  // struct stat carries no portable creation time, so the modification time fills both fields.
  doc.Created = modified;
  doc.Updated = modified;
  return doc;
}

// Built from the path alone, without asking the server, so the size is 0 and no times are set. The
// URL ends in a slash and the key contains "-folder-", unlike those of a file.
core::Document FolderDocument(const std::string& folder, const Config& config, const core::DataSource& datasource) {
  const std::string url = lang::Sprintf("//%s/%s/%s/", config.Endpoint, config.Share, folder);
  return CreateDocumentWithHierarchy("folder", kFolderIcon, LastElement(folder), url, 0,
                                     BuildParentCategoryArray(folder), datasource,
                                     lang::Sprintf("%s-%s-folder-%s", config.Endpoint, config.Share, folder));
}

}  // namespace internal

namespace {

// One run's walk over the mounted share.
class Walk {
 public:
  Walk(Plugin* plugin, pipeline::Context* ctx, const core::Connector& connector, const core::DataSource& datasource,
       const Config& config, Session& session)
      : plugin_(plugin), ctx_(ctx), connector_(connector), datasource_(datasource), config_(config),
        session_(session), extensions_(local_fs::BuildExtensionSet(config.Extensions)) {}

  // The root needs no Stat, as Dir lists it directly. Another path may name a single file, which
  // then goes straight to File.
  lang::error Path(const std::string& root) {
    if (global::ShuttingDown()) return errors::New("system is shutting down, scan cancelled");
    struct stat st{};
    if (!root.empty()) {
      if (lang::error err = session_.Stat(root, &st)) return Fail(root, err);
      if (!S_ISDIR(st.st_mode)) return File(root, st);
    }
    return Dir(root);
  }

  // Call this once, after the last Path, when valid_ is complete. A shutdown in the loop drops the
  // documents built so far, because the batch is sent only at the end.
  void Folders() {
    std::vector<core::Document> docs;
    for (const std::string& folder : valid_) {
      if (global::ShuttingDown()) {
        LOG_INFO("[network_drive connector] Shutdown signal received, stopping folder creation.");
        return;
      }
      docs.push_back(internal::FolderDocument(folder, config_, datasource_));
    }
    if (!docs.empty()) plugin_->BatchCollect(ctx_, connector_, datasource_, std::move(docs));
  }

 private:
  // Logs at the point of failure and returns the error unchanged, so the enclosing Dir calls pass
  // it up without logging it again.
  lang::error Fail(const std::string& path, lang::error err) {
    LOG_WARNF("[%s connector] error accessing SMB path %q: %v", kName, path, err);
    return err;
  }

  // Walks depth first in name order. A directory that cannot be listed ends the walk of the
  // current configured path, since the error passes up through the recursion; Fetch then goes on
  // with the next path.
  lang::error Dir(const std::string& dir) {
    std::vector<Session::Entry> entries;
    if (lang::error err = session_.List(dir, &entries)) return Fail(dir.empty() ? "." : dir, err);
    for (const Session::Entry& e : entries) {
      if (global::ShuttingDown()) return errors::New("system is shutting down, scan cancelled");
      // The root adds no slash: "" and "a.txt" give "a.txt", while "docs" and "a.txt" give
      // "docs/a.txt".
      const std::string child = dir.empty() ? e.name : dir + "/" + e.name;
      if (e.type == SMBC_DIR) {
        if (lang::error err = Dir(child)) return err;
      } else if (e.type == SMBC_FILE) {
        // Checked before Stat to spare a server request for a file that would be dropped anyway.
        if (!local_fs::MatchesExtension(child, extensions_)) continue;
        struct stat st{};
        if (lang::error err = session_.Stat(child, &st)) {
          LOG_WARNF("[%s connector] failed to get file info for %q: %v", kName,
                    lang::Sprintf("//%s/%s/%s", config_.Endpoint, config_.Share, child), err);
          // Unlike a failed listing, a failed Stat costs only this one file.
          continue;
        }
        File(child, st);
      }
      // Links and anything else are not followed.
    }
    return nullptr;
  }

  lang::error File(const std::string& path, const struct stat& st) {
    // Repeats the check in Dir because Path comes here directly when a configured path names a
    // file.
    if (!local_fs::MatchesExtension(path, extensions_)) return nullptr;
    MarkParentFoldersAsValid(path, valid_);
    const lang::Time modified(std::chrono::duration_cast<lang::Time::duration>(std::chrono::seconds(st.st_mtime)));
    plugin_->Collect(ctx_, connector_, datasource_,
                     internal::FileDocument(path, static_cast<int64_t>(st.st_size), modified, config_, datasource_));
    return nullptr;
  }

  Plugin* plugin_;
  pipeline::Context* ctx_;
  const core::Connector& connector_;
  const core::DataSource& datasource_;
  const Config& config_;
  Session& session_;
  const std::set<std::string> extensions_;
  // Shared by all configured paths. As a set it sends a folder once however many files or paths
  // lead to it, and in sorted order.
  std::set<std::string> valid_;
};

}  // namespace

lang::Result<std::vector<std::string>> Plugin::DirectHosts(const core::Connector& connector,
                                                           const core::DataSource& datasource) {
  Config cfg;
  if (lang::error err = connectors::ParseConnectorConfigure(&connector, &datasource, &cfg)) return lang::Fail(err);
  // A missing endpoint is no error here and gives an empty list; Fetch is what refuses it.
  if (cfg.Endpoint.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{cfg.Endpoint};
}

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  LOG_DEBUGF("[%s connector] handling datasource: %v", kName,
             lang::Sprintf("{Endpoint:%s Share:%s Username:%s Domain:%s Paths:%v Extensions:%v}", cfg.Endpoint,
                           cfg.Share, cfg.Username, cfg.Domain, cfg.Paths, cfg.Extensions));
  if (cfg.Endpoint.empty() || cfg.Share.empty() || cfg.Username.empty()) {
    return errors::Errorf(
        "missing required fields for credentials-based auth for data source [%s]: endpoint, share, or username",
        datasource.Name);
  }
  if (lang::error err = internal::Dial(cfg.Endpoint, kDialMillis)) {
    return errors::Errorf("failed to dial SMB server %s for data source: [%s]: %v", cfg.Endpoint, datasource.Name,
                          err);
  }
  // Declared after cfg and before walk: it refers to the first and is used by the second, and
  // destruction runs in reverse.
  Session session(cfg);
  if (lang::error err = session.Open()) {
    return errors::Errorf("failed to dial SMB server %s for data source: [%s]: %v", cfg.Endpoint, datasource.Name,
                          err);
  }
  // Listing the share root signs in and mounts it: a refused sign-in is a
  // failed dial, anything else a failed mount.
  std::vector<Session::Entry> root;
  int rootErr = 0;
  if (lang::error err = session.List("", &root, &rootErr)) {
    if (rootErr == EACCES || rootErr == EPERM || rootErr == ETIMEDOUT || rootErr == ECONNREFUSED ||
        rootErr == ECONNRESET) {
      return errors::Errorf("failed to dial SMB server %s for data source: [%s]: %v", cfg.Endpoint,
                            datasource.Name, err);
    }
    return errors::Errorf("failed to mount SMB share '%s' on server %s for datasource [%s]: %v", cfg.Share,
                          cfg.Endpoint, datasource.Name, err);
  }
  LOG_DEBUGF("[%s connector] connecting to SMB share: //%s/%s for data source: %s", kName, cfg.Endpoint, cfg.Share,
             datasource.Name);
  Walk walk(this, ctx, connector, datasource, cfg, session);
  // Paths fail one by one: a refused or unreadable path is logged, the next is tried, and Fetch
  // still returns nullptr. With no configured path nothing is collected.
  for (const std::string& configured : cfg.Paths) {
    lang::Result<std::string> path = internal::SharePath(configured);
    lang::error err = path ? walk.Path(*path) : path.error();
    if (err) {
      LOG_ERRORF("[%s connector] error walking SMB share '%s' for datasource [%s]: %v", kName, cfg.Share,
                 datasource.Name, err);
    }
  }
  if (!global::ShuttingDown()) walk.Folders();
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", kName, datasource.Name);
  return nullptr;
}

// cfg sets up the processor only. The share and credentials come from the datasource on each
// Fetch.
lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::network_drive
