/*
 * Sends a file to the text-extraction server by HTTP PUT and brings back either its text or an
 * archive of its embedded files. The text calls describe their accept type and error wording in a
 * TextRequest and share GetText, while the unpack call spools the answer to a temporary file and
 * extracts it. Both ways fill an Exchange and hand it to Perform, which reads the upload from an
 * open descriptor and passes the answer piece by piece to `onBody`. A null error from Perform
 * means only that an answer arrived, so its callers still check the status. When `onBody` refuses
 * a piece, the caller's own record of the reason goes before Perform's error.
 */
#include "plugins/processors/fileproc/tika_client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/curlcore/curlcore.h"
#include "plugins/processors/fileproc/zip_archive.h"

namespace plugins::processors::fileproc {

namespace curlcore = framework::lib::curlcore;

namespace {

// 65,536 bytes. A longer error text is cut here while the rest of the answer is still taken, so
// the caller reports the status and not a broken transfer.
constexpr uint64_t kMaxErrorBody = 64u << 10;
constexpr uint64_t kMaxUnpackErrorBody = 1024;

// Owns one descriptor and closes it on every way out; -1 means none. Copying is deleted because
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so call it right after the failing system call, before anything else can change it.
lang::error OpenError(const std::string& path) { return lang::Errorf("open %s: %s", path, std::strerror(errno)); }

// One PUT of a file. The body goes to `onBody` with the status known; false
// from it aborts the transfer.
struct Exchange {
  lang::Context ctx;
  std::string url;
  std::vector<std::string> headers;
  // Borrowed: the caller keeps it open until Perform returns. Reading moves its offset, so a
  // second exchange on the same descriptor would not start at the beginning of the file.
  int fd = -1;
  int64_t size = 0;
  long timeoutSeconds = kDefaultTikaTimeoutSeconds;
  // The status comes with each piece because a callback must know whether it holds the wanted
  // answer or an error text.
  std::function<bool(long status, std::string_view piece)> onBody;

