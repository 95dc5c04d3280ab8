/*
 * Delivers a batch of queue messages over HTTP, one request per message, and raises as soon as one
 * of them cannot be delivered. The constructor turns the configuration into a client, an optional
 * path template and an optional rate limiter; Process then borrows one request and one response
 * from a pool and reuses them for the whole batch. Path, headers, method and credentials are
 * therefore set once per batch, while body, content encoding and host change inside the loops.
 * Shutdown is checked before each message, before each host and while waiting for the limiter.
 */
#include "framework/plugins/http/http.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "framework/core/api/tls.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/rate/rate.h"
#include "framework/core/util/url_escape.h"
#include "framework/core/util/uuid.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/compress.h"
#include "framework/lib/briskhttp/request_auth.h"
#include "framework/lib/briskhttp/request_response_pool.h"
#include "framework/lib/briskhttp/tls_conn.h"
#include "framework/lib/placeholder/template.h"
#include "framework/plugins/queue/consumer/consumer.h"

namespace framework::plugins::http {

namespace brisk = framework::lib::briskhttp;
namespace placeholder = framework::lib::placeholder;
namespace queue = framework::core::queue;
namespace consumer = framework::plugins::queue::consumer;
namespace global = framework::core::global;
namespace api = framework::core::api;
namespace util = framework::core::util;

// These keys are what users write in their pipeline files, so renaming one breaks existing
// configurations even though the code still builds.
DESCRIBE_RECORD(Config, NO_BASES,
                (MessageField, R"(config:"message_field")"),
                (Schema, R"(config:"schema")"),
                (Hosts, R"(config:"hosts")"),
                (Method, R"(config:"method")"),
                (Path, R"(config:"path")"),
                (Headers, R"(config:"headers")"),
                (BasicAuth, R"(config:"basic_auth")"),
                (TLSConfig, R"(config:"tls")"),
                (Compress, R"(config:"compress")"),
                (CompressionThreshold, R"(config:"compression_threshold")"),
                (ValidStatusCode, R"(config:"valid_status_code")"),
                (MaxSendingQPS, R"(config:"max_sending_qps")"),
                (MaxConnectionPerNode, R"(config:"max_connection_per_node")"),
                (MaxResponseSize, R"(config:"max_response_size")"),
                (MaxConnWaitTimeout, R"(config:"max_conn_wait_timeout")"),
                (MaxIdleConnDuration, R"(config:"max_idle_conn_duration")"),
                (MaxConnDuration, R"(config:"max_conn_duration")"),
                (Timeout, R"(config:"timeout")"),
                (ReadTimeout, R"(config:"read_timeout")"),
                (WriteTimeout, R"(config:"write_timeout")"),
                (ReadBufferSize, R"(config:"read_buffer_size")"),
                (WriteBufferSize, R"(config:"write_buffer_size")"));

namespace internal {

namespace {
// Matches without regard to case, and by part of the name for the four words. This leans towards
// masking too much: X-Author is masked as well, because it contains "auth".
bool IsCredentialHeader(std::string_view header) {
  const std::string name = lang::ToLowerASCII(header);
  if (name == "authorization" || name == "proxy-authorization" || name == "cookie") return true;
  for (const char* part : {"token", "key", "secret", "auth"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}
}  // namespace

// Walks the text line by line and copies it, replacing only what follows the colon of a credential
// header. Text without a final newline is handled too: its last line simply ends at the end of the
// text.
std::string MaskedRequestText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  bool first = true;  // the request line
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, next - pos);
    // The line without its line ending, so that a blank line ending in CRLF or in LF alone is seen
    // as empty.
    std::string_view bare = line.substr(0, line.find_first_of("\r\n"));
    // The first blank line after the request line ends the headers. Stopping here keeps body lines
    // that look like headers from being changed.
    if (bare.empty() && !first) {
      out.append(text.substr(pos));  // the body stays as it is
      return out;
    }
    size_t colon = bare.find(':');
    if (!first && colon != std::string_view::npos && IsCredentialHeader(std::string(bare.substr(0, colon)))) {
      out.append(bare.substr(0, colon));
      out.append(": *****");
      // Puts back the line ending that was cut off, so the masked text keeps the line structure of
      // the original.
      out.append(line.substr(bare.size()));
    } else {
      out.append(line);
    }
    first = false;
    pos = next;
  }
  return out;
}

}  // namespace internal

