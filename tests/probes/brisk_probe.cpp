// brisk_probe: drives the HTTP library from the command line.
//
//   brisk_probe uri [--host HOST] URI
//   brisk_probe args TEXT
//   brisk_probe cookie SETCOOKIE
//   brisk_probe parse-request|parse-response [--read-buffer N] < FILE
//   brisk_probe read-response --connect HOST:PORT [--request FILE] [--max-body N]
//
// Each sub-command prints one JSON object on stdout; a failure prints the
// library's error text and exits 1; a usage error exits 2.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"
#include "framework/lib/briskhttp/args.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/cookie.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/lib/briskhttp/uri.h"
#include "tests/probes/probe_help.h"

namespace lang = framework::core::lang;
namespace brisk = framework::lib::briskhttp;

namespace {

constexpr int kUsage = 2;

int PrintJSON(const lang::Value& v) {
  std::string out;
  if (lang::error err = lang::json::Write(out, v)) {
    std::printf("%s\n", err.Error().c_str());
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

int PrintFailure(const lang::error& err) {
  std::printf("%s\n", err.Error().c_str());
  return 1;
}

lang::Value Str(std::string_view s) { return lang::Value(std::string(s)); }

int RunURI(std::span<char*> args) {
  std::string_view host;
  std::vector<std::string_view> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--host") {
      if (i + 1 >= args.size()) return kUsage;
      host = args[++i];
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 1) return kUsage;
  brisk::URI u;
  if (lang::error err = u.Parse(host, rest[0])) return PrintFailure(err);
  lang::Map m;
  m["scheme"] = Str(u.Scheme());
  m["host"] = Str(u.Host());
  m["path"] = Str(u.Path());
  m["query_string"] = Str(u.QueryString());
  m["hash"] = Str(u.Hash());
  m["username"] = Str(u.Username());
  m["password"] = Str(u.Password());
  m["request_uri"] = Str(u.RequestURI());
  m["full_uri"] = Str(u.FullURI());
  return PrintJSON(lang::Value(std::move(m)));
}

int RunArgs(std::span<char*> args) {
  if (args.size() != 1) return kUsage;
  brisk::Args a;
  a.Parse(args[0]);
  lang::List pairs;
  for (const brisk::argsKV& kv : a.list()) {
    lang::List pair;
    pair.push_back(Str(kv.key));
    pair.push_back(kv.noValue ? lang::Value() : Str(kv.value));
    pairs.push_back(lang::Value(std::move(pair)));
  }
  lang::Map m;
  m["pairs"] = lang::Value(std::move(pairs));
  m["encoded"] = Str(a.QueryString());
  return PrintJSON(lang::Value(std::move(m)));
}

std::string_view SameSiteName(brisk::CookieSameSite mode) {
  switch (mode) {
    case brisk::CookieSameSiteDefaultMode:
      return "default";
    case brisk::CookieSameSiteLaxMode:
      return "lax";
    case brisk::CookieSameSiteStrictMode:
      return "strict";
    case brisk::CookieSameSiteNoneMode:
      return "none";
    default:
      return "disabled";
  }
}

int RunCookie(std::span<char*> args) {
  if (args.size() != 1) return kUsage;
  brisk::Cookie c;
  if (lang::error err = c.Parse(args[0])) return PrintFailure(err);
  lang::Map m;
  m["key"] = Str(c.Key());
  m["value"] = Str(c.Value());
  if (c.Expire() == brisk::CookieExpireUnlimited) {
    m["expire"] = lang::Value();
  } else {
    std::string date;
    m["expire"] = Str(brisk::AppendHTTPDate(date, c.Expire()));
  }
  m["max_age"] = lang::Value::Int64(c.MaxAge());
  m["domain"] = Str(c.Domain());
  m["path"] = Str(c.Path());
  m["http_only"] = lang::Value(c.HTTPOnly());
  m["secure"] = lang::Value(c.Secure());
  m["same_site"] = Str(SameSiteName(c.SameSite()));
  m["written"] = Str(c.Bytes());
  return PrintJSON(lang::Value(std::move(m)));
}

// Standard input as a Reader.
class StdinReader : public brisk::Reader {
 public:
  brisk::IOResult Read(std::span<char> p) override {
    for (;;) {
      const ssize_t n = ::read(0, p.data(), p.size());
      if (n > 0) return {static_cast<size_t>(n), nullptr};
      if (n == 0) return {0, brisk::ErrEOF()};
      if (errno != EINTR) return {0, lang::NewError(std::strerror(errno))};
    }
  }
};

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == in.size()) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Everything left after the header: what the reader holds, then the rest
// of standard input.
std::string Remaining(brisk::BufferedReader& br) {
  std::string rest;
  char chunk[4096];
  for (;;) {
    brisk::IOResult r = br.Read(std::span<char>(chunk, sizeof(chunk)));
    rest.append(chunk, r.n);
    if (r.err || r.n == 0) break;
  }
  return rest;
}

template <class Header>
lang::Value HeaderList(Header& h) {
  lang::List headers;
  h.VisitAll([&](std::string_view k, std::string_view v) {
    lang::List pair;
    pair.push_back(Str(k));
    pair.push_back(Str(v));
    headers.push_back(lang::Value(std::move(pair)));
  });
  return lang::Value(std::move(headers));
}

int RunParse(std::span<char*> args, bool request) {
  size_t bufferSize = 4096;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--read-buffer" && i + 1 < args.size()) {
      const auto n = brisk::ParseUint(args[++i]);
      if (!n || *n <= 0) return kUsage;
      bufferSize = static_cast<size_t>(*n);
    } else {
      return kUsage;
    }
  }
  StdinReader in;
  brisk::BufferedReader br(&in, bufferSize);
  lang::Map m;
  if (request) {
    brisk::RequestHeader h;
    if (lang::error err = h.Read(br)) return PrintFailure(err);
    lang::Map first;
    first["method"] = Str(h.Method());
    first["request_uri"] = Str(h.RequestURI());
    first["protocol"] = Str(h.Protocol());
    m["first_line"] = lang::Value(std::move(first));
    m["headers"] = HeaderList(h);
    m["content_length"] = lang::Value::Int64(h.ContentLength());
    m["content_type"] = Str(h.ContentType());
    m["host"] = Str(h.Host());
  } else {
    brisk::ResponseHeader h;
    if (lang::error err = h.Read(br)) return PrintFailure(err);
    lang::Map first;
    first["protocol"] = Str(h.Protocol());
    first["status_code"] = lang::Value::Int64(h.StatusCode());
    first["status_message"] = Str(h.StatusMessage());
    m["first_line"] = lang::Value(std::move(first));
    m["headers"] = HeaderList(h);
    m["content_length"] = lang::Value::Int64(h.ContentLength());
    m["content_type"] = Str(h.ContentType());
  }
  m["remaining_base64"] = Str(Base64(Remaining(br)));
  return PrintJSON(lang::Value(std::move(m)));
}

