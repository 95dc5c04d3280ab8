/*
 * Builds the options record for a call and works out which merge handling applies at a given path.
 * An Option is a function that changes the record, and makeOptions runs the list in order, so an
 * option can depend on those before it. The field handling options gather their paths in one
 * handling tree, and during a merge fieldOptsOverride descends that tree in step with the data.
 */
#include "framework/lib/cfgtree/options.h"

#include "framework/lib/cfgtree/errors.h"

namespace framework::lib::cfgtree {

options makeOptions(const Options& list) {
  options o;
  o.parsed = std::make_shared<valueCache>();
  o.activeFields = newFieldSet(nullptr);
  // The cache and the field set exist before the first option runs. Null options are skipped, so
  // callers may pass one to mean no choice.
  for (const Option& opt : list) {
    if (opt) opt(o);
  }
  return o;
}

Option PathSep(std::string sep) {
  return [sep = std::move(sep)](options& o) { o.pathSep = sep; };
}

// The Meta object is made once, and all records this option is applied to share it.
Option MetaData(std::string source) {
  auto meta = std::make_shared<const Meta>(Meta{std::move(source)});
  return [meta](options& o) { o.meta = meta; };
}

Option Resolve(Resolver resolver) {
  return [resolver = std::move(resolver)](options& o) { o.resolvers.push_back(resolver); };
}

Option DefaultParseConfig(parse::Config config) {
  return [config](options& o) { o.defaultParseConfig = config; };
}

void VarExp(options& o) { o.varexp = true; }

void ResolveNOOP(options& o) {
  // Writes the reference back as literal text, so the name "x" resolves to "$[[x]]".
  o.resolvers.push_back([](const std::string& name) -> lang::Result<Resolved> {
    return Resolved{"$[[" + name + "]]", parse::LiteralParseConfig};
  });
}

void NoResolve(options& o) { o.noResolve = true; }

void ReplaceHandling(options& o) { o.configValueHandling = cfgReplaceValue; }
void AppendHandling(options& o) { o.configValueHandling = cfgArrAppend; }
void PrependHandling(options& o) { o.configValueHandling = cfgArrPrepend; }

namespace {

Option makeFieldOptValueHandling(configHandling h, std::vector<std::string> paths) {
  if (paths.empty()) return [](options&) {};
  auto table = std::make_shared<lang::Map>();
  for (std::string& p : paths) {
    // The handling is stored under "*" below the path: "processors" becomes "processors.*". The
    // size test comes first because size() - 2 would wrap for shorter texts.
    if (p.size() < 2 || p.compare(p.size() - 2, 2, ".*") != 0) p += ".*";
    (*table)[p] = lang::Value::Uint64(h);
  }
  const lang::Value map = lang::Value::MapOf(table);
  // The paths are split when the option runs, using the separator set so far. Repeated field
  // options merge into the same tree.
  return [map](options& o) {
    if (!o.fieldHandlingTree) o.fieldHandlingTree = Config::New();
    // A failure here has no one to report to; the tree keeps what merged.
    (void)o.fieldHandlingTree->Merge(map, {PathSep(o.pathSep)});
  };
}

}  // namespace

Option FieldMergeHandling(std::vector<std::string> paths) {
  return makeFieldOptValueHandling(cfgMergeValues, std::move(paths));
}
Option FieldReplaceHandling(std::vector<std::string> paths) {
  return makeFieldOptValueHandling(cfgReplaceValue, std::move(paths));
}
Option FieldAppendHandling(std::vector<std::string> paths) {
  return makeFieldOptValueHandling(cfgArrAppend, std::move(paths));
}
Option FieldPrependHandling(std::vector<std::string> paths) {
  return makeFieldOptValueHandling(cfgArrPrepend, std::move(paths));
}

// ---- value handling by path ---------------------------------------------------------

namespace {

ConfigPtr child(const ConfigPtr& tree, std::string_view name, int64_t idx) {
  auto c = tree->Child(name, idx);
  // Any lookup failure counts as having no child.
  return c ? *c : nullptr;
}

}  // namespace

// An exact entry with a number under "*" wins over the "**" subtree, which is searched the same
// way. If neither has a number, the direct child is still returned, since deeper paths may match
// inside it.
fieldHandlingResult fieldHandling(const ConfigPtr& tree, std::string_view name, int64_t idx) {
  ConfigPtr c = child(tree, name, idx);
  if (c) {
    if (auto h = c->Uint("*", -1)) return {static_cast<configHandling>(*h), c, true};
  }
  if (ConfigPtr w = child(tree, "**", -1)) {
    fieldHandlingResult r = fieldHandling(w, name, idx);
    if (r.found) return r;
  }
  return {cfgDefaultHandling, c, false};
}

lang::Result<ConfigPtr> includeWildcard(const ConfigPtr& c, const ConfigPtr& tree) {
  ConfigPtr w = child(tree, "**", -1);
  if (!w) return c;
  // A tree holding only "**" is returned itself, which lets fieldOptsOverride see by pointer that
  // nothing changed.
  if (!c && tree->fields_.dictLen() == 1) return tree;
  ConfigPtr sub = Config::New();
  if (c) {
    // Merging into a new tree copies `c`, so adding "**" does not alter the caller's handling
    // tree.
    if (lang::error err = sub->Merge(c)) return lang::Fail(err);
  }
  if (lang::error err = sub->SetChild("**", -1, w)) return lang::Fail(err);
  return sub;
}

lang::Result<options> fieldOptsOverride(const options& opts, std::string_view name, int64_t idx) {
  if (!opts.fieldHandlingTree) return opts;
  fieldHandlingResult r = fieldHandling(opts.fieldHandlingTree, name, idx);
  auto next = includeWildcard(r.child, opts.fieldHandlingTree);
  if (!next) return lang::Fail(next.error());
  if (r.found) {
    if (r.handling != opts.configValueHandling || *next != opts.fieldHandlingTree) {
      options o = opts;
      o.configValueHandling = r.handling;
      o.fieldHandlingTree = *next;
      return o;
    }
    return opts;
  }
  // No handling was found here, so the current one stays in force and only the tree moves down.
  if (*next && *next != opts.fieldHandlingTree) {
    options o = opts;
    o.fieldHandlingTree = *next;
    return o;
  }
  return opts;
}

}  // namespace framework::lib::cfgtree