  long status = 0;
};

// Sends the exchange; the transport's failure as an error, else null with
// `status` set.
lang::error Perform(Exchange& x) {
  curlcore::Request req;
  req.method = "PUT";
  req.url = x.url;
  // The exchange is sent once: its header lines go to the transfer.
  req.headers = std::move(x.headers);
  // No content type: the server detects it.
  req.headers.push_back("Content-Type:");
  // Gives the number of bytes read, 0 at the end of the file and -1 on failure. A read interrupted
  // by a signal is repeated, since it would otherwise fail the whole upload.
  req.read_body = [fd = x.fd](char* buf, size_t size) -> int64_t {
    for (;;) {
      const ssize_t got = ::read(fd, buf, size);
      if (got >= 0) return got;
      if (errno != EINTR) return -1;
    }
  };
  req.body_size = x.size;
  req.context = &x.ctx;
  // One document after another goes to the same server: its connections are
  // kept and reused instead of one new connection per request.
  req.share = &curlcore::ProcessShare();
  // Zero and negative limits both become 0.
  req.timeout = std::chrono::seconds(x.timeoutSeconds > 0 ? x.timeoutSeconds : 0);
  // Each answer is bounded by its own callback (text, error body, archive).
  req.max_body = curlcore::kNoBodyCap;
  req.on_body = [&x](int status, std::string_view piece) {
    x.status = status;
    return x.onBody(status, piece) ? curlcore::BodyAction::kTake : curlcore::BodyAction::kStop;
  };
  const curlcore::Outcome out = curlcore::Perform(req);
  if (out.code == curlcore::Code::kOK) {
    // An answer without a body never reaches `on_body`, so the status is taken from the outcome as
    // well.
    x.status = out.status;
    return nullptr;
  }
  // The context's own error is returned, so the caller sees "context canceled" and not a transport
  // message.
  if (out.code == curlcore::Code::kCanceled) return x.ctx.Err();
  // Follows from `onBody` returning false. Both callers replace this text with the reason they
  // noted themselves.
  if (out.code == curlcore::Code::kStopped) return lang::NewError("answer refused");
  if (out.code == curlcore::Code::kTimeout) return lang::Errorf("Put %q: timeout: %s", x.url, out.message);
  return lang::Errorf("Put %q: %s", x.url, out.message);
}

// A PUT of the file for its text or HTML. `fail` builds the status error.
struct TextRequest {
  // Where the plain-text and HTML requests differ: the accepted type and the wording of the three
  // kinds of failure.
  std::string accept;
  std::function<lang::error(lang::error)> openFailed, sendFailed;
  std::function<lang::error(long, const std::string&)> statusFailed;
};

lang::Result<std::string> GetText(const lang::Context& ctx, std::string_view endpoint, int timeoutSeconds,
                                  const std::string& path, const TextRequest& t) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return lang::Fail(t.openFailed(OpenError(path)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return lang::Fail(t.openFailed(OpenError(path)));
  Exchange x;
  x.ctx = ctx;
  x.url = std::string(endpoint) + "/tika";
  x.headers = {"Accept: " + t.accept, "X-Tika-PDFextractInlineImages: true"};
  x.fd = fd.get();
  x.size = st.st_size;
  x.timeoutSeconds = timeoutSeconds;
  std::string body;
  bool tooLarge = false;
  x.onBody = [&](long status, std::string_view p) {
    // The limit depends on the status: a 200 answer over its limit is refused, as a cut text would
    // pass for the whole, while an error text is merely shortened.
    const uint64_t limit = status == 200 ? kMaxTikaAnswerBytes : kMaxErrorBody;
    if (body.size() + p.size() > limit) {
      if (status == 200) {
        tooLarge = true;
        return false;
      }
      // With 65,000 bytes held and a piece of 1,000, the first 536 are kept. Later pieces add
      // nothing but are still accepted.
      body.append(p.substr(0, limit - body.size()));
      return true;
    }
    body.append(p);
    return true;
  };
  lang::error err = Perform(x);
  // Goes before the error check because Perform reports the stop only as "answer refused".
  if (tooLarge) err = lang::Errorf("answer is larger than %d bytes", kMaxTikaAnswerBytes);
  if (err) return lang::Fail(t.sendFailed(err));
  if (x.status != 200) return lang::Fail(t.statusFailed(x.status, body));
  return body;
}

}  // namespace

std::string FlattenOCRText(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Dropped, not turned into a space: "a\nb" becomes "ab". The cast keeps UTF-8 bytes from 0x80
    // up, which would be negative where char is signed.
    if (static_cast<unsigned char>(c) < 0x20) continue;
    // Compares with the last byte kept, not the last byte read, so two spaces with a control
    // character between them still become one.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  size_t b = 0;
  while (b < out.size() && out[b] == ' ') ++b;
  size_t e = out.size();
  while (e > b && out[e - 1] == ' ') --e;
  return out.substr(b, e - b);
}

lang::Result<std::string> TikaGetTextPlain(const lang::Context& ctx, std::string_view endpoint, int timeoutSeconds,
                                           const std::string& path) {
  if (endpoint.empty() || path.empty()) {
    return lang::Fail(lang::NewError("[tika_endpoint] and [path] should not be empty"));
  }
  TextRequest t;
  t.accept = "text/plain";
  t.openFailed = [](lang::error e) { return lang::Errorf("failed to open file: %w", e); };
  t.sendFailed = [](lang::error e) { return lang::Errorf("failed to send request to Tika: %w", e); };
  t.statusFailed = [](long status, const std::string& body) {
    return lang::Errorf("tika returned error %d: %s", status, body);
  };
  return GetText(ctx, endpoint, timeoutSeconds, path, t);
}

lang::Result<std::string> OCR(const lang::Context& ctx, std::string_view endpoint, int timeoutSeconds,
                              const std::string& path) {
  auto text = TikaGetTextPlain(ctx, endpoint, timeoutSeconds, path);
  if (!text) return lang::Fail(text.error());
  return FlattenOCRText(*text);
}

lang::Result<std::string> TikaGetTextHtml(const lang::Context& ctx, std::string_view endpoint, int timeoutSeconds,
                                          const std::string& path) {
  TextRequest t;
  t.accept = "text/html";
  // The callbacks hold `path` by reference, which is enough because GetText calls them before this
  // function returns.
  t.openFailed = [&path](lang::error e) { return lang::Errorf("failed to open file [%s]: %w", path, e); };
  t.sendFailed = [&path](lang::error e) { return lang::Errorf("failed to request tika for %s: %w", path, e); };
  t.statusFailed = [&path](long status, const std::string& body) {
    return lang::Errorf("tika returned status %d for %s: %s", status, path, body);
  };
  return GetText(ctx, endpoint, timeoutSeconds, path, t);
}

lang::error TikaUnpackAllTo(const lang::Context& ctx, std::string_view endpoint, const std::string& path,
                            const std::string& targetDir, int timeoutSeconds) {
  // A positive limit becomes a deadline under the caller's context; otherwise the caller's
  // cancellation alone ends the transfer.
  auto [bounded, cancel] = timeoutSeconds > 0 ? lang::WithTimeout(ctx, lang::Duration::Seconds(timeoutSeconds))
                                              : lang::WithCancel(ctx);
  lang::Cleanup cancelAtEnd(cancel);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  // fstat runs only on an open descriptor, so errno belongs to whichever call failed.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return lang::Errorf("failed to open source file %s: %w", path, OpenError(path));
  }
  std::string tmp;
  {
    const char* root = ::getenv("TMPDIR");
    tmp = std::string(root && *root ? root : "/tmp") + "/tika-unpack-XXXXXX.zip";
  }
  // mkstemps writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  // The 4 is the length of ".zip", which stays behind them.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  Fd zipFd(::mkstemps(name.data(), 4));
  if (zipFd.get() < 0) return lang::Errorf("failed to create temp zip file: %w", OpenError(tmp));
  tmp.assign(name.data());
  lang::Cleanup removeAtEnd([tmp] { ::unlink(tmp.c_str()); });

