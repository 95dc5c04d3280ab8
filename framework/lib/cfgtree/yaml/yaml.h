// File: yaml.h
// YAML text into configuration trees. The first document is read with
// libyaml's event parser and decoded into plain values (text-keyed maps,
// lists, null, bool, 64-bit integers, floats, strings) by the YAML 1.1 rules
// (yes/no/on/off, "~", 0x1F, 017, 1_000, .inf, !!binary, anchors, aliases,
// "<<" merge keys; no timestamps), then handed to Config::NewFrom.
//
//   auto cfg = yaml::NewConfigWithFile("ruvo.yml", {cfgtree::PathSep("."), cfgtree::VarExp});
//   if (!cfg) return cfg.error();
//
// Mapping keys stay text; a key written in quotes keeps its quotes ("a.b"
// stays one field under the separator "."). Aliases are expanded, each into
// its own copy; the expansion is capped (100000 nodes, or ten times the
// nodes written in the document when that is more) so that a small file
// cannot make the decoder build an enormous value: past the cap the decode
// fails with "yaml: document contains excessive aliasing". Nesting deeper
// than 10000 levels fails with "yaml: exceeded max depth of 10000".
//
// Errors: the decoder's own texts start with "yaml: " (unknown anchor,
// recursive anchor, bad merge value, invalid map key, bad base64, tag
// mismatch such as "yaml: cannot decode !!int `1` as a !!float"); parser
// failures read "line N: <problem>". Calls share no state.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/lib/cfgtree/config.h"

namespace framework::lib::cfgtree::yaml {

namespace lang = framework::core::lang;

// Decodes the first document of `text` into `out` (null for an empty
// stream); on failure `out` is unchanged.
lang::error decode(std::string_view text, lang::Value& out);

// The tree of the first document of `text`, built with `opts`.
lang::Result<ConfigPtr> NewConfig(std::string_view text, const Options& opts = {});
// The same for a file; its path becomes the source of every value's
// metadata. A read error is returned as is ("open <path>: <reason>").
lang::Result<ConfigPtr> NewConfigWithFile(const std::string& path, const Options& opts = {});

}  // namespace framework::lib::cfgtree::yaml
