/*
 * Obtains certificates from an ACME server (RFC 8555) by proving control of domains through DNS
 * records. Obtain drives it: load the key, fetch the directory, register the account, open an
 * order, publish the records, have them validated, then finalise and download the chain. State
 * holds what lasts between calls: key, account URL, endpoint URLs and the next nonce. Requests
 * pass through Send, which picks up nonces, and signed ones through Post, which retries refused
 * nonces. Failures travel back as results, and published records are cleaned up on every way out
 * of Obtain.
 */
#include "framework/core/api/acme_client.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "framework/core/api/openssl_handles.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/http/request.h"

namespace framework::core::api {

namespace {

namespace http = util::http;
namespace json = lang::json;

// The one error type that Post answers with another attempt.
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
// A server that keeps refusing nonces is not retried for ever.
constexpr int kNonceAttempts = 8;
// Bounds of the wait between two polls of an order or authorization.
constexpr auto kMinPoll = std::chrono::seconds(1);
constexpr auto kMaxPoll = std::chrono::seconds(10);

// The certificate code logs its progress at info level only in debug mode.
void Progress(const std::string& text) {
  if (lang::DebugMode()) LOG_INFO(text);
}

// Call it right after the failing OpenSSL function, before another call can change the error queue
// it reports from.
lang::error SSLError(std::string_view what) {
  return lang::NewError("acme: " + std::string(what) + ": " + internal::OpenSSLErrors("unknown error"));
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

// Used for the account key and, separately, for the key of each certificate.
lang::Result<PKey> NewP256() {
  PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) return lang::Fail(SSLError("key generation"));
  return k;
}

// No cipher is passed, so the private key is written unencrypted and whoever stores the text must
// protect it.
lang::Result<std::string> KeyPEM(EVP_PKEY* k) {
  internal::Bio b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr)) {
    return lang::Fail(SSLError("key encoding"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  // The data belongs to the BIO, so it is copied before `b` is freed.
  return std::string(data, static_cast<size_t>(n));
}

lang::Result<PKey> ParseKey(const std::string& pem) {
  internal::Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k || !EVP_PKEY_is_a(k.get(), "EC")) {
    // Clears what the failed parse queued, or a later SSLError could report it as its own cause.
    ERR_clear_error();
    return lang::Fail(lang::NewError("acme: the account key is not a P-256 key"));
  }
  return k;
}

// Returns "" on failure. The number is padded on the left to 32 bytes, since a value with leading
// zeros is shorter: one of 31 bytes gets a zero byte in front. The text is then 43 characters long
// in each case.
std::string Coordinate(EVP_PKEY* k, const char* name) {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &raw)) return "";
  // EVP_PKEY_get_bn_param allocated the number, so the handle takes over freeing it.
  BN bn(raw);
  unsigned char buf[32];
  if (BN_bn2binpad(bn.get(), buf, sizeof(buf)) != sizeof(buf)) return "";
  return internal::Base64URL(std::string_view(reinterpret_cast<char*>(buf), sizeof(buf)));
}

// The JWK of the public key with its members in the order that the
// thumbprint (RFC 7638) needs.
std::string JWK(EVP_PKEY* k) {
  // The thumbprint is a hash of exactly these bytes, so a space or an added member would change it
  // and the server would reject the challenge values.
  return R"({"crv":"P-256","kty":"EC","x":")" + Coordinate(k, OSSL_PKEY_PARAM_EC_PUB_X) + R"(","y":")" +
         Coordinate(k, OSSL_PKEY_PARAM_EC_PUB_Y) + R"("})";
}