int RunParseRequest(std::span<char*> args) { return RunParse(args, true); }
int RunParseResponse(std::span<char*> args) { return RunParse(args, false); }

// Sends the request bytes to HOST:PORT and reads one response with the
// library's response reader; prints status, header fields, body and the
// trailer fields that came after a chunked body.
int RunReadResponse(std::span<char*> args) {
  std::string address;
  std::string requestFile;
  int64_t maxBody = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (i + 1 >= args.size()) return kUsage;
    if (a == "--connect") {
      address = args[++i];
    } else if (a == "--request") {
      requestFile = args[++i];
    } else if (a == "--max-body") {
      const auto n = brisk::ParseUint(args[++i]);
      if (!n) return kUsage;
      maxBody = *n;
    } else {
      return kUsage;
    }
  }
  if (address.empty()) return kUsage;
  std::string request;
  if (requestFile.empty()) {
    request = "GET / HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  } else {
    std::FILE* f = std::fopen(requestFile.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot open %s: %s\n", requestFile.c_str(), std::strerror(errno));
      return kUsage;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) request.append(chunk, n);
    std::fclose(f);
  }
  auto conn = brisk::DialTCP(address, lang::Duration::Seconds(10));
  if (!conn) return PrintFailure(conn.error());
  (*conn)->SetDeadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  if (lang::error err = (*conn)->Write(request).err) return PrintFailure(err);
  brisk::BufferedReader br(conn->get());
  brisk::Response resp;
  if (lang::error err = resp.ReadLimitBody(br, maxBody)) return PrintFailure(err);

  std::vector<std::pair<std::string, std::string>> all;
  resp.Header.VisitAll([&](std::string_view k, std::string_view v) { all.emplace_back(k, v); });
  // Trailer fields follow the header's own fields; "Connection: close" is
  // always visited last.
  const size_t closeLine = resp.Header.ConnectionClose() ? 1 : 0;
  size_t trailerFrom = all.size() - closeLine;
  if (resp.headerFieldsBeforeTrailer() > 0) {
    trailerFrom = static_cast<size_t>(resp.headerFieldsBeforeTrailer()) - closeLine;
  }
  auto pairOf = [](const std::pair<std::string, std::string>& kv) {
    lang::List pair;
    pair.push_back(Str(kv.first));
    pair.push_back(Str(kv.second));
    return lang::Value(std::move(pair));
  };
  lang::List headers;
  lang::List trailer;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i >= trailerFrom && i < all.size() - closeLine) {
      trailer.push_back(pairOf(all[i]));
    } else {
      headers.push_back(pairOf(all[i]));
    }
  }
  lang::Map m;
  m["status"] = lang::Value::Int64(resp.StatusCode());
  m["headers"] = lang::Value(std::move(headers));
  m["body_base64"] = Str(Base64(resp.Body()));
  m["trailer"] = lang::Value(std::move(trailer));
  return PrintJSON(lang::Value(std::move(m)));
}

struct SubCommand {
  std::string_view name;
  std::string_view usage;
  int (*run)(std::span<char*> args);
};

const SubCommand kCommands[] = {
    {"uri", "uri [--host HOST] URI", RunURI},
    {"args", "args TEXT", RunArgs},
    {"cookie", "cookie SETCOOKIE", RunCookie},
    {"parse-request", "parse-request [--read-buffer N] < FILE", RunParseRequest},
    {"parse-response", "parse-response [--read-buffer N] < FILE", RunParseResponse},
    {"read-response", "read-response --connect HOST:PORT [--request FILE] [--max-body N]", RunReadResponse},
};

// The sub-commands' usage on `out` (stderr on a usage error, stdout for --help).
int Usage(FILE* out = stderr) {
  std::fprintf(out, "usage:\n");
  for (const SubCommand& c : kCommands) std::fprintf(out, "  brisk_probe %s\n", std::string(c.usage).c_str());
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) {
    Usage(stdout);
    return 0;
  }
  if (argc < 2) return Usage();
  const std::string_view name = argv[1];
  for (const SubCommand& c : kCommands) {
    if (c.name == name) {
      const int rc = c.run(std::span<char*>(argv + 2, static_cast<size_t>(argc - 2)));
      if (rc == kUsage) return Usage();
      return rc;
    }
  }
  return Usage();
}
