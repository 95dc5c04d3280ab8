/*
 * Turns program values into configuration trees and merges one tree into another. Config::Merge
 * builds the options once, has normalize turn the input into a tree, and hands both trees to
 * mergeConfig, which treats the dictionary part before the array part. Normalising is recursive:
 * maps, records and lists pass their members to normalizeValue, which comes back to the same
 * helpers for nested containers. Merging recurses through mergeValues, and each step down asks
 * fieldOptsOverride for the options of that key or position. Dictionary entries are stored in the
 * target as copies whose context names their new place.
 */
#include "framework/lib/cfgtree/merge.h"

#include <cctype>

#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/path.h"
#include "framework/lib/cfgtree/secret_string.h"
#include "framework/lib/cfgtree/value.h"
#include "framework/lib/cfgtree/varexp.h"

namespace framework::lib::cfgtree {

namespace {

// Declared ahead because the calls form a cycle: the map and record helpers below store members
// through it, and it reaches them again through normalizeValue when a member is itself a map or
// record.
lang::error normalizeSetField(const ConfigPtr& cfg, options& opts, const tagOptions& tag, const std::string& key,
                              const lang::Value& v);
lang::error normalizeStructInto(const ConfigPtr& cfg, options& opts, const lang::RecordInfo& info, void* object);

ConfigPtr newTree(const options& opts) {
  ConfigPtr c = Config::New();
  c->metadata_ = opts.meta;
  return c;
}

// Map entries carry no tags, so default tag options go along. The first entry that fails ends the
// loop, and its error is passed up.
lang::error normalizeMapInto(const ConfigPtr& cfg, options& opts, const lang::Map& map) {
  for (const auto& [key, v] : map) {
    if (lang::error err = normalizeSetField(cfg, opts, tagOptions{}, key, v)) return err;
  }
  return nullptr;
}

lang::Result<ConfigPtr> normalizeMap(options& opts, const lang::Map& map) {
  ConfigPtr c = newTree(opts);
  if (lang::error err = normalizeMapInto(c, opts, map)) return lang::Fail(err);
  return c;
}

lang::Result<ConfigPtr> normalizeStruct(options& opts, const lang::Value& record) {
  ConfigPtr c = newTree(opts);
  if (lang::error err = normalizeStructInto(c, opts, *record.record_info(), record.record_object())) {
    return lang::Fail(err);
  }
  return c;
}

// A record member as a program value. Secret strings travel whole (display
// part, separator and value part): merging stores them as they are.
lang::Value memberValue(const lang::TypeInfo& type, void* address) {
  // Types are compared by address, which relies on TypeOf giving the same TypeInfo object for a
  // type each time.
  const lang::TypeInfo& secret = lang::TypeOf<SecretString>();
  if (&type == &secret) return lang::Value(static_cast<const SecretString*>(address)->Text());
  if (type.pointer && type.elem == &secret && type.present != nullptr) {
    // An unset pointer becomes null here, before ensure is called on it.
    if (!type.present(address)) return lang::Value();
    return lang::Value(static_cast<const SecretString*>(type.ensure(address))->Text());
  }
  // A type without a conversion also yields null instead of an error.
  if (type.to_value == nullptr) return lang::Value();
  return type.to_value(address);
}

// Adds the record's members to `cfg`, which need not be empty: an inlined member calls back with
// the same tree, so its entries land beside those of the outer record.
lang::error normalizeStructInto(const ConfigPtr& cfg, options& opts, const lang::RecordInfo& info, void* object) {
  for (const lang::FlatField& ff : info.Flat()) {
    const lang::FieldInfo& f = *ff.field;
    const std::string& name = f.go_name;
    // Only members whose name starts with an upper-case letter take part. The cast matters because
    // std::isupper is undefined for negative char values.
    if (name.empty() || !std::isupper(static_cast<unsigned char>(name[0]))) continue;
    auto [key, tag] = parseTags(f.tags.Get(opts.tag));
    // Checked before the member is read, so an ignored member is never converted and cannot cause
    // an error.
    if (tag.ignore) continue;
    const lang::TypeInfo& type = f.Type();
    lang::Value v = memberValue(type, ff.Address(object));
    // An inlined member has no key of its own. Its entries go straight into `cfg`, where they can
    // meet keys already set there and then follow the rules of normalizeSetField.
    if (tag.squash || f.IsInline()) {
      lang::error err;
      if (v.IsMapLike()) {
        err = normalizeMapInto(cfg, opts, v.AsMap());
      } else if (v.IsRecord()) {
        err = normalizeStructInto(cfg, opts, *v.record_info(), v.record_object());
      } else {
        err = raiseSquashNeedsObject(*cfg, opts, name, type.go_type);
      }
      if (err) return err;
      continue;
    }
    if (lang::error err = normalizeSetField(cfg, opts, tag, fieldName(key, name), v)) return err;
  }
  return nullptr;
}

// Builds a tree that has only an array part. Each element gets the new tree as parent and its
// position as name, so the element at index 1 has the context (c, "1").
lang::Result<valuePtr> normalizeArray(options& opts, const tagOptions& tag, const context& ctx,
                                      const lang::List& list) {
  ConfigPtr c = newTree(opts);
  c->ctx_ = ctx;
  // Created even for an empty list, so that the result is an empty array and not a tree with
  // neither part.
  c->fields_.a.emplace();
  c->fields_.a->reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) {
    auto v = normalizeValue(opts, tag, context{c, std::to_string(i)}, list[i]);
    if (!v) return v;
    c->fields_.a->push_back(std::move(*v));
  }
  return c->asValue();
}

// Stores one entry under the path that `key` spells. A key can meet a value already stored by an
// earlier entry: null on either side gives way to the other, two trees are merged, and any other
// pair is a duplicate key error.
lang::error normalizeSetField(const ConfigPtr& cfg, options& opts, const tagOptions& tag, const std::string& key,
                              const lang::Value& v) {
  // The value is normalised with an empty context, because its place in the tree is not settled
  // until the path has been looked up.
  auto nv = normalizeValue(opts, tag, context{}, v);
  if (!nv) return nv.error();
  const cfgPath p = parsePath(key, opts.pathSep);
  valuePtr old;
  // A missing path is the normal case and leaves `old` null. Other lookup errors end the call.
  if (auto o = p.GetValue(cfg, opts)) {
    old = *o;
  } else if (!isMissingError(o.error())) {
    return o.error();
  }
  if (!isNil(old) && isNil(*nv)) return nullptr;
  if (isNil(old)) return p.SetValue(cfg, opts, *nv);
  // With "." as separator and default handling, "a" holding {"b":{"x":1}} followed by "a.b"
  // holding {"y":2} ends as {"b":{"x":1,"y":2}}.
  if (isSub(old) && isSub(*nv)) {
    return mergeConfig(opts, static_cast<const cfgSub&>(*old).c, static_cast<const cfgSub&>(**nv).c);
  }
  return raiseDuplicateKey(*cfg, key);
}

// ---- merging ------------------------------------------------------------------------------------

lang::Result<valuePtr> mergeValues(options& opts, const valuePtr& old, const valuePtr& nv) {
  // Decides between merging and replacing by whether both sides can be seen as trees. If so, `nv`
  // is merged into the old tree and that tree is the result; otherwise the new value wins. Null
  // also converts, to an empty tree, so null onto an object changes nothing, while null onto a
  // scalar replaces it.
  if (!old) return nv;
  auto oc = old->toConfig(opts);
  if (oc) {
    auto nc = nv->toConfig(opts);
    if (nc) {
      if (lang::error err = mergeConfig(opts, *oc, *nc)) return lang::Fail(err);
      return (*oc)->asValue();
    }
  }
  return nv;
}

lang::error mergeConfigDict(options& opts, const ConfigPtr& to, const ConfigPtr& from) {
  // Leaving before the old entries are set aside means an empty object changes nothing, even under
  // replace handling.
  if (from->fields_.dictLen() == 0) return nullptr;
  std::optional<std::map<std::string, valuePtr, std::less<>>> saved;
  const bool replace = opts.configValueHandling == cfgReplaceValue;
  if (replace) {
    // With the old dictionary moved away, the lookups below find no old value, so the new entries
    // are taken without merging. The array part is not touched here.
    saved = std::move(to->fields_.d);
    to->fields_.d.reset();
  }
  // Puts the old dictionary back when an entry fails. Only replace handling needs it, since only
  // there were the entries moved out.
  auto fail = [&](lang::error err) {
    if (replace) to->fields_.d = std::move(saved);
    return err;
  };
  for (const auto& [key, nv] : *from->fields_.d) {
    valuePtr old = to->fields_.get(key);
    auto kopts = fieldOptsOverride(opts, key, -1);
    if (!kopts) return fail(kopts.error());
    auto merged = mergeValues(*kopts, old, nv);
    if (!merged) return fail(merged.error());
    // The copy gives the entry its new parent and key, and keeps `from` independent of later
    // changes to `to`.
    to->fields_.set(key, (*merged)->cpy(context{to, key}));
  }
  return nullptr;
}

// Copies the values for their new home in `parent`, numbering them from `start`: two values with
// start 1 are named "1" and "2".
std::vector<valuePtr> copies(const std::vector<valuePtr>& src, const ConfigPtr& parent, size_t start) {
  std::vector<valuePtr> out;
  out.reserve(src.size());
  for (size_t i = 0; i < src.size(); i++) out.push_back(src[i]->cpy(context{parent, std::to_string(start + i)}));
  return out;
}

lang::error mergeConfigArr(options& opts, const ConfigPtr& to, const ConfigPtr& from) {
  // The handling comes from options already adjusted for the list's own key. The override for "*"
  // below concerns the elements and is used only when merging by position.
  const configHandling h = opts.configValueHandling;
  auto eopts = fieldOptsOverride(opts, "*", -1);
  if (!eopts) return eopts.error();
  static const std::vector<valuePtr> kNone;
  const std::vector<valuePtr>& src = from->fields_.a ? *from->fields_.a : kNone;
  fields& dst = to->fields_;
  switch (h) {
    case cfgReplaceValue:
      // An empty source leaves the old array alone; replacing happens only when there are elements
      // to put in.
      if (!src.empty()) dst.a = copies(src, to, 0);
      return nullptr;
    case cfgArrAppend:
      if (!src.empty()) dst.append(to, src);
      return nullptr;
    case cfgArrPrepend: {
      if (src.empty()) return nullptr;
      // New elements take the first positions and the old ones are copied again with shifted
      // names. Prepending [3] to [1,2] gives 3 as "0", 1 as "1" and 2 as "2".
      std::vector<valuePtr> arr = copies(src, to, 0);
      if (dst.a) {
        std::vector<valuePtr> rest = copies(*dst.a, to, src.size());
        arr.insert(arr.end(), rest.begin(), rest.end());
      }
      dst.a = std::move(arr);
      return nullptr;
    }
    default: {
      // Default and merge handling work by position. For [1,2] and [3], n is 1: position 0 becomes
      // 3 and position 1 keeps 2, giving [3,2].
      const size_t n = std::min(dst.arrayLen(), src.size());
      for (size_t i = 0; i < n; i++) {
        auto popts = fieldOptsOverride(*eopts, "", static_cast<int64_t>(i));
        if (!popts) return popts.error();
        auto merged = mergeValues(*popts, (*dst.a)[i], src[i]);
        if (!merged) return merged.error();
        (*dst.a)[i] = (*merged)->cpy(context{to, std::to_string(i)});
      }
      // The source can only be longer than n when n is the old length, so these names continue the
      // existing numbering.
      if (src.size() > n) {
        if (!dst.a) dst.a.emplace();
        for (size_t i = n; i < src.size(); i++) dst.a->push_back(src[i]->cpy(context{to, std::to_string(i)}));
      }
      return nullptr;
    }
  }
}

}  // namespace

