// File: unpack.h
// Unpacking a configuration tree into typed program values: described
// records (keys from `config` tags, or the member name in lower case), maps
// with text keys, lists, fixed-length arrays (std::array), scalars of every
// width, durations (30 and 1.5 count seconds, texts such as "1m30s"),
// regular expressions (Regexp), SecretString, Go pointers (std::optional,
// std::shared_ptr), dynamic values (lang::Value) and sub-trees (ConfigPtr).
//
//   struct Server {
//     std::string Host = "localhost";            // defaults: the values held before
//     int Port = 9200;
//     lang::Duration Timeout = lang::Duration::Seconds(5);
//     std::vector<std::string> Hosts;
//   };
//   DECLARE_RECORD(Server);
//   // and in the package's .cpp the description with these members and tags:
//   //   (Host, R"(config:"host")"), (Port, R"(config:"port" validate:"min=1")"),
//   //   (Timeout, R"(config:"timeout")"), (Hosts, R"(config:"hosts,append")")
//
//   Server s;
//   if (lang::error err = cfgtree::Unpack(cfg, &s, {cfgtree::PathSep(".")})) ...
//
// The tag options are "inline"/"squash" (the member reads its keys from the
// record's own level), "ignore", and the list handling words "merge",
// "replace", "append" and "prepend". Embedded bases and members marked with
// lang's `inline` tag are read at the record's level too. `validate` tags
// name validators (validators.h); InitDefaults, Validate and Unpack hooks are
// described in hooks.h.
//
// Unpacking takes no locks and writes only into the target; a tree that no
// thread modifies may be unpacked by several threads at once. A ConfigPtr
// member receives the source sub-tree itself, not a copy. Unpacking works in
// place: after a failure the target may hold some of the new values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/lib/cfgtree/config_traits.h"
#include "framework/lib/cfgtree/hooks.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/regexp.h"
#include "framework/lib/cfgtree/secret_string.h"
#include "framework/lib/cfgtree/tags.h"
#include "framework/lib/cfgtree/validators.h"

namespace framework::lib::cfgtree {

// Fills the object at `target`, described by `type`. Errors: a null tree
// (ReasonNilConfig), a null target (ReasonNilValue), a target that is no
// record, map, list or tree (invalid top-level type), and every conversion,
// validation and reference failure on the way (see errors.h).
lang::error UnpackTyped(const ConfigPtr& cfg, void* target, const lang::TypeInfo& type, const Options& list);

// Fills *target; its current contents are the defaults.
template <class T>
lang::error Unpack(const ConfigPtr& cfg, T* target, const Options& list = {}) {
  static const bool registered = RegisterConfigType<T>();
  (void)registered;
  return UnpackTyped(cfg, target, lang::TypeOf<T>(), list);
}

template <class T>
lang::error UnpackWithoutOptions(const ConfigPtr& cfg, T* target) {
  return Unpack(cfg, target, {});
}

// ---- for the library's own files (validation walks records the same way) ----

// What travels with one member's value: the options in force, its tag
// options and its parsed validators.
struct fieldOptions {
  options* opts = nullptr;
  tagOptions tag;
  std::vector<validatorTag> validators;
};

// One record member as unpacking sees it. Not movable: `fo.opts` may point
// at `ownOpts`.
struct fieldAccess {
  fieldAccess() = default;
  fieldAccess(const fieldAccess&) = delete;
  fieldAccess& operator=(const fieldAccess&) = delete;

  bool skip = false;  // not public, or "ignore"
  bool inlined = false;  // "inline"/"squash", or lang's `inline` marker
  std::string key;
  const lang::TypeInfo* type = nullptr;
  void* storage = nullptr;
  fieldOptions fo;
  std::optional<options> ownOpts;  // the member's copy when its list handling differs
};

// Describes member `ff` of the record at `record` under `opts`. A `validate`
// tag naming an unregistered validator is a critical error.
lang::error accessField(void* record, const lang::FlatField& ff, options& opts, fieldAccess& out);

}  // namespace framework::lib::cfgtree
