/*
 * Turns a request into a hex fingerprint and refuses it when the same fingerprint was admitted a
 * moment before. ApplyFilter wraps the next handler once per route; for each request the wrapper
 * calls RequestFingerprint and then Admit, and either answers itself or passes the request on.
 * Fingerprinting drains a POST or PUT body, so it also puts a SpoolReader with the same bytes into
 * the request before the handler runs. The map of recent fingerprints is shared by the requests of
 * all routes that one filter object wraps.
 */
#include "framework/core/security/throttle_filter.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/security/cors_filter.h"
#include "framework/core/util/url.h"

namespace framework::core::security {

namespace httpserver = framework::lib::httpserver;
namespace briskhttp = framework::lib::briskhttp;

namespace {

constexpr size_t kSpoolMemory = 1 << 20;
constexpr auto kDuplicateWindow = std::chrono::milliseconds(100);
// Must not be shorter than kDuplicateWindow, or a sweep could drop an entry that still has to
// refuse duplicates.
constexpr auto kForgetAfter = std::chrono::milliseconds(200);
constexpr auto kSweepEvery = std::chrono::seconds(10);

// The request body again: the bytes kept in memory, then those spilled to
// an unnamed temporary file (gone once closed).
class SpoolReader final : public briskhttp::ReadCloser {
 public:
  // Takes ownership of the file, which is null when the whole body fitted in memory. The file must
  // already stand at its start.
  SpoolReader(std::string memory, std::FILE* spill) : memory_(std::move(memory)), spill_(spill) {}
  ~SpoolReader() override { Close(); }
  SpoolReader(const SpoolReader&) = delete;
  SpoolReader& operator=(const SpoolReader&) = delete;

  briskhttp::IOResult Read(std::span<char> p) override {
    // Without this, an empty buffer would make fread return 0 and look like the end of the body.
    if (p.empty()) return {0, nullptr};
    if (offset_ < memory_.size()) {
      // One read never spans both parts: with 10 bytes left in memory and room for 4096, it
      // returns 10, and the next call goes on with the file.
      size_t n = std::min(p.size(), memory_.size() - offset_);
      std::copy_n(memory_.data() + offset_, n, p.data());
      offset_ += n;
      return {n, nullptr};
    }
    if (spill_ != nullptr) {
      size_t n = std::fread(p.data(), 1, p.size(), spill_);
      if (n > 0) return {n, nullptr};
      // fread returns 0 both at the end and on failure; only ferror tells them apart.
      if (std::ferror(spill_)) return {0, lang::NewError("read request body spool failed")};
    }
    return {0, briskhttp::ErrEOF()};
  }
  // Clearing the pointer makes a second call harmless, which matters because the destructor closes
  // again after an explicit Close.
  lang::error Close() override {
    if (spill_ != nullptr) std::fclose(spill_);
    spill_ = nullptr;
    return nullptr;
  }

 private:
  std::string memory_;
  size_t offset_ = 0;
  std::FILE* spill_;
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes the body while spooling it; replaces r.Body with the spool.
lang::error HashAndSpoolBody(httpserver::Request& r, EVP_MD_CTX* digest) {
  if (!r.Body) return nullptr;
  std::string memory;
  std::FILE* spill = nullptr;
  // Captures the file pointer by reference because the file is opened later, if at all. On success
  // the file is not closed here but handed to the SpoolReader.
  auto fail = [&spill](lang::error err) {
    if (spill != nullptr) std::fclose(spill);
    return err;
  };
  char buf[32 * 1024];
  for (;;) {
    briskhttp::IOResult got = r.Body->Read(std::span<char>(buf, sizeof buf));
    // The bytes are taken before the error is looked at, since one read may deliver data together
    // with the end marker.
    if (got.n > 0) {
      EVP_DigestUpdate(digest, buf, got.n);
      // Exactly 1 MiB still stays in memory: with full 32 KiB reads the 32nd chunk makes 1,048,576
      // bytes and the 33rd opens the file. From then on every chunk goes to the file, which keeps
      // the order memory first, file second.
      if (spill == nullptr && memory.size() + got.n > kSpoolMemory) {
        spill = std::tmpfile();
        if (spill == nullptr) return fail(lang::NewError("cannot create request body spool"));
      }
      if (spill != nullptr) {
        if (std::fwrite(buf, 1, got.n, spill) != got.n) return fail(lang::NewError("write request body spool failed"));
      } else {
        memory.append(buf, got.n);
      }
    }
    if (got.err == briskhttp::ErrEOF()) break;
    if (got.err) return fail(got.err);
  }
  r.Body->Close();
  // The file stands at its end after the writes; without the rewind the reader would find no bytes
  // there.
  if (spill != nullptr) std::rewind(spill);
  r.Body = std::make_shared<SpoolReader>(std::move(memory), spill);
  return nullptr;
}

}  // namespace

lang::Result<std::string> RequestFingerprint(httpserver::Request& r) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return lang::Fail(lang::NewError("cannot start the request digest"));
  std::string host, port;
  // An address that does not split into host and port counts as the host in full.
  if (!util::SplitHostPort(r.RemoteAddr, host, port)) host = r.RemoteAddr;
  auto add = [&digest](std::string_view part) { EVP_DigestUpdate(digest.get(), part.data(), part.size()); };
  add(host);
  add(r.Method);
  add(r.URL.Path);
  add(r.Header.Get("Authorization"));
  add(r.Header.Get("User-Agent"));
  add(r.Header.Get("Content-Type"));
  // For other methods the body is neither hashed nor touched, so the handler reads the original
  // one.
  if (r.Method == "POST" || r.Method == "PUT") {
    if (lang::error err = HashAndSpoolBody(r, digest.get())) return lang::Fail(err);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // High half of the byte first: 0xAF becomes "af", and the 32 bytes of SHA-256 become 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

bool FingerprintThrottleFilter::Admit(const std::string& fingerprint) {
  const lang::Time now = lang::Now();
  std::lock_guard lock(mu_);
  // A refusal does not renew the stored time, so steady repeats are not locked out: admitted at 0
  // ms, refused at 60 ms, admitted again at 120 ms.
  if (auto it = recent_.find(fingerprint); it != recent_.end() && now - it->second < kDuplicateWindow) return false;
  recent_[fingerprint] = now;
  // Runs under the lock already held, in a request that was just admitted; the entry stored above
  // has age zero and survives.
  if (now - lastSweep_ >= kSweepEvery) {
    lastSweep_ = now;
    std::erase_if(recent_, [now](const auto& entry) { return now - entry.second > kForgetAfter; });
  }
  return true;
}

api::router::Handle FingerprintThrottleFilter::ApplyFilter(std::string_view method, std::string_view path,
                                                           const api::HandlerOptions* options,
                                                           api::router::Handle next) {
  if (!FeatureFilterApplies(method, path, options, {"fingerprint_throttle"})) return next;
  // The wrapper keeps a pointer to this filter, so the filter must outlive the handles it returns.
  return [this, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r,
                                        const api::router::Params& ps) {
    auto fingerprint = RequestFingerprint(r);
    if (!fingerprint) {
      LOG_WARN("could not compute fingerprint:", fingerprint.error());
      next(w, r, ps);
      return;
    }
    if (lang::DebugMode()) LOG_TRACEF("req: %v, fingerprint: %v", r.URL.Path, *fingerprint);
    if (!Admit(*fingerprint)) {
      LOG_WARNF("duplicate request throttled: %s", *fingerprint);
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(429);
      w.Write("Too many duplicate requests\n");
      return;
    }
    next(w, r, ps);
  };
}

}  // namespace framework::core::security
