/*
 * Builds dial functions that reach a target through a proxy. The HTTP variants connect to the
 * proxy, send CONNECT and hand back the connection once the answer is 200; one takes a fixed
 * proxy, the other picks one from environment variables for each address. The SOCKS5 variant goes
 * through the binary handshake instead. Settings are captured when the dialer is built, and a
 * connection whose handshake fails is closed before the error is returned.
 */
#include "framework/lib/briskhttp/briskhttpproxy/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/request_auth.h"

namespace framework::lib::briskhttp::briskhttpproxy {

namespace {

using ConnResult = lang::Result<std::unique_ptr<Conn>>;

// Decodes %XX escapes, so "p%40ss" becomes "p@ss". Malformed escapes and "+" are copied as they
// are.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Checking both digits first matters because std::stoi throws when it finds no number.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string getenv2(const char* a, const char* b) {
  // An empty first variable counts as unset, so the second name still gets its chance.
  if (const char* v = std::getenv(a); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(b); v != nullptr) return v;
  return "";
}

// Reads the proxy's answer to CONNECT: the status of a response header,
// body skipped.
lang::Result<int64_t> readConnectAnswer(Conn& conn) {
  BufferedReader br(&conn, 4096);
  ResponseHeader h;
  if (lang::error err = h.Read(br)) return lang::Fail(err);
  return h.StatusCode();
}

lang::error writeAll(Conn& conn, std::string_view req) {
  IOResult r = conn.Write(req);
  return r.err;
}

}  // namespace

std::string Base64Encode(std::string_view in) { return Base64StdEncode(in); }

// Splits a proxy URL into scheme, user info and host. After the scheme, "user:p%40ss@gate:3128/x"
// gives user "user", password "p@ss" and host "gate:3128"; the path is ignored.
lang::Result<ProxyURL> ParseProxyURL(std::string_view raw) {
  const std::string text(raw);
  const size_t sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return lang::Fail(lang::Errorf("parse %q: missing protocol scheme", text));
  }
  ProxyURL u;
  u.Scheme = lang::ToLowerASCII(raw.substr(0, sep));
  for (char c : u.Scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return lang::Fail(lang::Errorf("parse %q: first path segment in URL cannot contain colon", text));
    }
  }
  std::string_view rest = raw.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash. When there is none,
  // find_first_of gives npos and the whole rest is taken.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" is used, so an unescaped "@" inside a password stays in the user info.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    // Kept in its raw, still escaped form next to the decoded User and Password.
    u.UserInfo = std::string(rest.substr(0, at));
    const std::string_view ui = rest.substr(0, at);
    const size_t colon = ui.find(':');
    u.User = unescape(ui.substr(0, colon));
    if (colon != std::string_view::npos) {
      // Tells "user:" with an empty password from "user" with none.
      u.HasPassword = true;
      u.Password = unescape(ui.substr(colon + 1));
    }
    rest = rest.substr(at + 1);
  }
  u.Host = std::string(rest);
  return u;
}

// ---- HTTP proxy ----------------------------------------------------------------

DialFunc BriskhttpHTTPDialer(std::string_view proxy) { return BriskhttpHTTPDialerTimeout(proxy, lang::Duration(0)); }

