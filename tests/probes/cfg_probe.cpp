// cfg_probe: drives the configuration tree from the command line.
//
//   cfg_probe tree                      < tree.json   the tree read back
//   cfg_probe get PATH                  < tree.json   the value at PATH
//   cfg_probe set PATH JSONVALUE        < tree.json   the tree after storing the value
//   cfg_probe merge FILE.json [append|replace|prepend] < tree.json
//   cfg_probe expand TEXT [--resolvers noop|none] [--noresolve]
//   cfg_probe yaml FILE                              the decoded YAML file as a tree
//   cfg_probe load MAIN.yml                          the main file merged with its configuration directory
//   cfg_probe system FILE.yml                        the SystemConfig unpacked from FILE over the defaults
//
// Trees are built with the separator "."; results are JSON on stdout. A
// failure prints the library's error text and exits 1; a usage error exits 2.
// Each sub-command is one row of kCommands.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/config/loader.h"
#include "framework/core/config/system_config.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/files.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/path.h"
#include "framework/lib/cfgtree/unpack.h"
#include "framework/lib/cfgtree/value.h"
#include "framework/lib/cfgtree/yaml/yaml.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: cfg_probe SUBCOMMAND ...\n";

namespace lang = framework::core::lang;
namespace cfgtree = framework::lib::cfgtree;

