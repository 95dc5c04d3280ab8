/*
 * Obtains, stores, serves and renews TLS certificates, one CertManager for each store directory
 * and domain list. AutoIssueTLSCertificates finds or starts a manager and hooks it into the
 * server's SSL_CTX; from then on OnServerName asks the manager for the current certificate in
 * every handshake. Start must have installed a certificate before the renewal thread runs, since
 * that thread reads it without a null check. The served certificate is swapped under the manager's
 * mutex, while handshakes keep their own shared_ptr to the one they got. The DNS solver at the end
 * of the chain finds the zone of a domain and adds or removes the challenge record there.
 */
#include "framework/core/api/auto_issue.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/cert/cert.h"
#include "framework/core/util/files.h"

namespace framework::core::api {

namespace {

namespace tc = lib::tencentcloud;
namespace cert = util::cert;

constexpr std::string_view kDefaultDirectory = "https://acme-v02.api.letsencrypt.org/directory";
constexpr std::string_view kAccountKeyFile = "acme_account.key";
// An order (challenges, propagation and polling included) ends within this.
constexpr auto kObtainTimeout = std::chrono::minutes(10);
// A failed renewal is tried again after this, or sooner near the end.
constexpr auto kRenewRetry = std::chrono::hours(1);
// Two renewals are this far apart at least, even when the authority hands
// out a certificate whose renewal time has already come.
constexpr auto kRenewGap = std::chrono::minutes(1);
// The renewal thread looks at the clock at least this often.
std::atomic<int64_t> renewPollNs{std::chrono::nanoseconds(std::chrono::hours(1)).count()};

// A variable that is set but empty counts as unset and gives the fallback.
std::string Env(const char* name, std::string_view fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

// One certificate ready for handshakes.
struct Served {
  // The three pointers are owned and freed in the destructor, which also copes with a half-filled
  // object because the OpenSSL free functions accept null. A copy would free them twice, so
  // copying is deleted.
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the intermediates
  std::vector<std::string> names;
  lang::Time notBefore, notAfter;

  Served() = default;
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() {
    X509_free(leaf);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
};

// Parses a stored or issued chain and key; an error when they do not
// belong together.
lang::Result<std::shared_ptr<Served>> ParseServed(const std::string& chainPEM, const std::string& keyPEM) {
  // Owned by the shared_ptr from the start, so each early return below frees what was parsed so
  // far.
  auto s = std::make_shared<Served>();
  BIO* b = BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size()));
  // The first certificate in the text is taken as the leaf and the rest as intermediates, so the
  // order of the PEM blocks matters.
  s->leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  s->chain = sk_X509_new_null();
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) sk_X509_push(s->chain, x);
  BIO_free(b);
  b = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  s->key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // The loop over the chain ends by failing to read one more certificate, which leaves an error in
  // OpenSSL's per-thread queue. It is cleared so that a later OpenSSL call on this thread is not
  // blamed for it.
  ERR_clear_error();
  if (!s->leaf || !s->key || X509_check_private_key(s->leaf, s->key) != 1) {
    ERR_clear_error();
    return lang::Fail(lang::NewError("the certificate and key do not parse or do not match"));
  }
  lang::Result<cert::Certificate> c = cert::ParseCertificatePEM(chainPEM);
  if (!c) return lang::Fail(c.error());
  s->names = c->DNSNames();
  s->notBefore = c->NotBefore();
  s->notAfter = c->NotAfter();
  return s;
}

bool Covers(const Served& s, const std::vector<std::string>& domains) {
  for (const std::string& d : domains) {
    bool found = false;
    for (const std::string& n : s.names) found = found || lang::EqualFoldASCII(n, d);
    if (!found) return false;
  }
  return true;
}

bool NameMatches(const std::string& pattern, std::string_view host) {
  if (lang::EqualFoldASCII(pattern, host)) return true;
  // A wildcard stands for exactly one label. For "*.a.test" the host "x.a.test" is cut at its
  // first dot to ".a.test" and matches; "x.y.a.test" leaves ".y.a.test" and "a.test" leaves
  // ".test", so neither does. The dot > 0 test refuses a host with an empty first label.
  if (pattern.size() > 2 && pattern.starts_with("*.")) {
    const size_t dot = host.find('.');
    return dot != std::string_view::npos && dot > 0 && lang::EqualFoldASCII(pattern.substr(1), host.substr(dot));
  }
  return false;
}

// The moment a certificate is renewed: when a third of its lifetime is left.
lang::Time RenewAt(const Served& s) { return s.notBefore + (s.notAfter - s.notBefore) * 2 / 3; }

// The certificate of one list of domains: stored, served and renewed.
class CertManager {
 public:
  CertManager(std::vector<std::string> domains, std::string dir, AcmeOptions acme, lang::Duration propagation,
              tc::Provider provider)
      : domains_(std::move(domains)),
        dir_(std::move(dir)),
        acme_(std::move(acme)),
        solver_(std::move(provider), propagation) {}
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;
  ~CertManager() { Stop(); }

