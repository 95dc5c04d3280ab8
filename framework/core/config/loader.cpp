/*
 * Turns configuration files into Config trees along two routes. LoadFile searches the raw text for
 * the start tag: without one, the file is parsed as it stands and its template entries are merged
 * in; with one, the file is first read plainly to collect variables, then rendered as text and
 * parsed again. Directory loads walk and filter the paths, then take the plain route for each
 * file. Rendering works on text in repeated passes, and what has been written so far decides how
 * the next value is quoted. The filter list is shared between calls, while the process environment
 * is read afresh for each templated load.
 */
#include "framework/core/config/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/radix/pattern.h"
#include "framework/core/util/files.h"
#include "framework/core/util/strings.h"
#include "framework/lib/cfgtree/yaml/yaml.h"
#include "framework/lib/placeholder/template.h"

extern char** environ;

namespace framework::core::config {

namespace bytepool = framework::lib::bytepool;
namespace placeholder = framework::lib::placeholder;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartTag = "$[[";
constexpr std::string_view kEndTag = "]]";

// `mu` guards `filters`: registration takes it exclusively, LoadPath takes it shared.
struct FilterRegistry {
  std::shared_mutex mu;
  std::vector<PathFilter> filters;
};

// Created on first use and never deleted, so it can serve static initialisers in other files and
// stays valid while statics are being destroyed.
FilterRegistry& Filters() {
  static auto* r = new FilterRegistry();
  return *r;
}

// Declared ahead because it and RenderOnce call each other: a name that itself holds a start tag
// is rendered before it is looked up. `out` and `is_text` are set only when the name is found.
bool LookupVariable(const util::MapStr& variables, std::string_view name, std::string* out, bool* is_text);

// One rendering pass: each placeholder naming a variable is replaced by its
// value (pasted for YAML when `paste_yaml`), every other one is written back.
std::string RenderOnce(std::string_view text, const util::MapStr& variables, bool paste_yaml) {
  auto t = placeholder::NewTemplate(std::string(text), std::string(kStartTag), std::string(kEndTag));
  if (!t) throw lang::Panic(t.error());
  std::string out;
  // Appends at once, so that `out` ends exactly where the current placeholder begins when
  // PasteIntoYAML inspects it. Buffering here would make the quoting decision look at stale text.
  const bytepool::Writer w = [&out](std::span<const uint8_t> data) -> bytepool::IOResult {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), nullptr};
  };
  t->ExecuteFunc(w, [&](const bytepool::Writer& tw, std::string_view name) -> bytepool::IOResult {
    std::string value;
    std::string piece;
    bool is_text = false;
    if (LookupVariable(variables, name, &value, &is_text)) {
      // Only texts are pasted as scalars; a list's ['a','b'] form is meant as YAML.
      piece = paste_yaml && is_text ? internal::PasteIntoYAML(out, value) : std::move(value);
    } else {
      // An unknown placeholder reproduces its own text, so a pass that finds no variables leaves
      // the input unchanged. NestedRenderingTemplate depends on this to know when to stop.
      piece.append(kStartTag).append(name).append(kEndTag);
    }
    return tw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
  });
  return out;
}

// Lets unpacking fill MapStr members (a template entry's `variable`): the
// value's natural form, a map, becomes the MapStr's entries.
void EnsureMapStrUnpacks() {
  // Initialising a function-local static runs the registration once, even when several threads get
  // here first together.
  static const bool registered = [] {
    cfgtree::typeHooks hooks;
    hooks.unpacker = cfgtree::unpackerKind::Any;
    hooks.unpack = [](void* object, const lang::Value& arg, const cfgtree::ConfigPtr&) -> lang::error {
      // A null `variable` counts as success and leaves the member as it was.
      if (arg.IsNull()) return nullptr;
      auto m = util::ToMapStr(arg);
      if (!m) return m.error();
      *static_cast<util::MapStr*>(object) = *m;
      return nullptr;
    };
    hooks.reset = [](void* object) { *static_cast<util::MapStr*>(object) = util::MapStr(); };
    hooks.swap = [](void* a, void* b) { std::swap(*static_cast<util::MapStr*>(a), *static_cast<util::MapStr*>(b)); };
    cfgtree::registerHooks(lang::TypeOf<util::MapStr>(), hooks);
    return true;
  }();
  (void)registered;
}

bool HasYAMLSuffix(std::string_view path) { return path.ends_with(".yml") || path.ends_with(".yaml"); }