// Gives the 32 raw bytes of the digest, not hex text.
std::string SHA256(std::string_view data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// ES256 signature: r and s of 32 bytes each (RFC 7518 section 3.4).
lang::Result<std::string> SignES256(EVP_PKEY* k, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  size_t len = 0;
  // The call without an output buffer only asks for the largest possible signature size.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, k) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1) {
    return lang::Fail(SSLError("signing"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, in, input.size()) != 1) {
    return lang::Fail(SSLError("signing"));
  }
  // The second call set len to the real size, which can be below der.size(), so decoding goes by
  // len.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            ECDSA_SIG_free);
  if (!sig) return lang::Fail(SSLError("signature decoding"));
  // r fills bytes 0 to 31 and s bytes 32 to 63, each padded with leading zeros; JWS takes this
  // form and not the DER one.
  unsigned char raw[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return lang::Fail(SSLError("signature encoding"));
  }
  return std::string(reinterpret_cast<char*>(raw), sizeof(raw));
}

// A DER certificate request for the domains, signed by `k`.
lang::Result<std::string> CSR(EVP_PKEY* k, const std::vector<std::string>& domains) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req) return lang::Fail(SSLError("certificate request"));
  // The encoded value 0 stands for version 1, the version of certificate requests.
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  const std::string& cn = domains.front();
  // X.509 limits a common name to 64 characters. A longer first domain leaves the subject empty
  // and appears only among the alternative names.
  if (cn.size() <= 64) {
    const auto* text = reinterpret_cast<const unsigned char*>(cn.c_str());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text, -1, -1, 0);
  }
  X509_REQ_set_pubkey(req.get(), k);
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  // Every domain goes in, the first one too, because clients match host names against this list.
  for (const std::string& d : domains) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
    // Ownership moves inward: `g` now owns `s`, and the push below hands `g` to `names`, so
    // freeing `names` frees them as well.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, g);
  }
  // The extension holds an encoded copy, which is why `names` can be freed next; the 0 marks it as
  // not critical.
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
  GENERAL_NAMES_free(names);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext);
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Checked after the frees, so that the failing path has nothing left to release.
  if (!ext || !added || X509_REQ_sign(req.get(), k, EVP_sha256()) <= 0) {
    return lang::Fail(SSLError("certificate request"));
  }
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return lang::Fail(SSLError("certificate request"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  // i2d_X509_REQ allocated the buffer, since `der` was null, and it must go back through OpenSSL's
  // own free.
  OPENSSL_free(der);
  return out;
}

// A missing key, a value that isn't a string and a document that isn't an object all give "",
// which callers treat as absent.
std::string Text(const lang::Value& doc, std::string_view key) {
  const lang::Value* v = doc.IsMapLike() ? doc.Find(key) : nullptr;
  return v && v->IsString() ? v->AsString() : std::string();
}

// The pointer leads into `doc` and is valid only as long as that value lives unchanged.
const lang::List* ListOf(const lang::Value& doc, std::string_view key) {
  const lang::Value* v = doc.IsMapLike() ? doc.Find(key) : nullptr;
  return v && v->IsList() ? &v->AsList() : nullptr;
}

// Takes the first value of the header; callers here pass the name in lower case.
std::string Header(const http::Result& r, const std::string& name) {
  auto it = r.Headers.find(name);
  return it == r.Headers.end() || it->second.empty() ? std::string() : it->second.front();
}

// The text of a problem document (RFC 7807) or of a failed status.
lang::error Problem(const std::string& what, const http::Result& r) {
  lang::Result<lang::Value> doc = json::Parse(r.Body);
  const std::string type = doc ? Text(*doc, "type") : "";
  const std::string detail = doc ? Text(*doc, "detail") : "";
  // Without a readable problem type the status has to do: a 503 with an HTML body to a new order
  // gives "acme: new order: status 503".
  if (type.empty()) {
    return lang::NewError(lang::Sprintf("acme: %s: status %d", what, static_cast<int64_t>(r.StatusCode)));
  }
  return lang::NewError(lang::Sprintf("acme: %s: %s: %s", what, type, detail));
}

// The wait before the next poll: the server's Retry-After in seconds,
// bounded.
std::chrono::seconds PollDelay(const http::Result& r) {
  const std::string after = Header(r, "retry-after");
  std::chrono::seconds d = kMinPoll;
  // Only plain digits count, at most five of them so that stoi can't overflow; a date falls back
  // to one second. "5" gives 5 seconds, "0" gives 1 and "30" gives 10.
  if (!after.empty() && std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      after.size() < 6) {
    d = std::chrono::seconds(std::stoi(after));
  }
  return std::clamp(d, std::chrono::seconds(kMinPoll), std::chrono::seconds(kMaxPoll));
}

// Also used to quote single strings for the protected header, so that special characters in a URL
// or nonce are escaped.
std::string Payload(const lang::Value& v) {
  std::string out;
  json::Write(out, v);
  return out;
}

}  // namespace