  // Loads a valid stored certificate, or obtains one.
  lang::error Start() {
    // Needs at least one domain, which AutoIssueTLSCertificates checks before it builds a manager.
    // The first domain names the files, so changing the order of the list changes which files are
    // read.
    lang::Result<std::string> stem = internal::CertFileStem(domains_.front());
    if (!stem) return stem.error();
    // The other domains name no file but pass the same check, so a malformed name fails here and
    // not in the middle of an order.
    for (const std::string& d : domains_) {
      if (lang::Result<std::string> ok = internal::CertFileStem(d); !ok) return ok.error();
    }
    certFile_ = util::JoinPath(dir_, *stem + ".crt");
    keyFile_ = util::JoinPath(dir_, *stem + ".key");
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return lang::NewError(lang::Sprintf("mkdir %s: %s", dir_, ec.message()));
    ::chmod(dir_.c_str(), 0700);
    if (std::shared_ptr<Served> stored = LoadStored()) {
      // A stored certificate past its renewal time but not yet expired is still installed, so the
      // server starts without waiting for the authority; RenewLoop then finds the time already
      // come and renews at once.
      Install(stored);
    } else if (lang::error err = Renew(lang::Background())) {
      return err;
    }
    // Started last, because the thread reads the file paths and current_, which are set above.
    // When the first order fails there is no thread to stop.
    thread_ = std::jthread([this](std::stop_token stop) { RenewLoop(stop); });
    return nullptr;
  }

  // Can be called again: after the join the thread is no longer joinable and nothing happens. The
  // destructor relies on this to end the thread before the members it uses are destroyed.
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  const std::vector<std::string>& domains() const { return domains_; }

