// The JSON view of a record: Go's encoding/json field rules (tag names,
// omitempty, "-", "string", embedded records spliced, dominant fields).
#include <algorithm>
#include <mutex>

#include "framework/core/lang/json_internal.h"
#include "framework/core/lang/strings.h"

namespace framework::core::lang::json::internal {

namespace {

// Go's isValidTag: letters, digits and most punctuation.
bool IsValidTagName(std::string_view s) {
  if (s.empty()) return false;
  // Quotes, backslash and comma are absent from the list. A name holding one of them is refused,
  // and Collect then falls back to the field's Go name.
  constexpr std::string_view kAllowed = "!#$%&()*+-./:;<=>?@[]^_{|}~ ";
  for (unsigned char c : s) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (kAllowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// A field found by Collect before name clashes are settled. `depth` counts the bases and embedded
// records around it, and `tagged` tells whether its name came from a tag; BuildPlan chooses by
// these two.
struct Candidate {
  JsonField f;
  int depth = 0;
  bool tagged = false;
  size_t order = 0;
};

// Looks through one pointer, so a pointer to a scalar counts as well. For other types Collect
// ignores the "string" option.
bool IsQuotable(const TypeInfo& t) {
  const TypeInfo* e = t.pointer && t.elem ? t.elem : &t;
  return IsScalarRepr(e->repr);
}

// Walks depth first, bases before own fields. `path` is one stack shared by the whole recursion:
// each push is popped after the nested call, so it always leads from the outermost object to
// `info`.
void Collect(const RecordInfo& info, std::vector<PathStep>& path, int depth, std::vector<Candidate>& out) {
  for (const BaseInfo& b : info.bases) {
    path.push_back(PathStep{b.address, nullptr});
    Collect(*b.info, path, depth + 1, out);
    path.pop_back();
  }
  for (const FieldInfo& fi : info.fields) {
    const TagValue* tag = fi.tags.Lookup("json");
    if (tag && tag->raw == "-") continue;
    std::string name = tag && IsValidTagName(tag->name) ? tag->name : std::string();
    const TypeInfo& type = fi.Type();
    // An embedded record with a valid tag name is not spliced: it falls through and becomes an
    // ordinary field under that name.
    if (fi.IsInline() && name.empty() && type.record) {
      // An embedded record: its fields are promoted into this one.
      path.push_back(PathStep{fi.address, type.pointer ? &type : nullptr});
      Collect(*type.record, path, depth + 1, out);
      path.pop_back();
      continue;
    }
    Candidate c;
    c.tagged = !name.empty();
    c.f.name = c.tagged ? name : fi.go_name;
    c.f.field = &fi;
    c.f.type = &type;
    c.f.path = path;
    c.f.omitempty = tag && tag->HasOption("omitempty");
    c.f.quoted = tag && tag->HasOption("string") && IsQuotable(type);
    c.depth = depth;
    c.order = out.size();
    out.push_back(std::move(c));
  }
}

JsonPlan* BuildPlan(const RecordInfo& info) {
  std::vector<Candidate> all;
  std::vector<PathStep> path;
  Collect(info, path, 0, all);
  // Go's dominant field per name: the shallowest; at equal depth a single
  // tagged one; otherwise the name is dropped.
  std::vector<size_t> idx(all.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Puts the strongest candidate of each name first, so comparing it with the second is enough to
  // find a tie.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    if (all[a].f.name != all[b].f.name) return all[a].f.name < all[b].f.name;
    if (all[a].depth != all[b].depth) return all[a].depth < all[b].depth;
    return all[a].tagged && !all[b].tagged;
  });
  std::vector<size_t> keep;
  for (size_t i = 0; i < idx.size();) {
    size_t j = i + 1;
    while (j < idx.size() && all[idx[j]].f.name == all[idx[i]].f.name) ++j;
    const Candidate& first = all[idx[i]];
    bool dominant = true;
    if (j - i > 1) {
      const Candidate& second = all[idx[i + 1]];
      // A tie drops the whole name, deeper candidates included. Two untagged `ID` fields at depth
      // 1 hide each other; one at depth 0 beats both.
      if (second.depth == first.depth && second.tagged == first.tagged) dominant = false;
    }
    if (dominant) keep.push_back(idx[i]);
    i = j;
  }
  // The indices are positions in `all`, so sorting them restores the order in which Collect found
  // the fields.
  std::sort(keep.begin(), keep.end());
  auto* plan = new JsonPlan();
  plan->fields.reserve(keep.size());
  for (size_t k : keep) {
    JsonField f = std::move(all[k].f);
    f.key.clear();
    AppendString(f.key, f.name);
    f.key.push_back(':');
    f.folded = ToLowerASCII(f.name);
    plan->fields.push_back(std::move(f));
  }
  for (size_t i = 0; i < plan->fields.size(); ++i) {
    // Names are unique by now, since at most one candidate per name was kept.
    plan->exact.emplace(plan->fields[i].name, i);
    plan->folded.emplace(plan->fields[i].folded, i);  // the first of equal folds wins
  }
  return plan;
}

}  // namespace

// Follows the path from the outer object to the field. Without `create`, an absent embedded
// pointer gives nullptr; with it, `ensure` is asked for the record. Callers must handle nullptr in
// both cases.
void* JsonField::Address(void* object, bool create) const {
  for (const PathStep& s : path) {
    object = s.address(object);
    if (s.pointer) {
      if (!s.pointer->present(object)) {
        if (!create) return nullptr;
      }
      object = s.pointer->ensure(object);
      if (!object) return nullptr;
    }
  }
  return field->address(object);
}

// An exact match goes first, so fields `id` and `ID` are each found by their own spelling, while
// `Id` gets whichever comes first in the plan.
const JsonField* JsonPlan::Find(std::string_view key) const {
  if (auto it = exact.find(key); it != exact.end()) return &fields[it->second];
  if (folded.empty()) return nullptr;
  if (auto it = folded.find(ToLowerASCII(key)); it != folded.end()) return &fields[it->second];
  return nullptr;
}

// Builds the plan on first use. The acquire load pairs with the release store below, so a thread
// that sees the pointer also sees the finished plan.
const JsonPlan& PlanOf(const RecordInfo& info) {
  const void* p = info.json_plan_.load(std::memory_order_acquire);
  if (p) return *static_cast<const JsonPlan*>(p);
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // Another thread may have built the plan while this one waited. The mutex already orders the
  // two, so a relaxed load is enough.
  p = info.json_plan_.load(std::memory_order_relaxed);
  if (!p) {
    p = BuildPlan(info);  // lives as long as the process, like the RecordInfo
    info.json_plan_.store(p, std::memory_order_release);
  }
  return *static_cast<const JsonPlan*>(p);
}

}  // namespace framework::core::lang::json::internal
