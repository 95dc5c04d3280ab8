// brisk_probe: drives the HTTP library from the command line.
//
//   brisk_probe uri [--host HOST] URI
//   brisk_probe args TEXT
//   brisk_probe cookie SETCOOKIE
//
// Each sub-command prints one JSON object on stdout; a failure prints the
// library's error text and exits 1; a usage error exits 2.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"
#include "framework/lib/briskhttp/args.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/cookie.h"
#include "framework/lib/briskhttp/uri.h"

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

int Fail(const lang::error& err) {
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
  if (lang::error err = u.Parse(host, rest[0])) return Fail(err);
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
  if (lang::error err = c.Parse(args[0])) return Fail(err);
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

struct SubCommand {
  std::string_view name;
  std::string_view usage;
  int (*run)(std::span<char*> args);
};

const SubCommand kCommands[] = {
    {"uri", "uri [--host HOST] URI", RunURI},
    {"args", "args TEXT", RunArgs},
    {"cookie", "cookie SETCOOKIE", RunCookie},
};

int Usage() {
  std::fprintf(stderr, "usage:\n");
  for (const SubCommand& c : kCommands) std::fprintf(stderr, "  brisk_probe %s\n", std::string(c.usage).c_str());
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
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