// The plain read of one file: YAML, then its `configs.template` entries
// rendered and merged in order.
LoadResult internalLoadFile(const std::string& path) {
  auto parsed = cfgtree::yaml::NewConfigWithFile(path, configOpts());
  if (!parsed) return {Config(), parsed.error()};
  Config tree(*parsed);
  // HasField takes a single key, not a path. A file that writes the dotted key `configs.template:`
  // still matches, because parsing with the default options splits keys at ".".
  if (tree.HasField("configs")) {
    // Must come before the Unpack below, which needs these hooks to fill each entry's `variable`.
    EnsureMapStrUnpacks();
    TemplateConfigs templates;
    (void)tree.Unpack(&templates);  // a malformed section just means no templates
    LOG_TRACE(templates);
    for (size_t i = 0; i < templates.Templates.size(); i++) {
      const ConfigTemplate& entry = templates.Templates[i];
      LOG_TRACEF("processing #[%v] template: %v,%v", i, entry.Name, entry.Path);
      // The entry's own map is the whole variable set. The process environment is not added, so
      // `$[[env.X]]` in such a template stays as text unless the entry itself defines `env`.
      auto rendered = NewConfigWithTemplate(entry.Name, entry.Path, entry.Variable);
      // `tree` holds the file plus the entries merged before this one, and goes back with the
      // error.
      if (!rendered) return {tree, rendered.error()};
      auto merged = MergeConfigs({tree, *rendered});
      if (!merged) return {Config(), merged.error()};
      // The map is thrown away; unpacking into it brings out values that fail to decode once this
      // entry is merged in. `tree` advances only after this check succeeds.
      std::map<std::string, lang::Value> check;
      if (lang::error err = merged->Unpack(&check)) return {*merged, err};
      tree = *merged;
    }
  }
  LOG_DEBUGF("load config file '%v'", path);
  return {tree, nullptr};
}

// Go's filepath.Join of a walked directory and an entry name.
std::string JoinClean(const std::string& dir, const std::string& name) {
  // Normalising is purely textual and does not touch the disk. "./conf" and "a.yml" give
  // "conf/a.yml", so path filters see the form without the leading "./".
  return (fs::path(dir) / name).lexically_normal().string();
}

// Depth-first, entries of each directory in byte order; unreadable entries
// are skipped.
void Walk(const std::string& path, const std::vector<PathFilter>& filters, std::vector<std::string>& out) {
  struct stat st;
  // lstat does not follow symbolic links, so a link found during the walk is treated as a file
  // even when it points to a directory. It is not descended into, which keeps link cycles from
  // recursing. A path that cannot be examined adds nothing.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (!HasYAMLSuffix(path)) return;
    for (const PathFilter& f : filters) {
      // One filter answering true is enough to drop the file. Empty functions are skipped because
      // calling one would throw. Filters are asked about files that passed the suffix test, not
      // about directories.
      if (f && f(path)) return;
    }
    out.push_back(path);
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // directory_iterator promises no order, while later files override earlier ones, so sorting
  // makes the merged result repeatable. Files and directories sort together: "a.yml", "sub",
  // "z.yml" puts the files of sub in the middle.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) Walk(JoinClean(path, name), filters, out);
}

