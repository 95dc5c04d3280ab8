/*
 * Turns a field's tag text into names and options, and builds the record descriptions that
 * DESCRIBE_RECORD sets up on first use. The macro calls NewRecordInfo, then AddBase and AddField,
 * and keeps the result in a function-local static. Flat later splices bases and own fields into
 * one cached list, which RecordIsZero walks with FlatField::Address. Bases and fields must be
 * complete before the first Flat call, because the cached entries point into the fields vectors.
 */
#include "framework/core/lang/record.h"

#include <mutex>

#include "framework/core/lang/panic.h"

namespace framework::core::lang {

namespace {

// Go's strconv.Unquote for the double-quoted values of a struct tag.
bool UnquoteTagValue(std::string_view q, std::string& out) {
  // The length test matters for a lone quote, which is both first and last character but no pair.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  out.clear();
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= q.size()) return false;
    switch (q[i]) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '\'': out.push_back('\''); break;
      default: return false;  // \x, \u and octal escapes do not occur in tags
    }
  }
  return true;
}

TagValue MakeTagValue(std::string raw) {
  TagValue v;
  // Splits at every comma: "name,omitempty" gives the name "name" and one option, ",string" an
  // empty name and the option "string". Without a comma the whole text is the name.
  size_t comma = raw.find(',');
  v.name = raw.substr(0, comma);
  while (comma != std::string::npos) {
    size_t next = raw.find(',', comma + 1);
    v.options.push_back(raw.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1));
    comma = next;
  }
  v.raw = std::move(raw);
  return v;
}

// Top folders of the tree; a record's package is its header's folder below them.
constexpr std::string_view kTopFolders[] = {"framework/", "quillmesh/", "core/", "modules/",
                                            "plugins/",   "pressleaf/", "main/"};

// The tree's root as this file was compiled: ".../framework/core/lang/record.cpp".
std::string_view SourceRoot() {
  std::string_view self = __FILE__;
  constexpr std::string_view kSelf = "framework/core/lang/record.cpp";
  // "/src/framework/core/lang/record.cpp" leaves "/src/". A path relative to the root leaves an
  // empty view, which RemoveRoot refuses, so PackageOf goes on to the configured root.
  if (self.size() >= kSelf.size() && self.substr(self.size() - kSelf.size()) == kSelf) {
    return self.substr(0, self.size() - kSelf.size());
  }
  return {};
}

// The tree's root as the build gave it. __FILE__ alone is not enough: a
// compiler cache may hand this file over by a relative path while a unity
// build includes others by their absolute one.
std::string_view ConfiguredRoot() {
#ifdef RUVO_SOURCE_ROOT
  return RUVO_SOURCE_ROOT;
#else
  return {};
#endif
}

bool RemoveRoot(std::string_view& path, std::string_view root) {
  if (root.empty() || path.substr(0, root.size()) != root) return false;
  path.remove_prefix(root.size());
  return true;
}

std::string PackageOf(std::string_view path) {
  if (!RemoveRoot(path, SourceRoot()) && !RemoveRoot(path, ConfiguredRoot())) {
    // A path not below the root (another build layout): the first top folder
    // that starts a path segment.
    size_t best = std::string_view::npos;
    for (std::string_view top : kTopFolders) {
      for (size_t p = path.find(top); p != std::string_view::npos; p = path.find(top, p + 1)) {
        // Counts a folder only at a segment start, so "mycore/" does not match "core/". The
        // smallest position wins: in "/b/framework/core/lang/x.h", "framework/" at 3 beats "core/"
        // at 13.
        if (p == 0 || path[p - 1] == '/') {
          best = std::min(best, p);
          break;
        }
      }
    }
    if (best != std::string_view::npos) path.remove_prefix(best);
  }
  while (path.substr(0, 2) == "./") path.remove_prefix(2);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "main";
  return std::string(path.substr(0, slash));
}

std::mutex& FlatFallbackMutex() {
  static std::mutex m;
  return m;
}

// Walks depth first; path holds the casts from the outermost record down to info. Each push is
// undone after its base, so siblings and own fields see the path as it was on entry. Bases are
// read directly, not through their Flat, so the non-recursive fallback mutex is not taken twice.
void Flatten(const RecordInfo& info, std::vector<void* (*)(void*)>& path, std::vector<FlatField>& out) {
  for (const BaseInfo& b : info.bases) {
    path.push_back(b.address);
    Flatten(*b.info, path, out);
    path.pop_back();
  }
  for (const FieldInfo& f : info.fields) {
    FlatField ff;
    ff.field = &f;
    ff.path = path;
    out.push_back(std::move(ff));
  }
}

}  // namespace