// The proxy is given as host and port, with optional credentials before an "@". No scheme is
// expected, and nothing is dialed until the returned function is called.
DialFunc BriskhttpHTTPDialerTimeout(std::string_view proxy, lang::Duration timeout) {
  std::string auth;
  std::string proxyAddr(proxy);
  if (const size_t at = proxy.find('@'); at != std::string_view::npos) {
    auth = Base64Encode(proxy.substr(0, at));
    std::string_view second = proxy.substr(at + 1);
    proxyAddr = std::string(second.substr(0, second.find('@')));
  }
  // Captures copies, so the dialer does not depend on the text behind the proxy argument staying
  // alive.
  return [auth, proxyAddr, timeout](std::string_view addr) -> ConnResult {
    ConnResult c;
    // A leading bracket marks an IPv6 literal, which is dialed through the dual-stack functions.
    const bool v6 = !proxyAddr.empty() && proxyAddr[0] == '[';
    // Zero stands for no timeout of its own and selects the plain dial functions.
    if (timeout.Nanoseconds() == 0) {
      c = v6 ? DialDualStack(proxyAddr) : Dial(proxyAddr);
    } else {
      c = v6 ? DialDualStackTimeout(proxyAddr, timeout) : DialTimeout(proxyAddr, timeout);
    }
    if (!c) return c;
    std::unique_ptr<Conn> conn = std::move(*c);
    std::string req = "CONNECT " + std::string(addr) + " HTTP/1.1\r\nHost: " + std::string(addr) + "\r\n";
    if (!auth.empty()) req += "Proxy-Authorization: Basic " + auth + "\r\n";
    req += "\r\n";
    if (lang::error err = writeAll(*conn, req)) {
      conn->Close();
      return lang::Fail(err);
    }
    auto status = readConnectAnswer(*conn);
    if (!status) {
      conn->Close();
      return lang::Fail(status.error());
    }
    // Only 200 means that the tunnel is open; any other status, even another success code, is
    // treated as a refusal.
    if (*status != 200) {
      conn->Close();
      return lang::Fail(lang::Errorf("could not connect to proxy: %s status code: %d", proxyAddr, *status));
    }
    return conn;
  };
}

// ---- environment proxy -------------------------------------------------------

EnvProxyConfig EnvProxyConfig::FromEnvironment() {
  EnvProxyConfig c;
  c.HTTPProxy = getenv2("HTTP_PROXY", "http_proxy");
  c.HTTPSProxy = getenv2("HTTPS_PROXY", "https_proxy");
  c.NoProxy = getenv2("NO_PROXY", "no_proxy");
  // The mere presence of REQUEST_METHOD counts, even with an empty value.
  c.CGI = std::getenv("REQUEST_METHOD") != nullptr;
  return c;
}

