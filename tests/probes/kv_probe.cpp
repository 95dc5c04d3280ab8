// kv_probe: the local key-value store module, driven operation by operation.
//
//   kv_probe --data DIR [--hex] [--config FILE] OP ARG... [-- OP ARG...]...
//
// Sets up and starts the badger module with DIR as data directory (stores
// under DIR/badger unless the `badger` section of FILE names a path; FILE's
// other `badger` settings apply too), runs the operations in order and
// stops the module. Operations and what each prints on its own line:
//   add B K V          ok
//   add-compress B K V ok
//   get B K            the value as a JSON string (--hex: hex digits), or null
//   get-compressed B K the same for a compressed value
//   exists B K         true or false
//   delete B K         ok
//   check-then-add B K true or false (whether the key was there before)
//   stats [SIZE [SORT]] the "/badger/stats" body (SIZE 10, SORT "size")
// A failing operation prints the error text and ends the run with exit 1;
// a usage error exits 2. Logs go to stderr.
#include <iostream>
#include <string>
#include <vector>

#include "framework/core/config/loader.h"
#include "framework/core/env/env.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/numbers.h"
#include "framework/plugins/badger/badger.h"
#include "tests/probes/stderr_sink.h"

namespace badger = framework::plugins::badger;
namespace config = framework::core::config;
namespace env = framework::core::env;
namespace kv = framework::core::kv;
namespace lang = framework::core::lang;
namespace util = framework::core::util;

namespace {

struct Op {
  std::string name;
  std::vector<std::string> args;
};

// Operation name and its argument counts (lowest, highest).
struct Arity {
  const char* name;
  size_t min, max;
};
constexpr Arity kOps[] = {
    {"add", 3, 3},    {"add-compress", 3, 3},   {"get", 2, 2},   {"get-compressed", 2, 2},
    {"exists", 2, 2}, {"check-then-add", 2, 2}, {"delete", 2, 2}, {"stats", 0, 2},
};

int usage(const std::string& why) {
  std::cerr << "kv_probe: " << why << "\n"
            << "usage: kv_probe --data DIR [--hex] [--config FILE] OP ARG... [-- OP ARG...]...\n";
  return 2;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string ValueText(const kv::OptionalBytes& v, bool hex) {
  if (!v) return "null";
  if (hex) return Hex(*v);
  std::string out;
  (void)lang::json::Write(out, lang::Value(*v));
  return out;
}

// The printed line of one operation, or its error.
lang::Result<std::string> Run(badger::Module& m, const Op& op, bool hex) {
  const auto& a = op.args;
  auto okOr = [](lang::error err) -> lang::Result<std::string> {
    if (err) return lang::Fail(err);
    return std::string("ok");
  };
  auto boolText = [](bool b) { return std::string(b ? "true" : "false"); };
  if (op.name == "add") return okOr(m.AddValue(a[0], a[1], a[2]));
  if (op.name == "add-compress") return okOr(m.AddValueCompress(a[0], a[1], a[2]));
  if (op.name == "delete") return okOr(m.DeleteKey(a[0], a[1]));
  if (op.name == "get" || op.name == "get-compressed") {
    lang::Result<kv::OptionalBytes> v = op.name == "get" ? m.GetValue(a[0], a[1]) : m.GetCompressedValue(a[0], a[1]);
    if (!v) return lang::Fail(v.error());
    return ValueText(*v, hex);
  }
  if (op.name == "exists") {
    lang::Result<bool> b = m.ExistsKey(a[0], a[1]);
    if (!b) return lang::Fail(b.error());
    return boolText(*b);
  }
  if (op.name == "check-then-add") {
    lang::Result<bool> b = m.CheckThenAdd(a[0], a[1]);
    if (!b) return lang::Fail(b.error());
    return boolText(*b);
  }
  int size = 10;
  if (!a.empty()) {
    auto n = util::ToInt(a[0]);
    if (n) size = static_cast<int>(*n);
  }
  return m.KeyStatsJSON(size, a.size() > 1 ? a[1] : "size");
}

}  // namespace

int main(int argc, char** argv) {
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  std::string data, configFile;
  bool hex = false;
  int i = 1;
  for (; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--hex") {
      hex = true;
    } else if (a == "--data" || a == "--config") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      (a == "--data" ? data : configFile) = argv[++i];
    } else {
      break;
    }
  }
  if (data.empty()) return usage("--data is required");

  std::vector<Op> ops;
  for (; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--") {
      if (ops.empty() || ops.back().name.empty()) return usage("-- without an operation before it");
      ops.push_back({});
      continue;
    }
    if (ops.empty()) ops.push_back({});
    if (ops.back().name.empty()) {
      ops.back().name = a;
    } else {
      ops.back().args.push_back(a);
    }
  }
  if (ops.empty() || ops.back().name.empty()) return usage("no operation");
  for (const Op& op : ops) {
    const Arity* arity = nullptr;
    for (const Arity& k : kOps) {
      if (op.name == k.name) arity = &k;
    }
    if (arity == nullptr) return usage("unknown operation " + op.name);
    if (op.args.size() < arity->min || op.args.size() > arity->max) return usage("wrong arguments for " + op.name);
  }

  badger::Config cfg;
  if (!configFile.empty()) {
    config::LoadResult loaded = config::LoadFile(configFile);
    if (loaded.err) {
      std::cout << loaded.err.Error() << std::endl;
      return 1;
    }
    lang::Result<bool> found = env::ParseConfigSection(loaded.cfg, badger::kModuleName, &cfg);
    if (!found) {
      std::cout << found.error().Error() << std::endl;
      return 1;
    }
  }
  if (cfg.Path.empty()) cfg.Path = data + "/badger";

  int code = 0;
  auto m = std::make_shared<badger::Module>();
  try {
    m->SetupWith(cfg);
    if (lang::error err = m->Start()) {
      std::cout << err.Error() << std::endl;
      return 1;
    }
    for (const Op& op : ops) {
      lang::Result<std::string> line = Run(*m, op, hex);
      if (!line) {
        std::cout << line.error().Error() << std::endl;
        code = 1;
        break;
      }
      std::cout << *line << std::endl;
    }
  } catch (...) {
    std::cout << lang::CurrentPanic().Text() << std::endl;
    code = 1;
  }
  if (lang::error err = m->Stop(); err && code == 0) {
    std::cout << err.Error() << std::endl;
    code = 1;
  }
  lang::log::Flush();
  return code;
}