HTTPProcessor::HTTPProcessor(Config cfg, bool hasBasicAuth, bool hasTLS)
    : config_(std::move(cfg)), hasBasicAuth_(hasBasicAuth) {
  httpPool_ = std::make_unique<brisk::RequestResponsePool>("http_processor_" + framework::core::util::GetUUID());

  client_ = std::make_unique<brisk::Client>();
  // Sent as the User-Agent unless the configured headers set one.
  client_->Name = "reverse_proxy";
  client_->DialDualStack = true;
  // Header names and paths go out as configured. Path normalizing has to stay off because
  // WorkOutPath escapes each variable as one segment, and rewriting the path afterwards could undo
  // that.
  client_->DisableHeaderNamesNormalizing = true;
  client_->DisablePathNormalizing = true;
  client_->MaxConnsPerHost = config_.MaxConnectionPerNode;
  client_->MaxResponseBodySize = config_.MaxResponseSize;
  client_->MaxConnWaitTimeout = config_.MaxConnWaitTimeout;
  client_->MaxIdleConnDuration = config_.MaxIdleConnDuration;
  client_->MaxConnDuration = config_.MaxConnDuration;
  client_->ReadTimeout = config_.ReadTimeout;
  client_->WriteTimeout = config_.WriteTimeout;
  client_->ReadBufferSize = config_.ReadBufferSize;
  client_->WriteBufferSize = config_.WriteBufferSize;

  api::ClientTLSConfig tlsSettings = api::SimpleGetTLSConfig(hasTLS ? &config_.TLSConfig : nullptr);
  auto tls = std::make_shared<brisk::TLSConfig>();
  tls->InsecureSkipVerify = tlsSettings.InsecureSkipVerify;
  tls->ServerName = tlsSettings.ServerName;
  // With system roots in use and no CA text configured, the client's own root setting is left
  // untouched.
  if (!tlsSettings.UseSystemRoots || !tlsSettings.RootCAsPEM.empty()) tls->RootCAsPEM = tlsSettings.RootCAsPEM;
  client_->TLSConfig = std::move(tls);

  // Only a path with a variable needs a template; for a plain path the pointer stays null and
  // WorkOutPath returns the text unchanged.
  if (config_.Path.find("$[[") != std::string::npos) {
    pathTemplate_ = std::make_unique<placeholder::Template>();
    if (lang::error err = pathTemplate_->Reset(config_.Path, "$[[", "]]")) throw lang::Panic(err);
  }
  if (config_.MaxSendingQPS > 0) {
    // Rate and burst are the same number: with 5, five requests may leave at once and further ones
    // follow at five per second.
    rater_ = framework::core::rate::GetRateLimiter("http_replicator", "sending", config_.MaxSendingQPS,
                                                   config_.MaxSendingQPS, lang::Duration::Seconds(1));
  }
}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs the complete types.
HTTPProcessor::~HTTPProcessor() = default;

// Replaces each $[[name]] with the context value of that name. Text is used as it is, other values
// are printed, and null becomes empty text; a lookup error stops the expansion.
std::string HTTPProcessor::WorkOutPath(pipeline::Context* ctx) const {
  if (!pathTemplate_) return config_.Path;
  return pathTemplate_->ExecuteFuncString(
      [ctx](const framework::lib::bytepool::Writer& w, std::string_view tag) -> framework::lib::bytepool::IOResult {
        lang::Result<lang::Value> v = ctx->GetValue(tag);
        if (!v) return {0, v.error()};
        std::string text;
        if (v->IsString()) {
          text = v->AsString();
        } else if (!v->IsNull()) {
          text = lang::Sprint(*v);
        }
        // Escaping happens per value, not on the finished path, so the slashes of the template
        // still separate segments while a slash inside a value becomes %2F.
        std::string escaped = util::EscapeSegment(text);
        return w(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(escaped.data()), escaped.size()));
      });
}

namespace {

[[noreturn]] void RaiseShuttingDown() { throw lang::Panic(lang::NewError("shutting down")); }

// Gives the pooled objects back on every way out.
struct PooledExchange {
  brisk::RequestResponsePool& pool;
  brisk::Request* req;
  brisk::Response* resp;
  ~PooledExchange() {
    pool.ReleaseRequest(req);
    pool.ReleaseResponse(resp);
  }
};

}  // namespace