namespace {

std::optional<ProxyURL> readProxyValue(const std::string& v) {
  if (v.empty()) return std::nullopt;
  auto u = ParseProxyURL(v);
  if (u && !u->Host.empty()) return *u;
  auto again = ParseProxyURL("http://" + v);
  if (again && !again->Host.empty()) return *again;
  return std::nullopt;
}

// host without brackets and port (port may be empty).
void splitLoose(std::string_view hostport, std::string& host, std::string& port) {
  // SplitHostPort returns an error, so this branch handles text without a usable port. The whole
  // text becomes the host, and "[::1]" loses its brackets.
  if (SplitHostPort(hostport, host, port)) {
    host = std::string(hostport);
    port.clear();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
}

// Writes both families in one 16-byte form so they can be compared directly. An IPv4 address takes
// the mapped layout: ten zero bytes, two 0xff bytes, then its four bytes.
bool parseIP(const std::string& s, unsigned char out[16], int& family) {
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memset(out, 0, 16);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    family = AF_INET6;
    return true;
  }
  return false;
}

bool isLoopback(const std::string& host) {
  unsigned char ip[16];
  int fam = 0;
  if (!parseIP(host, ip, fam)) return false;
  // Byte 12 is the first byte of the IPv4 part, so any address starting with 127 is loopback.
  if (fam == AF_INET) return ip[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip, one, 16) == 0;
}

// The caller must pass text that contains a slash, since the prefix length is read from just
// behind it.
bool cidrContains(const std::string& cidr, const std::string& host) {
  const size_t slash = cidr.find('/');
  unsigned char net[16], ip[16];
  int fn = 0, fi = 0;
  if (!parseIP(cidr.substr(0, slash), net, fn) || !parseIP(host, ip, fi)) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  if (fn == AF_INET) {
    // An IPv4 network matches only IPv4 hosts.
    if (fi != AF_INET) return false;
    // The IPv4 part starts after 96 bits of the 16-byte form, so a /8 prefix compares 104 bits and
    // a /33 gives 129, which is rejected below.
    bits += 96;
  }
  if (bits < 0 || bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits are compared from the highest of each byte: i = 0 is bit 7 of byte 0, and i = 9 is bit
    // 6 of byte 1.
    const int byte = i / 8, bit = 7 - i % 8;
    if (((net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Whether NO_PROXY exempts host:port from the proxy.
bool exempt(const std::string& noProxy, const std::string& hostIn, const std::string& port) {
  const std::string host = lang::ToLowerASCII(hostIn);
  // The local machine is reached directly whatever the list says, even when the list is empty.
  if (host == "localhost" || isLoopback(host)) return true;
  std::string_view list = noProxy;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string entry = lang::ToLowerASCII(lang::TrimSpaceASCII(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (cidrContains(entry, host)) return true;
      // An entry with a slash is treated purely as a network and is not tried as a name.
      continue;
    }
    std::string eh, ep;
    splitLoose(entry, eh, ep);
    // An entry with a port applies to that port alone; one without a port applies to any.
    if (!ep.empty() && ep != port) continue;
    unsigned char tmp[16];
    int fam = 0;
    if (parseIP(eh, tmp, fam)) {
      unsigned char hip[16];
      int hf = 0;
      if (parseIP(host, hip, hf) && std::memcmp(tmp, hip, 16) == 0) return true;
      // An address entry matches only the same address, so it must not fall through to the suffix
      // rules for names.
      continue;
    }
    // "*.corp" is reduced to ".corp", so both spellings match names below the domain but not
    // "corp" itself.
    if (eh.rfind("*.", 0) == 0) eh = eh.substr(1);
    if (!eh.empty() && eh[0] == '.') {
      if (host.size() > eh.size() && host.ends_with(eh)) return true;
      continue;
    }
    // A plain name matches itself and its subdomains. The added dot keeps "mycorp" from matching
    // "corp".
    if (host == eh || (host.size() > eh.size() && host.ends_with("." + eh))) return true;
  }
  return false;
}

}  // namespace

// An empty ProxyURL means the target is dialed directly. That is the result for exempt hosts, for
// schemes other than http and https, and when no usable proxy is set.
lang::Result<ProxyURL> EnvProxyConfig::ProxyFor(std::string_view scheme, std::string_view hostport) const {
  std::optional<ProxyURL> proxy;
  if (scheme == "https") {
    proxy = readProxyValue(HTTPSProxy);
  } else if (scheme == "http") {
    proxy = readProxyValue(HTTPProxy);
    // In a CGI process a request's Proxy header arrives as HTTP_PROXY, so the variable cannot be
    // taken as configuration. The check comes before NO_PROXY, so exempt hosts get the error too.
    if (proxy && CGI) return lang::Fail(lang::NewError("refusing to use HTTP_PROXY value in CGI environment"));
  }
  if (!proxy) return ProxyURL{};
  std::string host, port;
  splitLoose(hostport, host, port);
  if (exempt(NoProxy, host, port)) return ProxyURL{};
  return *proxy;
}

DialFunc BriskhttpProxyHTTPDialerTimeout(lang::Duration timeout) {
  struct state {
    EnvProxyConfig cfg;
    std::mutex mu;  // guards the two credential caches
    std::optional<std::string> authHTTP, authHTTPS;
  };
  // Shared ownership lets copies of the returned function use the same configuration, lock and
  // caches.
  auto st = std::make_shared<state>();
  // The environment is read once here, so later changes to the variables do not affect this
  // dialer.
  st->cfg = EnvProxyConfig::FromEnvironment();
  return [st, timeout](std::string_view addr) -> ConnResult {
    std::string host, port;
    if (lang::error err = SplitHostPort(addr, host, port)) {
      return lang::Fail(lang::Errorf("unexpected addr format: %w", err));
    }
    // The address carries no scheme, so it is inferred from the port: 443 selects the HTTPS proxy,
    // any other port the HTTP one.
    const std::string scheme = port == "443" ? "https" : "http";
    auto proxy = st->cfg.ProxyFor(scheme, addr);
    if (!proxy) return lang::Fail(proxy.error());
    auto dial = [&](const std::string& a) {
      return timeout.Nanoseconds() == 0 ? Dial(a) : DialTimeout(a, timeout);
    };
    if (proxy->Host.empty()) return dial(std::string(addr));
    auto c = dial(proxy->Host);
    if (!c) return c;
    std::unique_ptr<Conn> conn = std::move(*c);
    std::string req = "CONNECT " + std::string(addr) + " HTTP/1.1\r\n";
    if (!proxy->UserInfo.empty()) {
      std::string auth;
      {
        // The dialer may be called from several threads, and the first call for a scheme fills its
        // cache.
        std::lock_guard lock(st->mu);
        auto& cache = scheme == "https" ? st->authHTTPS : st->authHTTP;
        // The cached value stays valid because the configuration does not change after the dialer
        // is built.
        if (!cache) cache = Base64Encode(proxy->UserInfo);
        // Copied while the lock is held, so the request can be put together outside it.
        auth = *cache;
      }
      req += "Proxy-Authorization: Basic " + auth + "\r\n";
    }
    req += "\r\n";
    if (lang::error err = writeAll(*conn, req)) {
      conn->Close();
      return lang::Fail(err);
    }
    auto status = readConnectAnswer(*conn);
    if (!status) {
      if (lang::error cerr = conn->Close()) {
        // Both errors appear in the text, but the read error is the wrapped one, since it came
        // first and explains the failure.
        return lang::Fail(lang::Errorf("conn close err %v precede by read conn err %w", cerr, status.error()));
      }
      return lang::Fail(status.error());
    }
    if (*status != 200) {
      if (lang::error cerr = conn->Close()) {
        return lang::Fail(lang::Errorf("conn close err %w precede by connect to proxy: code: %d body %q", cerr,
                                       *status, std::string()));
      }
      return lang::Fail(lang::Errorf("could not connect to proxy: code: %d body %q", *status, std::string()));
    }
    return conn;
  };
}

// ---- SOCKS5 --------------------------------------------------------------------

namespace {

// Reads exactly n bytes, however many reads that takes. Handshake replies have fixed sizes, so a
// partial one is of no use.
lang::error readFull(Conn& c, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    IOResult r = c.Read(std::span<char>(p + got, n - got));
    got += r.n;
    // An error that arrives along with the last needed byte is ignored. An end of input before
    // that is reported as unexpected.
    if (r.err && got < n) return r.err == ErrEOF() ? ErrUnexpectedEOF() : r.err;
  }
  return nullptr;
}

const char* socksReply(int code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code";
  }
}

// Runs the handshake in order: offer the methods, log in if asked, request the target, read the
// reply. Each reply has to be read in full before the next step, because the bytes after the last
// one belong to the target.
ConnResult socksConnect(const ProxyURL& u, const std::string& proxyAddr, std::string_view target) {
  auto fail = [&](const std::string& why) {
    return lang::Fail(lang::Errorf("socks connect tcp %s->%s: %s", proxyAddr, std::string(target), why));
  };
  std::string host, port;
  // The target is split before dialing, so a malformed one opens no connection.
  if (lang::error err = SplitHostPort(target, host, port)) return lang::Fail(err);
  const int portNum = std::atoi(port.c_str());
  auto c = DialTCP(proxyAddr, lang::Duration(0));
  if (!c) return lang::Fail(c.error());
  std::unique_ptr<Conn> conn = std::move(*c);
  const bool withAuth = !u.User.empty();
  // Version 5, the number of methods, then the methods: 0 for no login and 2 for user name and
  // password. The explicit lengths keep the zero bytes in the strings.
  std::string hello = withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  // The largest read below is 257 bytes, a 255-byte name plus the port.
  char buf[262];
  // For failures after the connection is open: it closes the connection and then builds the error.
  auto bad = [&](const std::string& why) {
    conn->Close();
    return fail(why);
  };
  if (lang::error err = writeAll(*conn, hello)) return bad(err.Error());
  if (lang::error err = readFull(*conn, buf, 2)) return bad(err.Error());
  if (buf[0] != 5) return bad("unexpected protocol version " + std::to_string(static_cast<uint8_t>(buf[0])));
  const uint8_t method = static_cast<uint8_t>(buf[1]);
  if (method == 0xff) return bad("no acceptable authentication methods");
  if (method == 2) {
    // The proxy may pick the login method although it was not offered. Each length goes out as a
    // single byte, hence the limit of 255.
    if (!withAuth || u.User.size() > 255 || u.Password.size() > 255) return bad("invalid username/password");
    // The login exchange has its own version number, 1, separate from protocol version 5.
    std::string a("\x01", 1);
    a.push_back(static_cast<char>(u.User.size()));
    a += u.User;
    a.push_back(static_cast<char>(u.Password.size()));
    a += u.Password;
    if (lang::error err = writeAll(*conn, a)) return bad(err.Error());
    if (lang::error err = readFull(*conn, buf, 2)) return bad(err.Error());
    if (buf[0] != 1) return bad("invalid username/password version");
    if (buf[1] != 0) return bad("username/password authentication failed");
  } else if (method != 0) {
    return bad("unsupported authentication method " + std::to_string(method));
  }
  // Version 5, the connect command, and a reserved zero byte.
  std::string req("\x05\x01\x00", 3);
  unsigned char ip[16];
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back('\x01');
    // inet_pton already stores the address in network byte order, so the bytes go out as they are.
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    req.push_back('\x04');
    req.append(reinterpret_cast<const char*>(ip), 16);
  } else {
    // A name is sent unresolved, for the proxy to look up, and its length must fit in one byte.
    if (host.size() > 255) return bad("FQDN too long");
    req.push_back('\x03');
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  // High byte first: port 443 is 0x01BB and goes out as 01 BB.
  req.push_back(static_cast<char>((portNum >> 8) & 0xff));
  req.push_back(static_cast<char>(portNum & 0xff));
  if (lang::error err = writeAll(*conn, req)) return bad(err.Error());
  // The fixed part of the reply: version, result code, reserved byte and address type. What
  // follows depends on the type.
  if (lang::error err = readFull(*conn, buf, 4)) return bad(err.Error());
  if (buf[0] != 5) return bad("unexpected protocol version " + std::to_string(static_cast<uint8_t>(buf[0])));
  if (buf[1] != 0) return bad(std::string("unknown error ") + socksReply(static_cast<uint8_t>(buf[1])));
  size_t skip = 0;
  switch (buf[3]) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3:
      // A name carries its own length byte, which has to be read before the number of bytes to
      // skip is known.
      if (lang::error err = readFull(*conn, buf, 1)) return bad(err.Error());
      skip = static_cast<uint8_t>(buf[0]);
      break;
    default: return bad("unknown address type " + std::to_string(static_cast<uint8_t>(buf[3])));
  }
  // The bound address and its 2-byte port are not used but must be consumed, or the caller would
  // read them as the target's first data.
  if (lang::error err = readFull(*conn, buf, skip + 2)) return bad(err.Error());
  return conn;
}

}  // namespace

// Setup errors cannot be returned from here, so they are stored and reported by each call of the
// dialer. The schemes "socks5" and "socks5h" behave the same: in both cases host names go to the
// proxy unresolved.
DialFunc BriskhttpSocksDialer(std::string_view proxyURL) {
  lang::error setUpErr;
  ProxyURL u;
  std::string proxyAddr;
  auto parsed = ParseProxyURL(proxyURL);
  if (!parsed) {
    setUpErr = parsed.error();
  } else if (parsed->Scheme != "socks5" && parsed->Scheme != "socks5h") {
    setUpErr = lang::NewError("proxy: unknown scheme: " + parsed->Scheme);
  } else {
    u = *parsed;
    std::string h, p;
    // An error means that the host has no port, so the usual SOCKS port 1080 is added.
    if (SplitHostPort(u.Host, h, p)) {
      proxyAddr = u.Host + ":1080";
    } else {
      proxyAddr = u.Host;
    }
  }
  // The parsed settings are captured by value, so each dial makes its own connection from the same
  // unchanged data.
  return [setUpErr, u, proxyAddr](std::string_view addr) -> ConnResult {
    if (setUpErr) return lang::Fail(setUpErr);
    return socksConnect(u, proxyAddr, addr);
  };
}

}  // namespace framework::lib::briskhttp::briskhttpproxy
