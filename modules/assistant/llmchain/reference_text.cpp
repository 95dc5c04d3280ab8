#include "modules/assistant/llmchain/reference_text.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"

namespace modules::assistant::llmchain {

namespace lang = framework::core::lang;

namespace {

// What a reader looks for first.
constexpr std::array<std::string_view, 4> kFirstFields = {"title", "url", "summary", "content"};

bool IsNumericVector(const lang::Value& v) {
  if (!v.IsList() || v.AsList().empty()) return false;
  return std::ranges::all_of(v.AsList(), [](const lang::Value& e) { return e.IsNumeric() || IsNumericVector(e); });
}

// Empty as Go's omitempty sees it, and the zero time a record that was
// never stamped writes: nothing a reader learns from.
bool IsEmpty(const lang::Value& v) {
  if (v.IsNull()) return true;
  if (v.IsBool()) return !v.AsBool();
  if (v.IsNumeric()) return v.IsZero();
  if (v.IsString()) return v.AsString().empty() || v.AsString() == "0001-01-01T00:00:00Z";
  if (v.IsList()) return v.AsList().empty();
  if (v.IsMapLike()) return v.AsMap().empty();
  return false;
}

void Lines(std::string& out, const std::string& name, const lang::Value& v) {
  if (IsEmpty(v) || IsNumericVector(v)) return;
  if (v.IsMapLike()) {
    for (const auto& [key, child] : v.AsMap()) Lines(out, name.empty() ? key : name + "." + key, child);
    return;
  }
  std::string text;
  if (v.IsString()) {
    text = v.AsString();
  } else if (v.IsList() && std::ranges::all_of(v.AsList(), [](const lang::Value& e) { return e.IsString(); })) {
    for (const lang::Value& e : v.AsList()) text += (text.empty() ? "" : ", ") + e.AsString();
  } else if (v.IsList()) {
    (void)lang::json::Write(text, v);
  } else {
    text = lang::Sprint(v);
  }
  out += name + ": " + text + "\n";
}

// One record, through its JSON form (names as the record's tags give them,
// empty members already left out where the record says so).
std::string RecordText(const lang::Value& record) {
  std::string json;
  if (lang::json::Write(json, record)) return lang::Sprint(record);
  auto parsed = lang::json::Parse(json);
  if (!parsed || !parsed->IsMapLike()) return lang::Sprint(record);
  const lang::Map& fields = parsed->AsMap();
  std::string out;
  for (std::string_view name : kFirstFields) {
    if (auto it = fields.find(std::string(name)); it != fields.end()) Lines(out, it->first, it->second);
  }
  for (const auto& [name, value] : fields) {
    if (std::ranges::find(kFirstFields, name) != kFirstFields.end()) continue;
    Lines(out, name, value);
  }
  return out;
}

}  // namespace

std::string ReferenceText(const lang::Value& v) {
  if (v.IsString()) return v.AsString();
  if (v.IsRecord() || v.IsMapLike()) return RecordText(v);
  if (!v.IsList()) return lang::Sprint(v);
  std::string out;
  for (const lang::Value& item : v.AsList()) {
    if (!out.empty()) out += "\n";
    out += item.IsString() ? item.AsString() + "\n" : RecordText(item);
  }
  return out;
}

}  // namespace modules::assistant::llmchain