namespace internal {

// The URL-safe alphabet without padding, as JWS requires.
std::string Base64URL(std::string_view bytes) {
  std::string out;
  lang::AppendBase64RawURL(out, bytes);
  return out;
}

// The hash is encoded as raw bytes, so the TXT record's text has 43 characters.
std::string DNS01Value(std::string_view keyAuthorization) { return Base64URL(SHA256(keyAuthorization)); }

}  // namespace internal

// The caller should store the returned PEM: the same key leads back to the same account later.
lang::Result<std::string> NewAcmeAccountKey() {
  lang::Result<PKey> k = NewP256();
  if (!k) return lang::Fail(k.error());
  return KeyPEM(k->get());
}

// Kept across calls to Obtain, so a second certificate reuses the account and endpoints. Nothing
// in it is locked: one client must not serve two calls at once.
struct AcmeClient::State {
  AcmeOptions opts;
  std::string keyPEM;
  PKey key;
  std::string jwk;
  std::string thumbprint;
  http::Client client;
  std::string newNonceURL, newAccountURL, newOrderURL;
  std::string kid;
  std::string nonce;

  lang::Result<http::Result> Send(const lang::Context& ctx, http::Request req) {
    req.Context = ctx;
    http::Response res = http::ExecuteRequestWithCatchFlag(&client, req, false);
    if (res.err) return lang::Fail(res.err);
    if (!res.result) return lang::Fail(lang::NewError("acme: no reply from " + req.Url));
    // Error replies are read for a nonce too, which lets Post retry without asking for a new one.
    // A reply without the header leaves the stored nonce alone.
    const std::string n = Header(*res.result, "replay-nonce");
    if (!n.empty()) nonce = n;
    return std::move(*res.result);
  }

  lang::error Directory(const lang::Context& ctx) {
    // newOrderURL doubles as the mark of a loaded directory; that is why the incomplete case below
    // clears it, so that the next call fetches again.
    if (!newOrderURL.empty()) return nullptr;
    lang::Result<http::Result> r = Send(ctx, http::NewGetRequest(opts.DirectoryURL));
    if (!r) return r.error();
    if (r->StatusCode != 200) return Problem("directory " + opts.DirectoryURL, *r);
    lang::Result<lang::Value> doc = json::Parse(r->Body);
    if (!doc) return lang::Errorf("acme: directory: %w", doc.error());
    newNonceURL = Text(*doc, "newNonce");
    newAccountURL = Text(*doc, "newAccount");
    newOrderURL = Text(*doc, "newOrder");
    if (newNonceURL.empty() || newAccountURL.empty() || newOrderURL.empty()) {
      newOrderURL.clear();
      return lang::NewError("acme: the directory lacks newNonce, newAccount or newOrder");
    }
    return nullptr;
  }

  lang::error FreshNonce(const lang::Context& ctx) {
    lang::Result<http::Result> r = Send(ctx, http::NewRequest("HEAD", newNonceURL));
    if (!r) return r.error();
    // Post calls this with an empty nonce, so a filled one proves that this reply brought it.
    if (nonce.empty()) return lang::NewError("acme: newNonce gave no Replay-Nonce");
    return nullptr;
  }

  // A JWS-signed POST (RFC 8555 section 6.2); no payload is a POST-as-GET.
  // A refused nonce is retried with the one that came with the refusal.
  lang::Result<http::Result> Post(const lang::Context& ctx, const std::string& url,
                                  const std::optional<std::string>& payload, const std::string& what,
                                  const std::string& accept = "") {
    // Each round signs anew because the nonce is part of the signed header. Seven refusals are
    // retried; the eighth is returned as an error.
    for (int attempt = 1;; attempt++) {
      if (nonce.empty()) {
        if (lang::error err = FreshNonce(ctx)) return lang::Fail(err);
      }
      std::string header = R"({"alg":"ES256",)";
      // Until the account exists the server needs the full public key; afterwards the account URL
      // identifies the signer.
      header += kid.empty() ? R"("jwk":)" + jwk : R"("kid":)" + Payload(lang::Value(kid));
      header += R"(,"nonce":)" + Payload(lang::Value(nonce)) + R"(,"url":)" + Payload(lang::Value(url)) + "}";
      // A nonce is good for one request, so it is dropped before sending, and a failed request
      // can't lead to its reuse.
      nonce.clear();
      const std::string protected64 = internal::Base64URL(header);
      // No payload gives an empty string, which differs from an empty object: "{}" is encoded as
      // "e30".
      const std::string payload64 = payload ? internal::Base64URL(*payload) : "";
      // The signature covers the two encoded texts with a dot between them, so the body must carry
      // those same strings.
      lang::Result<std::string> sig = SignES256(key.get(), protected64 + "." + payload64);
      if (!sig) return lang::Fail(sig.error());
      lang::Value body = lang::Value::NewMap();
      body.MutableMap()["protected"] = protected64;
      body.MutableMap()["payload"] = payload64;
      body.MutableMap()["signature"] = internal::Base64URL(*sig);
      http::Request req = http::NewPostRequest(url, Payload(body));
      req.AddHeader("Content-Type", "application/jose+json");
      if (!accept.empty()) req.AddHeader("Accept", accept);
      lang::Result<http::Result> r = Send(ctx, std::move(req));
      if (!r) return r;
      if (r->StatusCode < 400) return r;
      lang::Result<lang::Value> doc = json::Parse(r->Body);
      if (doc && Text(*doc, "type") == kBadNonce && attempt < kNonceAttempts) {
        Progress("acme: nonce refused, retrying " + url);
        continue;
      }
      return lang::Fail(Problem(what, *r));
    }
  }