  // The certificate for a handshake's server name; without a name, the
  // managed certificate.
  std::shared_ptr<Served> Lookup(const char* serverName) {
    // The caller gets a shared_ptr, so a renewal that replaces current_ during a handshake does
    // not free the certificate in use.
    std::lock_guard lock(mu_);
    if (!current_) return nullptr;
    if (!serverName || !*serverName) return current_;
    for (const std::string& n : current_->names) {
      if (NameMatches(n, serverName)) return current_;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<Served> LoadStored() {
    if (!util::FileExists(certFile_) || !util::FileExists(keyFile_)) return nullptr;
    lang::Result<std::string> chain = util::FileGetContent(certFile_);
    lang::Result<std::string> key = util::FileGetContent(keyFile_);
    if (!chain || !key) return nullptr;
    lang::Result<std::shared_ptr<Served>> s = ParseServed(*chain, *key);
    if (!s) {
      LOG_WARNF("the stored certificate %s cannot be used: %v", certFile_, s.error());
      return nullptr;
    }
    const lang::Time now = lang::Now();
    // A certificate that is not yet valid, has expired or lacks a configured domain is passed
    // over, which makes Start obtain a new one. Adding a domain to the configuration therefore
    // leads to a new order at the next start.
    if (now < (*s)->notBefore || now >= (*s)->notAfter || !Covers(**s, domains_)) return nullptr;
    return *s;
  }

  lang::Result<std::string> AccountKey() {
    const std::string path = util::JoinPath(dir_, std::string(kAccountKeyFile));
    if (util::FileExists(path)) return util::FileGetContent(path);
    lang::Result<std::string> pem = NewAcmeAccountKey();
    if (!pem) return pem;
    // Written before it is handed out, so no order runs under an account key that the next start
    // could not find again.
    if (lang::error err = util::WriteFileAtomic(path, *pem)) return lang::Fail(err);
    return pem;
  }

  lang::error Renew(const lang::Context& parent) {
    lang::Result<std::string> accountKey = AccountKey();
    if (!accountKey) return accountKey.error();
    // Bounds the whole order. At start the parent is a background context, so this timeout is the
    // only end set here; in the renewal thread a stop cancels the parent too.
    auto [ctx, cancel] = lang::WithTimeout(parent, lang::Duration(std::chrono::nanoseconds(kObtainTimeout)));
    AcmeClient client(acme_, *accountKey);
    lang::Result<IssuedCertificate> issued = client.Obtain(ctx, domains_, solver_);
    cancel();
    if (!issued) return issued.error();
    // Checked before anything is written, so an unusable answer replaces neither the stored files
    // nor the served certificate.
    lang::Result<std::shared_ptr<Served>> s = ParseServed(issued->ChainPEM, issued->KeyPEM);
    if (!s) return s.error();
    // The key first: a chain on disk is only used with a key that matches.
    if (lang::error err = util::WriteFileAtomic(keyFile_, issued->KeyPEM)) return err;
    if (lang::error err = util::WriteFileAtomic(certFile_, issued->ChainPEM)) return err;
    ::chmod(certFile_.c_str(), 0644);
    // Comes after both writes: when one fails, handshakes go on with the old certificate and the
    // caller gets the error.
    Install(*s);
    return nullptr;
  }

  void Install(std::shared_ptr<Served> s) {
    std::lock_guard lock(mu_);
    current_ = std::move(s);
  }

  void RenewLoop(std::stop_token stop) {
    auto [ctx, cancel] = lang::WithCancel(lang::Background());
    // Turns a stop request into a cancelled context, which ends both the wait below and an order
    // in progress. It is declared after cancel and so is destroyed first, which keeps the callback
    // from using a dead variable.
    std::stop_callback onStop(stop, [&] { cancel(); });
    lang::Time next;
    {
      std::lock_guard lock(mu_);
      next = RenewAt(*current_);
    }
    while (!stop.stop_requested()) {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - lang::Now());
      const std::chrono::nanoseconds poll(renewPollNs.load());
      // Sleeps until the renewal time but no longer than the poll interval, so that a clock set
      // forward is noticed. With 30 days to go and a poll of one hour it wakes hourly, and the
      // next line sends it back to sleep.
      if (wait.count() > 0 && ctx.WaitFor(lang::Duration(std::min(wait, poll)))) break;
      if (lang::Now() < next) continue;
      LOG_INFOF("renewing certs for domain: [%v]", Joined(domains_, ", "));
      lang::error err;
      // An exception that left the thread function would end the process, so it is turned into an
      // ordinary failure and tried again later.
      try {
        err = Renew(ctx);
      } catch (...) {
        err = lang::NewError(lang::CurrentPanic().Text());
      }
      // Taken only after Renew has returned, because Install locks the same mutex and it is not
      // recursive.
      std::lock_guard lock(mu_);
      if (!err) {
        next = std::max<lang::Time>(RenewAt(*current_), lang::Now() + kRenewGap);
        continue;
      }
      // A stop cancels the order and makes Renew fail; that is a normal end and is not logged as a
      // failed renewal.
      if (stop.stop_requested()) break;
      LOG_WARNF("renewing the certificate of [%v] failed: %v", Joined(domains_, ", "), err);
      const lang::Time left = current_->notAfter;
      // A quarter of the time left, but at least one minute and at most one hour. With 30 days
      // left the next try comes in an hour, with 2 hours left in 30 minutes, and after expiry,
      // when the difference is negative, in one minute.
      const auto retry = std::min<lang::Time::duration>(
          kRenewRetry, std::max<lang::Time::duration>(std::chrono::minutes(1), (left - lang::Now()) / 4));
      next = lang::Now() + retry;
    }
  }

  const std::vector<std::string> domains_;
  const std::string dir_;
  const AcmeOptions acme_;
  DNSPodSolver solver_;
  std::string certFile_, keyFile_;
  std::mutex mu_;
  std::shared_ptr<Served> current_;
  std::jthread thread_;
};

// The managers of the process, by store and domains; shutdown stops them.
struct Managers {
  // Guards the map and the flag. It is not held while a manager starts or stops, since both can
  // take long.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<CertManager>> byKey;
  bool hooked = false;
};

Managers& AllManagers() {
  static auto* m = new Managers();  // the servers' TLS contexts point at its managers
  return *m;
}

void StopAll() {
  Managers& m = AllManagers();
  std::vector<std::shared_ptr<CertManager>> all;
  {
    std::lock_guard lock(m.mu);
    for (auto& [key, mgr] : m.byKey) all.push_back(mgr);
  }
  // Stop joins a thread, so it runs on copied pointers outside the lock. The managers stay in the
  // map, and handshakes can still get their certificates after the renewal threads have ended.
  for (auto& mgr : all) mgr->Stop();
}

// Sets the certificate on this one connection, not on the shared context, so a renewal reaches new
// handshakes without touching running ones. A client that sends no server name gets the managed
// certificate; one that asks for a name the certificate does not hold is refused with an alert.
int OnServerName(SSL* ssl, int* alert, void* arg) {
  auto* mgr = static_cast<CertManager*>(arg);
  std::shared_ptr<Served> s = mgr->Lookup(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
  if (!s) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // The final 1 lets this pair replace one already set on the connection. OpenSSL takes its own
  // references, so the local pointer may go when the function returns.
  if (SSL_use_cert_and_key(ssl, s->leaf, s->key, s->chain, 1) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

lang::Result<DNSPodSolver::Placement> DNSPodSolver::Place(const lang::Context& ctx, const std::string& domain) const {
  std::string name = domain;
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '.') starts.push_back(i + 1);
  }
  lang::error lastErr;
  // Longest suffix first; a zone has two labels at least.
  for (size_t i = 0; i + 1 < starts.size(); i++) {
    const std::string zone = name.substr(starts[i]);
    lang::Result<std::vector<tc::Record>> listed = provider_.GetRecords(ctx, zone);
    if (!listed) {
      lastErr = listed.error();
      // Once the context has ended, further listings could not succeed either, so the search stops
      // with this error.
      if (ctx.Err()) break;
      continue;
    }
    std::string rel = "_acme-challenge";
    // The length minus one drops the dot before the zone: with the zone at offset 4 the first 3
    // characters, "www", are kept, giving "_acme-challenge.www".
    if (starts[i] > 0) rel += "." + name.substr(0, starts[i] - 1);
    return Placement{zone, rel};
  }
  // Reached without an error only when nothing was asked, as for a name of a single label.
  if (!lastErr) lastErr = lang::NewError(lang::Sprintf("no DNS zone found for %q", domain));
  return lang::Fail(lastErr);
}

lang::error DNSPodSolver::Present(const lang::Context& ctx, const std::string& domain, const std::string& value) {
  lang::Result<Placement> p = Place(ctx, domain);
  if (!p) return p.error();
  lang::Result<std::vector<tc::Record>> made =
      provider_.AppendRecords(ctx, p->zone, {tc::Record{p->name, lang::Duration(), "TXT", value}});
  return made ? nullptr : made.error();
}

lang::error DNSPodSolver::CleanUp(const lang::Context& ctx, const std::string& domain, const std::string& value) {
  // The order's own context may have ended; the record is still removed.
  auto [own, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(60));
  const lang::Context& use = ctx.Err() ? own : ctx;
  lang::Result<Placement> p = Place(use, domain);
  lang::error err = p ? nullptr : p.error();
  if (p) {
    lang::Result<std::vector<tc::Record>> gone =
        provider_.DeleteRecords(use, p->zone, {tc::Record{p->name, lang::Duration(), "TXT", value}});
    if (!gone) err = gone.error();
  }
  cancel();
  return err;
}

namespace internal {

std::vector<std::string> AutoIssueDomains(const config::TLSConfig& block) {
  std::vector<std::string> domains = block.AutoIssue.Domains;
  // Appended last, so the default domain names the certificate files only when the domain list is
  // empty.
  if (block.AutoIssue.IncludeDefaultDomain && !block.DefaultDomain.empty()) domains.push_back(block.DefaultDomain);
  return domains;
}

lang::Result<std::string> CertFileStem(const std::string& domain) {
  std::string name = domain;
  // "*.ruvo.test" keeps its dot and becomes "_wildcard_.ruvo.test". A star anywhere else is
  // refused by the character check below.
  if (name.starts_with("*.")) name = "_wildcard_" + name.substr(1);
  // The stem becomes part of a path in the store. Refusing separators, a leading dot and ".."
  // keeps that path inside the directory.
  bool ok = !name.empty() && name.size() <= 253 && name.front() != '.' && name.find("..") == std::string::npos;
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_');
  }
  if (!ok) return lang::Fail(lang::NewError(lang::Sprintf("invalid domain for auto issue: %q", domain)));
  return name;
}

// Read afresh on each turn of the renewal loop, so a thread that is already waiting follows the
// new value only after its current wait.
void SetRenewalPollForTest(lang::Duration d) { renewPollNs.store(d.Nanoseconds()); }

// Contexts set up earlier still hold a raw pointer to their manager, so they must do no handshakes
// after this call.
void StopAutoIssueForTest() {
  StopAll();
  Managers& m = AllManagers();
  std::lock_guard lock(m.mu);
  m.byKey.clear();
}

}  // namespace internal

void AutoIssueTLSCertificates(config::TLSConfig& block, httpserver::TLSConfig& server) {
  const std::vector<std::string> domains = internal::AutoIssueDomains(block);
  if (domains.empty()) throw lang::Panic(lang::NewError("please setup domain for auto issue"));

  lang::Duration propagation = lang::Duration::Seconds(30);
  if (const std::string text = Env("RUVO_ACME_PROPAGATION_DELAY"); !text.empty()) {
    lang::Result<lang::Duration> d = lang::Duration::Parse(text);
    // A delay that does not parse stops the start instead of falling back to 30 seconds.
    if (!d) throw lang::Panic(lang::Errorf("RUVO_ACME_PROPAGATION_DELAY: %w", d.error()));
    propagation = *d;
  }
  tc::Provider provider;
  provider.SecretId = block.AutoIssue.Provider.TencentDNS.SecretID.Get();
  provider.SecretKey = block.AutoIssue.Provider.TencentDNS.SecretKey;
  provider.Endpoint = Env("RUVO_DNSPOD_ENDPOINT", tc::kDefaultEndpoint);
  AcmeOptions acme;
  acme.DirectoryURL = Env("RUVO_ACME_DIRECTORY", kDefaultDirectory);
  acme.Email = block.AutoIssue.Email;
  acme.ExtraCAFile = Env("RUVO_ACME_CA_FILE");
  const std::string dir = block.AutoIssue.Path.empty()
                              ? util::JoinPath(global::Env()->GetDataDir(), ".auto_issued_certs")
                              : block.AutoIssue.Path;

  LOG_INFOF("start issuing certs for domain: [%v]", Joined(domains, ", "));
  // Calls with the same directory and the same domains in the same order share one manager, and so
  // one renewal thread for its files. The order counts because the first domain names the files.
  // Credentials and directory URL are not part of the key: a later call with others gets the
  // running manager.
  const std::string key = dir + "\n" + Joined(domains, "\n");
  Managers& all = AllManagers();
  std::shared_ptr<CertManager> mgr;
  {
    std::lock_guard lock(all.mu);
    auto it = all.byKey.find(key);
    if (it != all.byKey.end()) mgr = it->second;
  }
  if (!mgr) {
    auto fresh = std::make_shared<CertManager>(domains, dir, acme, propagation, std::move(provider));
    // Runs outside the lock because an order may take minutes. A failure throws before the manager
    // enters the map, so a later call tries again from the beginning.
    if (lang::error err = fresh->Start()) throw lang::Panic(err);
    std::lock_guard lock(all.mu);
    auto [it, added] = all.byKey.emplace(key, fresh);
    mgr = it->second;
    if (!all.hooked) {
      all.hooked = true;
      global::RegisterShutdownCallback(StopAll);
    }
    // Two calls may both have started a manager for the same key. The map keeps the first one, and
    // the other ends its thread here.
    if (!added) fresh->Stop();
  }
  LOG_INFOF("success issued certs for domain: [%v]", Joined(domains, ","));

  auto* ctx = static_cast<SSL_CTX*>(server.native());
  SSL_CTX_set_tlsext_servername_callback(ctx, OnServerName);
  // OpenSSL keeps only the raw pointer; the manager stays alive through the process-wide map.
  SSL_CTX_set_tlsext_servername_arg(ctx, mgr.get());
}

}  // namespace framework::core::api
