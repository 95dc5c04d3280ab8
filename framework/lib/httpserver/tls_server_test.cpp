// The server over TLS, HTTP/1.1 and HTTP/2, driven with libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <thread>

#include "framework/lib/httpserver/body.h"
#include "framework/lib/httpserver/server.h"

namespace framework::lib::httpserver {
namespace {

// A server configuration with a fresh self-signed certificate for localhost.
std::shared_ptr<TLSConfig> SelfSigned() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  // The subject and issuer get the same name, which makes the certificate self-signed. X509_sign
  // has to run after every field is set, because the signature covers them.
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago until an hour from now, so a small clock step does not make a fresh
  // certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and the key, so the local ones are
  // released here. ctx itself is handed on to Adopt and not freed.
  X509_free(x);
  EVP_PKEY_free(key);
  return TLSConfig::Adopt(ctx);
}

// Runs a Server on its own thread for the length of one test. The port is read before the listener
// moves into the thread, and Handler and TLS are set before the thread starts, so Serve sees them
// complete. The destructor closes the server first, since join waits for Serve to return.
class TLSServer {
 public:
  explicit TLSServer(Handler h) {
    auto ln = Listen("127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    port = ln->Port();
    server.Handler = std::move(h);
    server.TLS = SelfSigned();
    thread = std::thread([this, l = std::move(*ln)]() mutable { served = server.Serve(std::move(l)); });
  }
  ~TLSServer() {
    server.Close();
    thread.join();
  }
  Server server;
  int port = 0;
  // Written by the serving thread when Serve returns, so reading it while that thread still runs
  // would be a data race.
  lang::error served;

 private:
  std::thread thread;
};

// What one Fetch saw. An empty error means that the transfer completed, whatever the HTTP status.
struct Reply {
  long status = 0;
  long version = 0;
  std::string body;
  std::string error;
};

// Curl may call this many times per body, so it appends. Returning fewer bytes than were offered
// would make curl abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// A handle for the test server (its certificate is not checked) that
// collects the body into `body`.
CURL* NewHandle(int port, const std::string& path, long version, std::string* body) {
  CURL* h = curl_easy_init();
  const std::string url = "https://localhost:" + std::to_string(port) + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());  // copied by curl
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // Keeps curl from using signals for its timeouts, since transfers here also run outside the main
  // thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  return h;
}

// Sends a GET, or a POST when `post` is not empty, over a handle of its own. The body lands in
// r.body through the pointer given to NewHandle, so r has to outlive the handle.
Reply Fetch(int port, const std::string& path, long version, const std::string& post = {}) {
  Reply r;
  CURL* h = NewHandle(port, path, version, &r.body);
  if (!post.empty()) {
    // Curl keeps this pointer without copying, so `post` must stay alive until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &r.version);
  curl_easy_cleanup(h);
  return r;
}

void EchoBody(ResponseWriter& w, Request& r) {
  // A body that fails to read is reported as 0 bytes, which the POST cases would notice as a
  // mismatch with 1048576.
  auto body = ReadAll(*r.Body);
  w.Header().Set("Content-Type", "text/plain");
  w.Write(r.Proto + " " + (r.TLS ? "tls " : "plain ") + r.Method + " " + std::to_string(body ? body->size() : 0));
}

TEST(TLSServer, ServesHTTP1AndHTTP2WithBodies) {
  TLSServer srv(EchoBody);
  const std::string big(1 << 20, 'x');  // beyond the initial flow-control windows
  struct {
    const char* name;
    // The version asked for and the version expected are separate because CURL_HTTP_VERSION_2TLS
    // is a request that may fall back to HTTP/1.1, while curl reports the version really used.
    long version;
    long wantVersion;
    std::string post;
    std::string want;
  } cases[] = {
      {"h1 get", CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1, "", "HTTP/1.1 tls GET 0"},
      {"h1 post", CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1, big, "HTTP/1.1 tls POST 1048576"},
      {"h2 get", CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_2_0, "", "HTTP/2.0 tls GET 0"},
      {"h2 post", CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_2_0, big, "HTTP/2.0 tls POST 1048576"},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(srv.port, "/echo", c.version, c.post);
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.version, c.wantVersion) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
}

TEST(TLSServer, LargeHTTP2RepliesAndPanicsResetOnlyTheirStream) {
  TLSServer srv([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/panic") throw lang::Panic("boom");
    // Writes 64 blocks of 32768 bytes, 2097152 in all, each filled with the next letter. Offset
    // 32768 is therefore the first byte of block 1, a "b".
    for (int i = 0; i < 64; i++) w.Write(std::string(32 * 1024, 'a' + i % 26));
  });
  Reply big = Fetch(srv.port, "/big", CURL_HTTP_VERSION_2TLS);
  EXPECT_EQ(big.error, "");
  EXPECT_EQ(big.body.size(), 64u * 32 * 1024);
  EXPECT_EQ(big.body.substr(32 * 1024, 1), "b");
  Reply failed = Fetch(srv.port, "/panic", CURL_HTTP_VERSION_2TLS);
  // The panic must reach the client as a transport error. The fetch after it checks that the
  // server goes on serving.
  EXPECT_NE(failed.error, "");
  EXPECT_EQ(Fetch(srv.port, "/big", CURL_HTTP_VERSION_2TLS).body.size(), 64u * 32 * 1024);
}

TEST(TLSServer, ShutdownLetsOpenHTTP2StreamsFinish) {
  // Declared before srv, so that the handler's references to them stay valid until the server's
  // destructor has run.
  std::promise<void> started;
  std::atomic<bool> once{false};
  TLSServer srv([&](ResponseWriter& w, Request&) {
    // A second set_value on the promise would throw, so the flag lets just the first request
    // signal.
    if (!once.exchange(true)) started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.Write("done");
  });
  auto reply = std::async(std::launch::async, [&] { return Fetch(srv.port, "/slow", CURL_HTTP_VERSION_2TLS); });
  // Waits until the handler is running, so Shutdown meets an open stream that still has most of
  // its 300 ms to go.
  started.get_future().wait();
  EXPECT_FALSE(srv.server.Shutdown(lang::Duration::Seconds(20)));
  Reply r = reply.get();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
}

}  // namespace
}  // namespace framework::lib::httpserver