  // `raw`, if given, receives the whole reply, from which callers read Location and Retry-After.
  // It stays untouched on failure.
  lang::Result<lang::Value> PostJSON(const lang::Context& ctx, const std::string& url,
                                     const std::optional<std::string>& payload, const std::string& what,
                                     http::Result* raw = nullptr) {
    lang::Result<http::Result> r = Post(ctx, url, payload, what);
    if (!r) return lang::Fail(r.error());
    lang::Result<lang::Value> doc = json::Parse(r->Body);
    if (!doc || !doc->IsMapLike()) return lang::Fail(lang::NewError("acme: " + what + ": the reply is not an object"));
    if (raw) *raw = std::move(*r);
    return doc;
  }

  lang::error Account(const lang::Context& ctx) {
    // The account URL doubles as the mark that registration is done. For a key it already knows,
    // the server answers with the existing account's URL, so a stored key works here too.
    if (!kid.empty()) return nullptr;
    lang::Value req = lang::Value::NewMap();
    req.MutableMap()["termsOfServiceAgreed"] = true;
    if (!opts.Email.empty()) {
      req.MutableMap()["contact"] = lang::Value(lang::List{lang::Value("mailto:" + opts.Email)});
    }
    lang::Result<http::Result> r = Post(ctx, newAccountURL, Payload(req), "new account");
    if (!r) return r.error();
    kid = Header(*r, "location");
    if (kid.empty()) return lang::NewError("acme: new account: no account URL");
    Progress("acme: account " + kid);
    return nullptr;
  }

  // Polls the object at `url` until its status leaves `pending`/`processing`.
  lang::Result<lang::Value> PollUntilSettled(const lang::Context& ctx, const std::string& url, const std::string& what,
                                             lang::Value doc, std::chrono::seconds delay) {
    // Returns at any other status, "invalid" or a missing one included, so the caller must judge
    // the result. The number of polls has no limit; the context is what bounds the waiting.
    for (;;) {
      const std::string status = Text(doc, "status");
      if (status != "pending" && status != "processing") return doc;
      // True means that the context ended during the wait.
      if (ctx.WaitFor(lang::Duration(std::chrono::nanoseconds(delay)))) {
        return lang::Fail(lang::Errorf("acme: %s: %w", what, ctx.Err()));
      }
      http::Result raw;
      lang::Result<lang::Value> next = PostJSON(ctx, url, std::nullopt, what, &raw);
      if (!next) return next;
      doc = std::move(*next);
      // The next wait follows the latest reply's Retry-After, not the first one's.
      delay = PollDelay(raw);
    }
  }
};

AcmeClient::AcmeClient(AcmeOptions opts, std::string accountKeyPEM) : s_(std::make_unique<State>()) {
  s_->opts = std::move(opts);
  s_->keyPEM = std::move(accountKeyPEM);
  // The signed header names the URL it was made for, so a request redirected elsewhere would no
  // longer match it.
  s_->client.FollowRedirects = false;
  // Read from s_->opts, as the parameter has been moved from.
  s_->client.ExtraCAFile = s_->opts.ExtraCAFile;
  // 4 << 20 is 4,194,304 bytes, or 4 MiB.
  s_->client.MaxBodySize = int64_t(4) << 20;
}