namespace {

using Args = std::span<const std::string>;

// Thrown by a sub-command when its arguments are wrong, and caught in main, which adds the row's
// usage line and exits 2. Library errors don't travel this way; they go through Failure.
struct UsageError {
  std::string text;
};

// Returns the exit code so that a caller can end with `return Failure(err)`. The text goes to
// stdout, where a result would otherwise stand, while usage errors go to stderr.
int Failure(const lang::error& err) {
  std::cout << err.Error() << "\n";
  return 1;
}

// The JSON is built in a string first, so a value that can't be written leaves only the error text
// on stdout, never half a document.
int PrintJSON(const lang::Value& v) {
  std::string out;
  if (lang::error err = lang::json::Write(out, v)) return Failure(err);
  std::cout << out << "\n";
  return 0;
}

// Stream-buffer iterators keep whitespace as it is. The stream is read to its end, so stdin can be
// taken only once in a run.
std::string ReadAll(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

lang::Result<lang::Value> ReadJSONFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return lang::Fail(lang::NewError("open " + path + ": no such file or directory"));
  return lang::json::Parse(ReadAll(f));
}

// Building, changing and reading a tree share this list, so a dotted path is split the same way at
// each step.
const cfgtree::Options kTreeOptions = {cfgtree::PathSep(".")};

// The tree given as JSON on stdin.
lang::Result<cfgtree::ConfigPtr> StdinTree() {
  auto v = lang::json::Parse(ReadAll(std::cin));
  if (!v) return lang::Fail(v.error());
  return cfgtree::Config::NewFrom(*v, kTreeOptions);
}

// The tree's natural form; an empty tree reads back as an empty object.
int PrintTree(const cfgtree::Config& cfg, const cfgtree::Options& list) {
  cfgtree::options opts = cfgtree::makeOptions(list);
  auto v = cfgtree::reifyConfig(cfg, opts);
  if (!v) return Failure(v.error());
  if (v->IsNull()) return PrintJSON(lang::Value::NewMap());
  return PrintJSON(*v);
}

// Lookup and conversion get the same options, so what CmdExpand puts in its list reaches both.
// Either step can fail, and each failure is reported through Failure.
int PrintValue(const cfgtree::ConfigPtr& cfg, std::string_view path, const cfgtree::Options& list) {
  cfgtree::options opts = cfgtree::makeOptions(list);
  auto v = cfgtree::getField(cfg, path, -1, opts);
  if (!v) return Failure(v.error());
  auto natural = (*v)->reify(opts);
  if (!natural) return Failure(natural.error());
  return PrintJSON(*natural);
}

int CmdTree(Args args) {
  // Checked before StdinTree, so a wrong call reports its usage at once instead of waiting for
  // input.
  if (!args.empty()) throw UsageError{"tree takes no arguments"};
  auto cfg = StdinTree();
  if (!cfg) return Failure(cfg.error());
  return PrintTree(**cfg, kTreeOptions);
}

int CmdGet(Args args) {
  if (args.size() != 1) throw UsageError{"get PATH"};
  auto cfg = StdinTree();
  if (!cfg) return Failure(cfg.error());
  return PrintValue(*cfg, args[0], kTreeOptions);
}

int CmdSet(Args args) {
  if (args.size() != 2) throw UsageError{"set PATH JSONVALUE"};
  // The argument has to be JSON, so a string needs its own quotes: `"abc"`, not `abc`. Text that
  // doesn't parse is a failure with exit 1, not a usage error.
  auto v = lang::json::Parse(args[1]);
  if (!v) return Failure(v.error());
  auto cfg = StdinTree();
  if (!cfg) return Failure(cfg.error());
  cfgtree::Config& c = **cfg;
  const std::string& path = args[0];
  lang::error err;
  int64_t i = 0;
  uint64_t u = 0;
  switch (v->kind()) {
    case lang::Kind::Bool:
      err = c.SetBool(path, -1, v->AsBool(), kTreeOptions);
      break;
    case lang::Kind::Number:
      // Unsigned is tried first, so 5 is stored as unsigned although it would fit a signed integer
      // too. -5 falls through to SetInt, and 1.5, which is no integer, to SetFloat.
      if (v->NumberToUint64(u)) {
        err = c.SetUint(path, -1, u, kTreeOptions);
      } else if (v->NumberToInt64(i)) {
        err = c.SetInt(path, -1, i, kTreeOptions);
      } else {
        err = c.SetFloat(path, -1, v->AsFloat(), kTreeOptions);
      }
      break;
    case lang::Kind::String:
      err = c.SetString(path, -1, v->AsString(), kTreeOptions);
      break;
    case lang::Kind::Null:
      // A null is stored as an explicit nil node through the free function, which takes the
      // pointer to the tree rather than the object `c` refers to.
      err = cfgtree::setField(*cfg, path, -1, cfgtree::newNil(cfgtree::context{}, nullptr), kTreeOptions);
      break;
    // Arrays and objects are left. They become a tree of their own first, so one that can't be
    // built returns before the target is touched.
    default: {
      auto child = cfgtree::Config::NewFrom(*v, kTreeOptions);
      if (!child) return Failure(child.error());
      err = c.SetChild(path, -1, *child, kTreeOptions);
      break;
    }
  }
  // Each case above leaves its outcome in `err`, so this one check keeps a tree whose change
  // failed from being printed.
  if (err) return Failure(err);
  return PrintTree(c, kTreeOptions);
}

int CmdMerge(Args args) {
  if (args.empty() || args.size() > 2) throw UsageError{"merge FILE.json [append|replace|prepend]"};
  // A copy, so the array handling added below applies to this merge alone. Without a second
  // argument nothing is added and the library's default handling holds.
  cfgtree::Options opts = kTreeOptions;
  if (args.size() == 2) {
    if (args[1] == "append") {
      opts.push_back(cfgtree::AppendHandling);
    } else if (args[1] == "replace") {
      opts.push_back(cfgtree::ReplaceHandling);
    } else if (args[1] == "prepend") {
      opts.push_back(cfgtree::PrependHandling);
    } else {
      throw UsageError{"unknown array handling: " + args[1]};
    }
  }
  auto other = ReadJSONFile(args[0]);
  if (!other) return Failure(other.error());
  auto cfg = StdinTree();
  if (!cfg) return Failure(cfg.error());
  // The tree from stdin is the one merged into, and the file's value is laid over it. Swapping the
  // two would change the result.
  if (lang::error err = (*cfg)->Merge(*other, opts)) return Failure(err);
  return PrintTree(**cfg, kTreeOptions);
}

// TEXT becomes the string value of the single key "v" in a tree built with VarExp, and is then
// read back through PrintValue. Building and reading use separate option lists; the flags affect
// only the reading.
int CmdExpand(Args args) {
  if (args.empty()) throw UsageError{"expand TEXT [--resolvers noop|none] [--noresolve]"};
  cfgtree::Options read = {cfgtree::PathSep(".")};
  bool noop = true;
  // Starts at 1 because args[0] is the text itself, even when it looks like a flag.
  for (size_t k = 1; k < args.size(); k++) {
    if (args[k] == "--noresolve") {
      read.push_back(cfgtree::NoResolve);
    } else if (args[k] == "--resolvers" && k + 1 < args.size()) {
      const std::string& which = args[++k];
      if (which == "noop") {
        noop = true;
      } else if (which == "none") {
        noop = false;
      } else {
        throw UsageError{"unknown resolvers: " + which};
      }
    } else {
      throw UsageError{"unknown argument: " + args[k]};
    }
  }
  // Added after the loop, so the last `--resolvers` wins and the option goes in at most once.
  if (noop) read.push_back(cfgtree::ResolveNOOP);
  lang::Map entry;
  entry["v"] = lang::Value(args[0]);
  auto cfg = cfgtree::Config::NewFrom(lang::Value(std::move(entry)), {cfgtree::PathSep("."), cfgtree::VarExp});
  if (!cfg) return Failure(cfg.error());
  return PrintValue(*cfg, "v", read);
}

int CmdYAML(Args args) {
  if (args.size() != 1) throw UsageError{"yaml FILE"};
  auto cfg = cfgtree::yaml::NewConfigWithFile(args[0], kTreeOptions);
  if (!cfg) return Failure(cfg.error());
  return PrintTree(**cfg, kTreeOptions);
}

int CmdSystem(Args args) {
  if (args.size() != 1) throw UsageError{"system FILE.yml"};
  auto cfg = cfgtree::yaml::NewConfigWithFile(args[0], kTreeOptions);
  if (!cfg) return Failure(cfg.error());
  // Starts with the struct's own defaults, which Unpack then writes over. The struct is encoded
  // afterwards, not the tree, so the output shows the typed result.
  framework::core::config::SystemConfig system;
  if (lang::error err = cfgtree::Unpack(*cfg, &system, kTreeOptions)) return Failure(err);
  auto json = lang::json::Encode(system);
  if (!json) return Failure(json.error());
  std::cout << *json << "\n";
  return 0;
}

// What `load` reads from the main file about its configuration directory.
struct ConfigDirSettings {
  // CmdLoad skips the directory step altogether when this is empty.
  std::string Dir = "config";
  std::vector<std::string> IgnoredPath;
};
// The tags hold dotted paths, so `configs` nested under `path` fills Dir. A new setting needs an
// entry here as well as a member.
DESCRIBE_RECORD(ConfigDirSettings, NO_BASES, (Dir, R"(config:"path.configs")"),
                (IgnoredPath, R"(config:"configs.ignored_path")"));

// The main file (rendered when templated), then every YAML file of its
// configuration directory (`path.configs`, default "config", relative to the
// working directory; `configs.ignored_path` skips files), arrays appended.
int CmdLoad(Args args) {
  namespace config = framework::core::config;
  namespace util = framework::core::util;
  if (args.size() != 1) throw UsageError{"load MAIN.yml"};
  config::LoadResult main = config::LoadFile(args[0]);
  if (main.err) return Failure(main.err);
  ConfigDirSettings dirs;
  if (lang::error err = main.cfg.Unpack(&dirs)) return Failure(err);
  if (!dirs.Dir.empty()) {
    const std::string dir = util::TryGetFileAbsPath(dirs.Dir, true);
    std::vector<config::PathFilter> filters;
    if (!dirs.IgnoredPath.empty()) filters.push_back(config::GenerateWildcardPathFilter(dirs.IgnoredPath));
    // A directory that doesn't exist is no error: the main file's tree is printed alone.
    if (util::FileExists(dir)) {
      config::LoadResult more = config::LoadPathWithFilter(dir, filters);
      if (more.err) return Failure(more.err);
      // The main file is the base and the directory's files come second, so this order decides how
      // the two combine.
      if (lang::error err = main.cfg.Merge(more.cfg)) return Failure(err);
    }
  }
  // This tree comes from the framework's loader, so it is read with the loader's options instead
  // of kTreeOptions.
  return PrintTree(*main.cfg.tree(), config::configOpts());
}

// `run` returns the process exit code or throws UsageError; `usage` is printed after the program
// name both in the full listing and for a single failed call.
struct SubCommand {
  std::string_view name;
  std::string_view usage;
  int (*run)(Args args);
};

// main runs the first row whose name matches exactly, so names must differ. The order here is the
// order of the usage listing.
const SubCommand kCommands[] = {
    {"tree", "tree < tree.json", CmdTree},
    {"get", "get PATH < tree.json", CmdGet},
    {"set", "set PATH JSONVALUE < tree.json", CmdSet},
    {"merge", "merge FILE.json [append|replace|prepend] < tree.json", CmdMerge},
    {"expand", "expand TEXT [--resolvers noop|none] [--noresolve]", CmdExpand},
    {"yaml", "yaml FILE", CmdYAML},
    {"load", "load MAIN.yml", CmdLoad},
    {"system", "system FILE.yml", CmdSystem},
};

int Usage() {
  std::cerr << kProbeUsage;
  for (const SubCommand& c : kCommands) std::cerr << "  cfg_probe " << c.usage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc < 2) return Usage();
  const std::string_view name = argv[1];
  // Needs the argc check above: with argc 2 the range is empty, with less it would be invalid. The
  // sub-commands get a span over this vector, which therefore has to outlive the call.
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const SubCommand& c : kCommands) {
    if (c.name != name) continue;
    try {
      return c.run(args);
    } catch (const UsageError& e) {
      std::cerr << "usage: cfg_probe " << c.usage << "\n" << e.text << "\n";
      return 2;
    }
  }
  // Reached when no row has the given name.
  return Usage();
}