// Messages go out strictly in batch order, and the first failure raises at once. Messages sent
// before it are not taken back: if the second of three is refused, the first has already arrived,
// and it arrives again when the batch is read again.
lang::error HTTPProcessor::Process(pipeline::Context* ctx) {
  PooledExchange ex{*httpPool_, httpPool_->AcquireRequestWithTag("http_processor"),
                    httpPool_->AcquireResponseWithTag("http_processor")};
  brisk::Request& req = *ex.req;
  brisk::Response& resp = *ex.resp;

  // Worked out before the batch is looked up, so an unknown path variable raises even when there
  // is nothing to send.
  const std::string path = WorkOutPath(ctx);
  for (const auto& [name, value] : config_.Headers) req.Header.Set(name, value);
  req.PhantomURI().SetPath(path);
  req.PhantomURI().SetScheme(config_.Schema.empty() ? std::string("http") : config_.Schema);
  req.Header.SetMethod(config_.Method.empty() ? std::string("GET") : config_.Method);
  if (hasBasicAuth_) brisk::SetBasicAuth(req, config_.BasicAuth.Username, config_.BasicAuth.Password.Get());

  std::shared_ptr<const std::vector<queue::Message>> messages = consumer::GetMessages(ctx, config_.MessageField);
  if (!messages) {
    // Absent is fine; anything else under the key is a broken chain.
    lang::Value other = ctx->Get(config_.MessageField);
    if (other.IsNull()) return nullptr;
    throw lang::Panic(lang::Errorf("interface conversion: interface {} is %T, not []queue.Message", other));
  }
  LOG_TRACEF("get %v messages from context", messages->size());

  for (const queue::Message& message : *messages) {
    const queue::Message* msg = &message;
    if (global::ShuttingDown()) RaiseShuttingDown();
    // The pair is shared by the whole batch, so what the previous message left in the bodies has
    // to go first.
    req.ResetBody();
    resp.ResetBody();
    // The threshold itself counts as large enough: with 1024, a body of 1023 bytes goes out plain
    // and one of 1024 bytes is compressed.
    if (config_.Compress && static_cast<int64_t>(msg->Data.size()) >= config_.CompressionThreshold) {
      std::string gz;
      brisk::AppendGzipBytesLevel(gz, msg->Data, 9);
      // Even empty input gives a gzip stream with a header and a trailer, so no output at all
      // means that compression failed.
      if (gz.empty()) throw lang::Panic(lang::Errorf("failed to compress message: %v", "empty gzip stream"));
      req.SetBody(gz);
      req.Header.SetContentEncoding("gzip");
      LOG_TRACEF("Message size %d >= threshold %d, compressed message size to %d", msg->Data.size(),
                 config_.CompressionThreshold, gz.size());
    } else {
      req.SetBody(msg->Data);
      // Needed because the request is reused: a small message after a compressed one would
      // otherwise still be announced as gzip.
      req.Header.Del("content-encoding");
    }

    bool delivered = false;
    for (const std::string& host : config_.Hosts) {
      if (global::ShuttingDown()) RaiseShuttingDown();
      req.SetHost(host);
      // A token is taken per host tried, not per message. If the first of two hosts is down, each
      // message costs two tokens, and a limit of 10 lets about 5 messages per second through.
      if (rater_) {
        // Wait for a token: the shared limiter really bounds the rate.
        while (!rater_->Allow()) {
          if (global::ShuttingDown()) RaiseShuttingDown();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      // Only a failed exchange, such as a refused connection or a timeout, moves on to the next
      // host. An answer with a status outside the list raises below without trying the others.
      if (lang::error err = client_->DoTimeout(req, resp, config_.Timeout)) {
        LOG_ERROR(host, ",", err);
        continue;
      }
      const int64_t status = resp.StatusCode();
      if (std::find(config_.ValidStatusCode.begin(), config_.ValidStatusCode.end(), status) !=
          config_.ValidStatusCode.end()) {
        delivered = true;
        break;
      }
      LOG_TRACEF("http request validated failed, status code: %d, %v, %v", status,
                 internal::MaskedRequestText(req.String()), resp.String());
      throw lang::Panic(lang::Errorf("http request validated failed, status code: %d, req content length %v, resp content length %v",
                                     status, req.Header.ContentLength(), resp.Header.ContentLength()));
    }
    // Reached with no delivery when every host failed to answer or when the host list is empty.
    if (!delivered) {
      LOG_TRACEF("http request failed, status code: %d, %v, %v", resp.StatusCode(),
                 internal::MaskedRequestText(req.String()), resp.String());
      throw lang::Panic(lang::Errorf("http request failed, status code: %d, req content length %v, resp content length %v",
                                     resp.StatusCode(), req.Header.ContentLength(), resp.Header.ContentLength()));
    }
  }
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) {
    return lang::Fail(lang::Errorf("failed to unpack the configuration of http processor: %w", err));
  }
  // Tests for the key rather than for an empty list, so a list configured as empty stays empty and
  // then accepts no status.
  if (!cfg.HasField("valid_status_code")) c.ValidStatusCode = {200, 201};
  return std::make_shared<HTTPProcessor>(std::move(c), cfg.HasField("basic_auth"), cfg.HasField("tls"));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin("http", New); });
}

}  // namespace framework::plugins::http
