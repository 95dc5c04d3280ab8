// File: auto_issue.h
// Automatic certificates for the API and web servers (`tls.auto_issue`):
// obtained over ACME with DNS-01 challenges published at DNSPod before the
// server starts, kept in a file store, renewed while the process runs, and
// picked by the handshake's server name.
//
//   if (block.AutoIssue.Enabled && block.TLSCertFile.empty() && block.TLSKeyFile.empty())
//     api::AutoIssueTLSCertificates(block, *serverTLS);   // throws Panic on failure
//
// Read from the environment when issuance starts: RUVO_ACME_DIRECTORY (the
// directory URL; Let's Encrypt's production directory by default),
// RUVO_ACME_CA_FILE (a further CA trusted for the directory's TLS),
// RUVO_ACME_PROPAGATION_DELAY ("30s" by default) and RUVO_DNSPOD_ENDPOINT.
//
// The store at `auto_issue.path` (or ".auto_issued_certs" in the data
// directory) holds the ES256 account key "acme_account.key" and, per
// certificate, "<first domain>.crt" (the chain) and "<first domain>.key";
// keys have mode 0600 and every file is written under a temporary name and
// renamed. One renewal thread per certificate renews it when a third of its
// lifetime is left; shutdown ends it.
#pragma once

#include <string>
#include <vector>

#include "framework/core/api/acme_client.h"
#include "framework/core/config/system_config.h"
#include "framework/core/lang/context.h"
#include "framework/lib/httpserver/tls_config.h"
#include "framework/lib/tencentcloud/dnspod_provider.h"

namespace framework::core::api {

namespace httpserver = framework::lib::httpserver;

// Installs certificate selection by server name into `server`, after the
// certificates of the block's domains are loaded from the store or obtained.
// Raises "please setup domain for auto issue" without domains, and any
// failure of obtaining the certificates.
void AutoIssueTLSCertificates(config::TLSConfig& block, httpserver::TLSConfig& server);

// The DNS-01 solver over a DNSPod provider. The zone of a domain is its
// longest suffix of two labels or more whose listing the provider answers
// without an error ("www.example.com.cn" in zone "example.com.cn"); the TXT
// record is named relative to it ("_acme-challenge.www").
class DNSPodSolver : public DNS01Solver {
 public:
  DNSPodSolver(lib::tencentcloud::Provider provider, lang::Duration propagation)
      : provider_(std::move(provider)), propagation_(propagation) {}

  lang::error Present(const lang::Context& ctx, const std::string& domain, const std::string& value) override;
  lang::error CleanUp(const lang::Context& ctx, const std::string& domain, const std::string& value) override;
  lang::Duration PropagationDelay() const override { return propagation_; }

  // The zone of `domain` and the challenge record's name in it.
  struct Placement {
    std::string zone;
    std::string name;
  };
  lang::Result<Placement> Place(const lang::Context& ctx, const std::string& domain) const;

 private:
  lib::tencentcloud::Provider provider_;
  lang::Duration propagation_;
};

namespace internal {
// The domains to issue for: `auto_issue.domains`, then `default_domain`
// when `include_default_domain` is set and it is not empty.
std::vector<std::string> AutoIssueDomains(const config::TLSConfig& block);
// The file name stem of a certificate for `domain` ("*." becomes
// "_wildcard_."); an error for a name that is no DNS name.
lang::Result<std::string> CertFileStem(const std::string& domain);
// How often at least the renewal threads look at the clock (one hour by
// default), so that a test's clock moved forward is seen.
void SetRenewalPollForTest(lang::Duration d);
// Stops the renewal threads (as shutdown does) and forgets the managers.
void StopAutoIssueForTest();
}  // namespace internal

}  // namespace framework::core::api