lang::Result<ConfigPtr> normalize(options& opts, const lang::Value& from) {
  // Tried before the switch, so a tree passes through as it is, without a new tree around it.
  if (ConfigPtr c = ConfigFromValue(from)) return c;
  switch (from.kind()) {
    case lang::Kind::Map:
    case lang::Kind::MapStr:
      return normalizeMap(opts, from.AsMap());
    case lang::Kind::List: {
      auto v = normalizeArray(opts, tagOptions{}, context{}, from.AsList());
      if (!v) return lang::Fail(v.error());
      return static_cast<const cfgSub&>(**v).c;
    }
    case lang::Kind::Record:
      return normalizeStruct(opts, from);
    default:
      return lang::Fail(raiseInvalidTopLevelType(from, opts.meta));
  }
}

lang::Result<valuePtr> normalizeValue(options& opts, const tagOptions& tag, const context& ctx,
                                      const lang::Value& v) {
  switch (v.kind()) {
    case lang::Kind::Null:
      return newNil(ctx, opts.meta);
    case lang::Kind::Bool:
      return newBool(ctx, opts.meta, v.AsBool());
    case lang::Kind::Int:
    case lang::Kind::Int8:
    case lang::Kind::Int16:
    case lang::Kind::Int32:
    case lang::Kind::Int64: {
      const int64_t i = v.AsInt();
      // Positive signed integers are stored as unsigned; zero and negative ones stay signed. So 5
      // becomes a uint, while 0 and -5 become ints.
      if (i > 0) return newUint(ctx, opts.meta, static_cast<uint64_t>(i));
      return newInt(ctx, opts.meta, i);
    }
    case lang::Kind::Uint:
    case lang::Kind::Uint8:
    case lang::Kind::Uint16:
    case lang::Kind::Uint32:
    case lang::Kind::Uint64:
      return newUint(ctx, opts.meta, v.AsUint());
    case lang::Kind::Float32:
    case lang::Kind::Float64:
    case lang::Kind::Number:
      return newFloat(ctx, opts.meta, v.AsFloat());
    case lang::Kind::String:
      return normalizeString(ctx, opts, v.AsString());
    case lang::Kind::Duration:
      return newString(ctx, opts.meta, v.AsDuration().String());
    case lang::Kind::Bytes: {
      // []byte is a list of uint8 values.
      lang::List bytes;
      for (unsigned char c : v.AsString()) bytes.push_back(lang::Value::Uint8(c));
      return normalizeArray(opts, tag, ctx, bytes);
    }
    case lang::Kind::Time: {
      // A time has no public members: an empty tree.
      ConfigPtr c = newTree(opts);
      c->ctx_ = ctx;
      return c->asValue();
    }
    case lang::Kind::List:
      return normalizeArray(opts, tag, ctx, v.AsList());
    case lang::Kind::Map:
    case lang::Kind::MapStr: {
      auto c = normalizeMap(opts, v.AsMap());
      if (!c) return lang::Fail(c.error());
      valuePtr sub = (*c)->asValue();
      // The tree was built without a place, so it is given its context now, once all its members
      // are in.
      sub->SetContext(ctx);
      return sub;
    }
    case lang::Kind::Record: {
      auto c = normalizeStruct(opts, v);
      if (!c) return lang::Fail(c.error());
      valuePtr sub = (*c)->asValue();
      sub->SetContext(ctx);
      return sub;
    }
    default:
      break;
  }
  // Trees wrapped in a value have no case of their own above and are picked up here, before the
  // kind is declared unsupported.
  if (ConfigPtr c = ConfigFromValue(v)) {
    valuePtr sub = c->asValue();
    sub->SetContext(ctx);
    return sub;
  }
  return lang::Fail(raiseUnsupportedInputType(ctx, opts.meta, v));
}