  Exchange x;
  x.ctx = bounded;
  x.url = std::string(lang::TrimRight(endpoint, "/")) + "/unpack/all";
  x.headers = {"X-Tika-PDFextractInlineImages: true", "Accept: application/zip"};
  x.fd = fd.get();
  x.size = st.st_size;
  x.timeoutSeconds = timeoutSeconds;
  std::string errorBody;
  uint64_t spooled = 0;
  lang::error saveErr;
  x.onBody = [&](long status, std::string_view p) {
    if (status != 200) {
      // With 1,000 bytes held, 24 more are taken. The inner minimum keeps the unsigned subtraction
      // from going below zero, and a full buffer takes none.
      errorBody.append(p.substr(0, kMaxUnpackErrorBody - std::min<uint64_t>(errorBody.size(), kMaxUnpackErrorBody)));
      return true;
    }
    // Counted before writing, so the piece that crosses the limit never reaches the disk.
    spooled += p.size();
    if (spooled > kMaxTikaArchiveBytes) {
      saveErr = lang::Errorf("archive is larger than %d bytes", kMaxTikaArchiveBytes);
      return false;
    }
    // write may take only part of the piece; the offset moves on by what was taken.
    for (size_t off = 0; off < p.size();) {
      const ssize_t n = ::write(zipFd.get(), p.data() + off, p.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        saveErr = lang::Errorf("write %s: %s", tmp, std::strerror(errno));
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  };
  lang::error err = Perform(x);
  // Checked first: a failed save also makes Perform return an error, but one without the cause.
  if (saveErr) return lang::Errorf("failed to save tika response to disk: %w", saveErr);
  if (err) return lang::Errorf("failed to communicate with tika: %w", err);
  if (x.status != 200) return lang::Errorf("tika unpack failed with status %d: %s", x.status, errorBody);

  auto zip = ZipArchive::Open(tmp);
  if (!zip) return lang::Errorf("failed to open extracted zip: %w", zip.error());
  // Comes before the target directory is created, so an archive with too many entries leaves
  // nothing there.
  if (static_cast<int64_t>(zip->Entries().size()) > kMaxExtractEntries) {
    return lang::Errorf("failed to open extracted zip: %w",
                        lang::Errorf("archive holds more than %d entries", kMaxExtractEntries));
  }
  std::error_code ec;
  std::filesystem::create_directories(targetDir, ec);
  if (ec) return lang::Errorf("failed to create target directory %s: %w", targetDir, lang::NewError(ec.message()));
  // One budget is passed along for the whole archive, not a new one for each entry.
  ExtractBudget budget;
  for (const ZipArchive::Entry& e : zip->Entries()) {
    if (lang::error ee = extractZipFile(*zip, e, targetDir, budget)) {
      return lang::Errorf("failed to extract file %s: %w", e.Name, ee);
    }
  }
  return nullptr;
}

}  // namespace plugins::processors::fileproc