bool NeedsQuoting(std::string_view v, bool at_token_start) {
  if (v.find_first_of("\r\n") != std::string_view::npos) return true;
  if (v.find(": ") != std::string_view::npos || v.find(":\t") != std::string_view::npos || v.ends_with(':')) {
    return true;
  }
  if (v.find(" #") != std::string_view::npos || v.find("\t#") != std::string_view::npos) return true;
  if (at_token_start && !v.empty()) {
    const char c = v[0];
    if (std::string_view(",[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos) return true;
    // "-5" and "-x" stay plain; "- x" or a lone "-" would start a list entry.
    if ((c == '-' || c == '?' || c == ':') && (v.size() == 1 || v[1] == ' ' || v[1] == '\t')) return true;
  }
  return false;
}

// Produces only the inside of a double-quoted scalar; surrounding quotes are up to the caller,
// since the scalar may already be open.
std::string EscapeDoubleQuoted(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 8);
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast keeps bytes from 0x80 upwards out of this branch where char is signed, so UTF-8
        // text passes through unchanged. Byte 0x1B becomes \x1B, high half first.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static const char* const kHex = "0123456789ABCDEF";
          out += "\\x";
          out.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
          out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace

namespace internal {

// Scans the last line of `before` with a small state machine to find what the paste point lies in,
// then picks the matching form of escaping. Earlier lines do not count, so a quote left open on
// one of them has no effect.
std::string PasteIntoYAML(std::string_view before, std::string_view value) {
  const size_t nl = before.rfind('\n');
  const std::string_view line = nl == std::string_view::npos ? before : before.substr(nl + 1);
  enum { kPlain, kDouble, kSingle, kComment } state = kPlain;
  // True where a scalar may begin: at the start of the line and after a blank or one of "[{,". A
  // quote mark anywhere else is ordinary text, as in it's.
  bool token_start = true;
  for (size_t i = 0; i < line.size() && state != kComment; i++) {
    const char c = line[i];
    switch (state) {
      case kPlain:
        if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
          state = kComment;
        } else if ((c == '"' || c == '\'') && token_start) {
          state = c == '"' ? kDouble : kSingle;
          token_start = false;
        } else {
          token_start = c == ' ' || c == '\t' || c == '[' || c == '{' || c == ',';
        }
        break;
      case kDouble:
        if (c == '\\') {
          // Steps over the escaped character so that \" does not close the scalar. A backslash at
          // the very end moves `i` past the line, which simply ends the loop.
          i++;
        } else if (c == '"') {
          state = kPlain;
        }
        break;
      case kSingle:
        if (c == '\'') {
          if (i + 1 < line.size() && line[i + 1] == '\'') {
            // Two single quotes in a row stand for one literal quote, so both are consumed and the
            // scalar stays open.
            i++;
          } else {
            state = kPlain;
          }
        }
        break;
      case kComment:
        break;
    }
  }
  switch (state) {
    case kComment:
      return std::string(value);
    case kDouble:
      return EscapeDoubleQuoted(value);
    case kSingle: {
      std::string out;
      for (char c : value) {
        // Single-quoted YAML has no backslash escapes, so a quote is doubled: it's goes in as
        // it''s.
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      return out;
    }
    case kPlain:
      break;
  }
  if (!NeedsQuoting(value, token_start)) return std::string(value);
  return "\"" + EscapeDoubleQuoted(value) + "\"";
}

}  // namespace internal

void RegisterPathFilter(PathFilter filter) {
  FilterRegistry& r = Filters();
  std::unique_lock lock(r.mu);
  r.filters.push_back(std::move(filter));
}

PathFilter GenerateWildcardPathFilter(std::vector<std::string> patterns) {
  std::vector<std::string> kept;
  for (const std::string& p : patterns) {
    std::string t = util::TrimSpaces(p);
    if (t.empty() || t.starts_with('#')) continue;
    kept.push_back(std::move(t));
  }
  // With no pattern left the answer is fixed, and radix::Compile is not called with an empty list.
  if (kept.empty()) return [](const std::string&) { return false; };
  // Compiled once here; the filter only reads it, from any thread.
  auto compiled = std::make_shared<const radix::Pattern>(radix::Compile(kept));
  return [compiled](const std::string& path) { return compiled->Match(path); };
}

LoadResult LoadFile(const std::string& path) {
  auto text = util::FileGetContent(path);
  if (!text) return {Config(), errors::Errorf("%v, %v", path, text.error())};
  // The raw text alone decides the route, so a start tag inside a YAML comment also selects
  // rendering.
  if (text->find(kStartTag) == std::string::npos) return internalLoadFile(path);
  // The file is parsed once before rendering to reach its `env` section, so it must be valid YAML
  // with its placeholders still in place. That first tree serves only to supply variables.
  auto variables = NewTemplateVariables(path);
  if (!variables) return {Config(), variables.error()};
  auto cfg = NewConfigWithTemplate("", path, *variables);
  if (!cfg) return {Config(), cfg.error()};
  return {*cfg, nullptr};
}

LoadResult LoadPath(const std::string& dir) {
  std::vector<PathFilter> filters;
  {
    // The list is copied under the lock and used after its release. A long walk therefore does not
    // hold up registration, and a filter registered meanwhile applies from the next call on.
    FilterRegistry& r = Filters();
    std::shared_lock lock(r.mu);
    filters = r.filters;
  }
  return LoadPathWithFilter(dir, filters);
}

LoadResult LoadPathWithFilter(const std::string& dir, const std::vector<PathFilter>& filters) {
  std::vector<std::string> files;
  Walk(dir, filters, files);
  LOG_DEBUGF("load config files: %v", files);
  return LoadFiles(files);
}

LoadResult LoadFiles(const std::vector<std::string>& paths) {
  Config tree = NewConfig();
  for (const std::string& path : paths) {
    LoadResult one = internalLoadFile(path);
    if (one.err) return {tree, one.err};
    // AppendHandling joins lists while scalars take the newer value: {list: [a], x: 1} followed by
    // {list: [c], x: 3} gives {list: [a, c], x: 3}.
    if (lang::error err = tree.tree()->Merge(one.cfg.tree(), {cfgtree::AppendHandling})) return {tree, err};
  }
  return {tree, nullptr};
}

lang::Result<util::MapStr> NewTemplateVariables(const std::string& path) {
  // The plain read is required here: LoadFile would come back to this function for any file with a
  // start tag and recurse without end.
  LoadResult plain = internalLoadFile(path);
  if (plain.err) return lang::Fail(plain.err);
  return NewTemplateVariablesFromConfig(plain.cfg);
}

lang::Result<util::MapStr> NewTemplateVariablesFromConfig(const Config& cfg) {
  auto env = LoadEnvVariablesFromConfig(cfg);
  if (!env) return lang::Fail(env.error());
  util::MapStr vars;
  // This nesting gives names their prefix: `env.PORT` steps into "env", then to PORT.
  vars["env"] = lang::Value(std::move(*env));
  return vars;
}

lang::Result<lang::Map> LoadEnvVariablesFromConfig(const Config& cfg) {
  EnvConfig env;
  // Values may themselves contain placeholders. The default options keep unanswered ones as text,
  // so later rendering passes can still expand them.
  if (lang::error err = cfg.Unpack(&env)) return lang::Fail(err);
  LOG_DEBUG("config contain variables, try to parse with environments");
  lang::Map vars(env.Environments.begin(), env.Environments.end());
  // Runs after `vars` was filled from the file, so that the process environment wins when both
  // define a name.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives A the text "b=c".
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = lang::Value(std::string(entry.substr(eq + 1)));
  }
  // Names are logged without their values, since environment variables can carry credentials.
  std::vector<std::string> names;
  names.reserve(vars.size());
  for (const auto& [name, value] : vars) names.push_back(name);
  LOG_TRACE("environments:", names);
  return vars;
}

lang::Result<Config> NewConfigWithTemplate(std::string_view /*name*/, const std::string& path,
                                           const util::MapStr& variables) {
  // The resolved path is used for the check and the read, while the error quotes the path as it
  // was given.
  const std::string abs = util::TryGetFileAbsPath(path, true);
  if (!util::FileExists(abs)) return lang::Fail(errors::Errorf("template %v not exists", path));
  auto text = util::FileGetContent(abs);
  if (!text) return lang::Fail(text.error());
  auto rendered = NestedRenderingTemplate(*text, variables);
  if (!rendered) return lang::Fail(rendered.error());
  LOG_TRACE("rendering templated config:\n", abs);
  return NewConfigWithYAML(*rendered, "template");
}

lang::Result<std::string> NestedRenderingTemplate(std::string_view text, const util::MapStr& variables) {
  std::string current(text);
  for (int pass = 1;; pass++) {
    std::string next = RenderOnce(current, variables, true);
    const size_t first_open = next.find(kStartTag);
    const size_t last_close = next.rfind(kEndTag);
    // Another pass is worthwhile only if this one changed something and an opening tag still
    // stands before a closing one. A text whose remaining placeholders are all unknown comes back
    // unchanged and is returned here.
    const bool again = next != current && first_open != std::string::npos && last_close != std::string::npos &&
                       first_open < last_close;
    if (!again) return next;
    // Tested after the return above, so a text that settles in the last permitted pass is still
    // accepted.
    if (pass >= internal::kMaxRenderPasses) {
      return lang::Fail(errors::Errorf(
          "config template still changes after %v rendering passes, a variable may refer to itself",
          internal::kMaxRenderPasses));
    }
    current = std::move(next);
  }
}

bool GetVariable(const util::MapStr& variables, std::string_view name, std::string* out) {
  bool is_text = false;
  return LookupVariable(variables, name, out, &is_text);
}

namespace {

bool LookupVariable(const util::MapStr& variables, std::string_view name, std::string* out, bool* is_text) {
  if (variables.empty()) return false;
  std::string key(name);
  // Allows computed names: with b = x, the name `a.$[[b]]` becomes `a.x`. YAML pasting is off
  // because the result is a lookup key, where added quotes would make the lookup miss.
  if (key.find(kStartTag) != std::string::npos) key = RenderOnce(key, variables, false);
  auto v = variables.GetValue(key);
  if (!v) return false;
  *is_text = v->IsString();
  if (v->IsString()) {
    *out = v->AsString();
  } else if (v->IsList()) {
    std::string s = "['";
    const lang::List& items = v->AsList();
    for (size_t i = 0; i < items.size(); i++) {
      if (i > 0) s += "','";
      s += util::ToString(items[i]);
    }
    s += "']";
    *out = std::move(s);
  } else {
    *out = util::ToString(*v);
  }
  return true;
}

}  // namespace

DESCRIBE_RECORD(ConfigTemplate, NO_BASES, (Name, R"(config:"name")"), (Path, R"(config:"path")"),
                (Variable, R"(config:"variable")"));

// The default separator splits this tag, so the list is read from `template` below `configs`.
DESCRIBE_RECORD(TemplateConfigs, NO_BASES, (Templates, R"(config:"configs.template")"));

// Values stay lang::Value, so a list in `env` keeps its items until LookupVariable prints it.
DESCRIBE_RECORD(EnvConfig, NO_BASES, (Environments, R"(config:"env")"));

}  // namespace framework::core::config