lang::error mergeConfig(options& opts, const ConfigPtr& to, const ConfigPtr& from) {
  if (lang::error err = mergeConfigDict(opts, to, from)) return err;
  return mergeConfigArr(opts, to, from);
}

// ---- methods of Config --------------------------------------------------------------------------

lang::error Config::Merge(const lang::Value& from, const Options& list) {
  // Null means nothing to merge and is no error, unlike other values that are neither map, list,
  // record nor tree.
  if (from.IsNull()) return nullptr;
  options opts = makeOptions(list);
  auto other = normalize(opts, from);
  if (!other) return other.error();
  // Reached only when the whole input was normalised, so a bad input leaves this tree unchanged.
  // shared_from_this needs the tree to be owned by a shared pointer already.
  return mergeConfig(opts, shared_from_this(), *other);
}

lang::error Config::Merge(const ConfigPtr& from, const Options& list) {
  if (!from) return nullptr;
  options opts = makeOptions(list);
  return mergeConfig(opts, shared_from_this(), from);
}

// Merges into a fresh, empty tree, so the result does not share entries with a tree passed as
// input, and null gives an empty tree.
lang::Result<ConfigPtr> Config::NewFrom(const lang::Value& from, const Options& opts) {
  ConfigPtr c = New();
  if (lang::error err = c->Merge(from, opts)) return lang::Fail(err);
  return c;
}

lang::Result<ConfigPtr> Config::NewFrom(const ConfigPtr& from, const Options& opts) {
  ConfigPtr c = New();
  if (lang::error err = c->Merge(from, opts)) return lang::Fail(err);
  return c;
}

}  // namespace framework::lib::cfgtree
