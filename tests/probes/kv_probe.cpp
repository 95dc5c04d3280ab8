// kv_probe: the local key-value store module, driven operation by operation.
//
//   kv_probe --data DIR [--hex] [--config FILE] OP ARG... [-- OP ARG...]...
//   kv_probe --engine URL [--user U --password P] [--prefix P] [--index-name NAME]
//            [--hex] OP ARG... [-- OP ARG...]...
//
// Sets up and starts the badger module with DIR as data directory (stores
// under DIR/badger unless the `badger` section of FILE names a path; FILE's
// other `badger` settings apply too), runs the operations in order and
// stops the module. With --engine the operations run against the store kept
// in an index of the engine at URL instead (the ORM backend registered with
// the index prefix P, ".ostrel_" by default; NAME the store's index, empty:
// the ORM's). Operations and what each prints on its own line:
//   add B K V          ok
//   add-compress B K V ok
//   get B K            the value as a JSON string (--hex: hex digits), or null
//   get-compressed B K the same for a compressed value
//   exists B K         true or false
//   delete B K         ok
//   check-then-add B K true or false (whether the key was there before)
//   cas B K EXPECTED NEW  CompareAndSwap (EXPECTED "-": absent): true or false
//   stats [SIZE [SORT]] the "/badger/stats" body (SIZE 10, SORT "size")
// check-then-add and stats are the local store's own operations.
// A failing operation prints the error text and ends the run with exit 1;
// a usage error exits 2. Logs go to stderr.
#include <iostream>
#include <string>
#include <vector>

#include "framework/core/config/loader.h"
#include "framework/core/elastic/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/numbers.h"
#include "framework/modules/elastic/adapter/construction.h"
#include "framework/modules/elastic/elastic_store.h"
#include "framework/modules/elastic/orm/elastic_orm.h"
#include "framework/plugins/badger/badger.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: kv_probe --data DIR [--hex] [--config FILE] OP ARG... [-- OP ARG...]...\n"
    "       kv_probe --engine URL [--user U --password P] [--prefix P] [--index-name NAME] [--hex] OP ARG...\n";

namespace badger = framework::plugins::badger;
namespace config = framework::core::config;
namespace elastic = framework::core::elastic;
namespace global = framework::core::global;
namespace orm = framework::core::orm;
namespace adapter = framework::modules::elastic::adapter;
namespace backend = framework::modules::elastic::orm;
namespace modelastic = framework::modules::elastic;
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
    {"cas", 4, 4},
};

int usage(const std::string& why) {
  std::cerr << "kv_probe: " << why << "\n" << kProbeUsage;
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

// The printed line of one operation, or its error. `local` is the badger
// module when the store is the local one, else null.
lang::Result<std::string> Run(kv::KVStore& m, badger::Module* local, const Op& op, bool hex) {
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
  if (op.name == "cas") {
    kv::OptionalBytes expected;
    if (a[2] != "-") expected = a[2];
    lang::Result<bool> b = m.CompareAndSwap(a[0], a[1], expected, a[3]);
    if (!b) return lang::Fail(b.error());
    return boolText(*b);
  }
  if (local == nullptr) return lang::Fail(lang::NewError(op.name + " is an operation of the local store"));
  if (op.name == "check-then-add") {
    lang::Result<bool> b = local->CheckThenAdd(a[0], a[1]);
    if (!b) return lang::Fail(b.error());
    return boolText(*b);
  }
  int size = 10;
  if (!a.empty()) {
    auto n = util::ToInt(a[0]);
    if (n) size = static_cast<int>(*n);
  }
  return local->KeyStatsJSON(size, a.size() > 1 ? a[1] : "size");
}

struct EngineArgs {
  std::string url, user, password;
  std::string prefix = ".ostrel_";
  std::string indexName;
};

// The engine's client with the ORM backend registered, and the store over it.
lang::Result<std::shared_ptr<modelastic::ElasticStore>> EngineStore(const EngineArgs& e) {
  global::RegisterEnv(env::NewEnv("ruvo", "", "", "", "", "", "", ""));
  elastic::ElasticsearchConfig cfg;
  cfg.ID = "kv_probe";
  cfg.Name = "kv_probe";
  cfg.Enabled = true;
  cfg.Endpoint = e.url;
  cfg.Version = "auto";
  if (!e.user.empty()) {
    elastic::BasicAuth auth;
    auth.Username = e.user;
    auth.Password = config::SecretString(e.password);
    cfg.BasicAuth = auth;
  }
  auto built = adapter::InitElasticInstanceWithoutMetadata(cfg);
  if (built.err) return lang::Fail(built.err);
  backend::ORMConfig ormConfig;
  ormConfig.Enabled = true;
  ormConfig.IndexPrefix = e.prefix;
  orm::Register("elastic", std::make_shared<backend::ElasticORM>(built.value, ormConfig));
  auto store = std::make_shared<modelastic::ElasticStore>(built.value, modelastic::StoreConfig{true, e.indexName});
  if (lang::error err = store->Open()) return lang::Fail(err);
  return store;
}

// Runs the operations in order, printing each line; the exit code.
int RunAll(kv::KVStore& store, badger::Module* local, const std::vector<Op>& ops, bool hex) {
  for (const Op& op : ops) {
    lang::Result<std::string> line = Run(store, local, op, hex);
    if (!line) {
      std::cout << line.error().Error() << std::endl;
      return 1;
    }
    std::cout << *line << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  std::string data, configFile;
  EngineArgs engine;
  bool hex = false;
  int i = 1;
  for (; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--hex") {
      hex = true;
    } else if (a == "--data" || a == "--config" || a == "--engine" || a == "--user" || a == "--password" ||
               a == "--prefix" || a == "--index-name") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      std::string* target = a == "--data"     ? &data
                            : a == "--config" ? &configFile
                            : a == "--engine" ? &engine.url
                            : a == "--user"   ? &engine.user
                            : a == "--password" ? &engine.password
                            : a == "--prefix"   ? &engine.prefix
                                                : &engine.indexName;
      *target = argv[++i];
    } else {
      break;
    }
  }
  if (data.empty() && engine.url.empty()) return usage("--data or --engine is required");
  if (!data.empty() && !engine.url.empty()) return usage("--data and --engine exclude each other");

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

  if (!engine.url.empty()) {
    int code = 0;
    try {
      lang::Result<std::shared_ptr<modelastic::ElasticStore>> store = EngineStore(engine);
      if (!store) {
        std::cout << store.error().Error() << std::endl;
        code = 1;
      } else {
        code = RunAll(**store, nullptr, ops, hex);
      }
    } catch (...) {
      std::cout << lang::CurrentPanic().Text() << std::endl;
      code = 1;
    }
    lang::log::Flush();
    return code;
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
    code = RunAll(*m, m.get(), ops, hex);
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