// Defined here, where State is a complete type, which the unique_ptr needs to delete it.
AcmeClient::~AcmeClient() = default;

lang::Result<IssuedCertificate> AcmeClient::Obtain(const lang::Context& ctx, const std::vector<std::string>& domains,
                                                   DNS01Solver& solver) {
  State& s = *s_;
  if (domains.empty()) return lang::Fail(lang::NewError("acme: no domains"));
  // The key is parsed on first use, so a bad one appears as Obtain's error and not in the
  // constructor.
  if (!s.key) {
    lang::Result<PKey> k = ParseKey(s.keyPEM);
    if (!k) return lang::Fail(k.error());
    s.key = std::move(*k);
    s.jwk = JWK(s.key.get());
    s.thumbprint = internal::Base64URL(SHA256(s.jwk));
  }
  if (lang::error err = s.Directory(ctx)) return lang::Fail(err);
  if (lang::error err = s.Account(ctx)) return lang::Fail(err);

  lang::Value ids = lang::Value(lang::List{});
  for (const std::string& d : domains) {
    lang::Value id = lang::Value::NewMap();
    id.MutableMap()["type"] = "dns";
    id.MutableMap()["value"] = d;
    ids.MutableList().push_back(id);
  }
  lang::Value orderReq = lang::Value::NewMap();
  orderReq.MutableMap()["identifiers"] = ids;
  http::Result raw;
  lang::Result<lang::Value> order = s.PostJSON(ctx, s.newOrderURL, Payload(orderReq), "new order", &raw);
  if (!order) return lang::Fail(order.error());
  // Kept from this reply because the order is polled at this address to the end.
  const std::string orderURL = Header(raw, "location");
  if (orderURL.empty()) return lang::Fail(lang::NewError("acme: new order: no order URL"));
  Progress("acme: order " + orderURL);

  struct Pending {
    std::string authzURL, challengeURL, domain, value;
  };
  std::vector<Pending> pending;
  // Whatever was published is removed again, however the order ends.
  std::vector<Pending> published;
  // Runs whenever the function is left after this point, success included. It refers to
  // `published`, which therefore has to be declared before it. A failed removal is only logged and
  // doesn't change the result.
  lang::Cleanup unpublish([&] {
    for (const Pending& p : published) {
      if (lang::error err = solver.CleanUp(ctx, p.domain, p.value)) {
        LOG_WARNF("acme: removing the challenge record of %s: %v", p.domain, err);
      }
    }
  });

  if (const lang::List* authzs = ListOf(*order, "authorizations")) {
    for (const lang::Value& u : *authzs) {
      if (!u.IsString()) continue;
      lang::Result<lang::Value> authz = s.PostJSON(ctx, u.AsString(), std::nullopt, "authorization");
      if (!authz) return lang::Fail(authz.error());
      const std::string status = Text(*authz, "status");
      // The server may still hold an earlier proof for the domain; then no record is needed. If
      // that goes for all of them, the wait below is skipped as well.
      if (status == "valid") continue;
      const lang::Value* ident = authz->Find("identifier");
      const std::string domain = ident ? Text(*ident, "value") : "";
      if (status != "pending") {
        return lang::Fail(lang::NewError(lang::Sprintf("acme: authorization of %s is %s", domain, status)));
      }
      Pending p{u.AsString(), "", domain, ""};
      if (const lang::List* challenges = ListOf(*authz, "challenges")) {
        for (const lang::Value& c : *challenges) {
          if (Text(c, "type") != "dns-01") continue;
          p.challengeURL = Text(c, "url");
          // Token, dot and key thumbprint form the key authorization; the record holds its hash.
          p.value = internal::DNS01Value(Text(c, "token") + "." + s.thumbprint);
        }
      }
      if (p.challengeURL.empty() || domain.empty()) {
        return lang::Fail(lang::NewError(lang::Sprintf("acme: no dns-01 challenge offered for %s", domain)));
      }
      pending.push_back(p);
    }
  }
  for (const Pending& p : pending) {
    // The provider's own text is the failure: it names what to fix
    // (credentials, zone).
    if (lang::error err = solver.Present(ctx, p.domain, p.value)) return lang::Fail(err);
    // Added only after Present succeeded, so clean-up covers the records that it reported as
    // published.
    published.push_back(p);
  }
  // All records are out by now, so one wait serves them together: three domains with a delay of 60
  // seconds take 60, not 180.
  if (!pending.empty()) {
    Progress(lang::Sprintf("acme: waiting %v for the challenge records to propagate", solver.PropagationDelay()));
    if (ctx.WaitFor(solver.PropagationDelay())) return lang::Fail(lang::Errorf("acme: %w", ctx.Err()));
  }
  for (const Pending& p : pending) {
    // The empty object tells the server to start checking this challenge.
    lang::Result<lang::Value> started = s.PostJSON(ctx, p.challengeURL, "{}", "challenge of " + p.domain);
    if (!started) return lang::Fail(started.error());
    http::Result authzRaw;
    // The reply above describes only the challenge, so the authorization is fetched for its
    // overall status.
    lang::Result<lang::Value> authz = s.PostJSON(ctx, p.authzURL, std::nullopt, "authorization", &authzRaw);
    if (!authz) return lang::Fail(authz.error());
    authz = s.PollUntilSettled(ctx, p.authzURL, "authorization of " + p.domain, *authz, PollDelay(authzRaw));
    if (!authz) return lang::Fail(authz.error());
    if (Text(*authz, "status") != "valid") {
      std::string detail;
      if (const lang::List* challenges = ListOf(*authz, "challenges")) {
        for (const lang::Value& c : *challenges) {
          // The reason for a failure sits in the challenge; if several carry one, the last is
          // reported.
          if (const lang::Value* e = c.IsMapLike() ? c.Find("error") : nullptr) detail = Text(*e, "detail");
        }
      }
      return lang::Fail(lang::NewError(
          lang::Sprintf("acme: authorization of %s is %s: %s", p.domain, Text(*authz, "status"), detail)));
    }
    Progress("acme: authorized " + p.domain);
  }

  // The order is read again because its status changes on the server once the authorizations are
  // valid.
  order = s.PostJSON(ctx, orderURL, std::nullopt, "order", &raw);
  if (!order) return lang::Fail(order.error());
  order = s.PollUntilSettled(ctx, orderURL, "order", *order, PollDelay(raw));
  if (!order) return lang::Fail(order.error());
  if (Text(*order, "status") != "ready") {
    return lang::Fail(lang::NewError("acme: order is " + Text(*order, "status") + ", not ready"));
  }
  // A new key for each certificate, apart from the account key, made only once the order is ready.
  lang::Result<PKey> certKey = NewP256();
  if (!certKey) return lang::Fail(certKey.error());
  lang::Result<std::string> csr = CSR(certKey->get(), domains);
  if (!csr) return lang::Fail(csr.error());
  lang::Value finalizeReq = lang::Value::NewMap();
  finalizeReq.MutableMap()["csr"] = internal::Base64URL(*csr);
  order = s.PostJSON(ctx, Text(*order, "finalize"), Payload(finalizeReq), "finalize", &raw);
  if (!order) return lang::Fail(order.error());
  // Finalising may leave the order in "processing" while the certificate is issued; the first wait
  // follows the finalize reply.
  order = s.PollUntilSettled(ctx, orderURL, "order", *order, PollDelay(raw));
  if (!order) return lang::Fail(order.error());
  const std::string certURL = Text(*order, "certificate");
  if (Text(*order, "status") != "valid" || certURL.empty()) {
    return lang::Fail(lang::NewError("acme: order is " + Text(*order, "status") + " after finalisation"));
  }
  // Uses Post directly, since the reply is PEM text that PostJSON would reject.
  lang::Result<http::Result> chain =
      s.Post(ctx, certURL, std::nullopt, "certificate", "application/pem-certificate-chain");
  if (!chain) return lang::Fail(chain.error());
  if (chain->Body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return lang::Fail(lang::NewError("acme: certificate: the reply holds no certificate"));
  }
  lang::Result<std::string> keyPEM = KeyPEM(certKey->get());
  if (!keyPEM) return lang::Fail(keyPEM.error());
  // The chain is passed on as received. The private key exists only in this result, so a caller
  // that loses it can't use the certificate.
  return IssuedCertificate{chain->Body, *keyPEM};
}

}  // namespace framework::core::api