bool TagValue::HasOption(std::string_view opt) const {
  for (const std::string& o : options) {
    if (o == opt) return true;
  }
  return false;
}

// Go's StructTag.Lookup over every entry; a syntax error ends the scan.
Tags::Tags(std::string_view text) : text_(text) {
  std::string_view tag = text_;
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7f) {
      ++i;
    }
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string name(tag.substr(0, i));
    tag.remove_prefix(i + 1);
    // tag now starts at the opening quote, so the search begins at 1. A backslash skips the
    // character after it, so an escaped quote does not end the value; at the end of the text it
    // can carry i past the size, hence the >= below.
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    std::string value;
    // Entries stored before a syntax error stay.
    if (!UnquoteTagValue(quoted, value)) break;
    entries_.emplace_back(std::move(name), MakeTagValue(std::move(value)));
  }
}

// The first entry with the key wins. The pointer reaches into entries_, so it must not outlive the
// Tags.
const TagValue* Tags::Lookup(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string_view Tags::Get(std::string_view key) const {
  const TagValue* v = Lookup(key);
  return v ? std::string_view(v->raw) : std::string_view();
}

void* FlatField::Address(void* object) const {
  // Each cast expects the address that the one before it returned, so the outermost-first order
  // must hold.
  for (auto cast : path) object = cast(object);
  return field->address(object);
}

const std::vector<FlatField>& RecordInfo::Flat() const {
  // The finished list is moved in last, so an exception leaves flat_ as it was and call_once lets
  // a later call try again.
  auto build = [this] {
    std::vector<void* (*)(void*)> path;
    std::vector<FlatField> out;
    Flatten(*this, path, out);
    flat_ = std::move(out);
  };
  if (flat_once_) {
    std::call_once(*static_cast<std::once_flag*>(flat_once_.get()), build);
  } else {
    // A RecordInfo made by hand: build under one lock.
    std::lock_guard<std::mutex> lock(FlatFallbackMutex());
    // An empty list may mean not built yet or nothing to list; the second test spares a record
    // without bases and fields the build.
    if (flat_.empty() && !(bases.empty() && fields.empty())) build();
  }
  return flat_;
}

namespace internal {

RecordInfo* NewRecordInfo(std::string_view name, std::string_view header_path) {
  auto* info = new RecordInfo();  // lives as long as the process
  size_t colon = name.rfind(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  info->name = std::string(name);
  info->go_package = PackageOf(header_path);
  size_t slash = info->go_package.rfind('/');
  // The package's last folder qualifies the type: "framework/core/lang" and "Settings" give
  // "lang.Settings", while "main" has no slash and is used whole.
  std::string short_name = slash == std::string::npos ? info->go_package : info->go_package.substr(slash + 1);
  info->go_type = short_name + "." + info->name;
  info->flat_once_ = std::make_shared<std::once_flag>();
  return info;
}

void AddField(RecordInfo* info, std::string_view go_name, std::string_view tags, const TypeInfo& (*type_of)(),
              void* (*address)(void*)) {
  FieldInfo f;
  f.go_name = std::string(go_name);
  f.tags = Tags(tags);
  f.type_of = type_of;
  f.address = address;
  info->fields.push_back(std::move(f));
}

void AddBase(RecordInfo* info, const RecordInfo* base, void* (*address)(void*)) {
  info->bases.push_back(BaseInfo{base, address});
}

// Goes through Flat, so members of bases count too. A field whose type has no is_zero cannot make
// the record non-zero, and a record without fields is zero.
bool RecordIsZero(const void* object, const RecordInfo& info) {
  void* obj = const_cast<void*>(object);
  for (const FlatField& f : info.Flat()) {
    const TypeInfo& t = f.field->Type();
    if (t.is_zero && !t.is_zero(f.Address(obj))) return false;
  }
  return true;
}

void PanicNotCopyable(const RecordInfo& info) {
  throw Panic("record " + info.go_type + " cannot be copied into a Value");
}

}  // namespace internal

}  // namespace framework::core::lang
