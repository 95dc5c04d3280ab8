#include "plugins/connectors/common/transformer.h"

#include <cmath>

#include "core/connector_document.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/numbers.h"

namespace plugins::connectors::common {

namespace util = framework::core::util;

namespace {

}  // namespace

std::string TextOf(const lang::Value& v) {
  if (v.IsString() || v.IsBytes()) return v.AsString();
  return lang::Sprint(v);
}

core::Document MappedDocument(const lang::Map& record, const core::DataSource* datasource,
                              const FieldMapping& fieldMapping) {
  core::Document doc = datasource != nullptr ? core::NewConnectorDocument(*datasource) : core::Document();
  if (!fieldMapping.Enabled || !fieldMapping.Mapping) return doc;
  Transformer t;
  t.SourceRecord = record;
  t.Transform(&doc, *fieldMapping.Mapping);
  if (!doc.ID.empty()) {
    doc.ID = lang::Sprintf("%s-%s", datasource != nullptr ? datasource->ID : "", doc.ID);
    if (fieldMapping.IDHashable()) doc.ID = util::cert::MD5digest(doc.ID);
  }
  return doc;
}

lang::Result<lang::Time> parseTime(std::string_view text) {
  static constexpr std::string_view kLayouts[] = {
      "2006-01-02 15:04:05", "2006-01-02", lang::kRFC3339Nano, lang::kRFC3339, "2006-01-02 15:04:05.999999999",
  };
  for (std::string_view layout : kLayouts) {
    if (auto t = lang::ParseTime(layout, text)) return *t;
  }
  return lang::Fail(lang::Errorf("could not parse '%s' with any known layouts", text));
}

bool isUserEmpty(const std::optional<core::UserInfo>& user) {
  return !user || (user->UserAvatar.empty() && user->UserName.empty() && user->UserID.empty());
}

const lang::Value* Transformer::Lookup(std::string_view column) const {
  auto it = SourceRecord.find(column);
  if (it == SourceRecord.end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

std::string Transformer::getString(std::string_view column) {
  const lang::Value* v = Lookup(column);
  if (v == nullptr) return "";
  UsedKeys.emplace(column);
  return TextOf(*v);
}

std::vector<std::string> Transformer::getStringSlice(std::string_view column) {
  const lang::Value* v = Lookup(column);
  if (v == nullptr) return {};
  UsedKeys.emplace(column);
  std::vector<std::string> out;
  if (v->IsString() || v->IsBytes()) {
    if (!v->AsString().empty()) out.push_back(v->AsString());
    return out;
  }
  if (v->IsList()) {
    for (const lang::Value& item : v->AsList()) {
      std::string text = TextOf(item);
      if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
  }
  std::string text = lang::Sprint(*v);
  LOG_WARNF("unexpected type %T for string slice column '%s', converting to single string: %s", *v, column, text);
  if (!text.empty()) out.push_back(std::move(text));
  return out;
}

std::optional<lang::Time> Transformer::getTime(std::string_view column) {
  const lang::Value* v = Lookup(column);
  if (v == nullptr) return std::nullopt;
  if (v->kind() == lang::Kind::Time) {
    UsedKeys.emplace(column);
    return v->AsTime();
  }
  if (v->IsString() || v->IsBytes()) {
    auto t = parseTime(v->AsString());
    if (!t) {
      LOG_WARNF("error parsing time string '%s' for column '%s': %v", v->AsString(), column, t.error());
      return std::nullopt;
    }
    UsedKeys.emplace(column);
    return *t;
  }
  LOG_WARNF("unsupported type for time conversion: %T for column '%s'", *v, column);
  return std::nullopt;
}

int64_t Transformer::getInt(std::string_view column) {
  const lang::Value* v = Lookup(column);
  if (v == nullptr) return 0;
  UsedKeys.emplace(column);
  if (v->IsSignedInt()) return v->AsInt();
  if (v->IsFloat()) {
    const double f = v->AsFloat();
    if (std::isfinite(f) && std::fabs(f) < 9.2e18) return static_cast<int64_t>(std::trunc(f));
  }
  const bool text = v->IsString() || v->IsBytes();
  const std::string form = TextOf(*v);
  auto parsed = util::ToInt64(form);
  if (parsed) return *parsed;
  if (text) {
    LOG_WARNF("error parsing int string '%s' for column '%s': %v", form, column, parsed.error());
  } else {
    LOG_WARNF("error parsing int from unsupported type %T for column '%s': %v", *v, column, parsed.error());
  }
  // Not consumed: the raw value goes to the payload.
  UsedKeys.erase(std::string(column));
  return 0;
}

lang::Value Transformer::getRaw(std::string_view column) {
  const lang::Value* v = Lookup(column);
  if (v == nullptr) return lang::Value();
  UsedKeys.emplace(column);
  return *v;
}

core::UserInfo Transformer::getUser(const UserInfo& columns) {
  core::UserInfo user;
  user.UserAvatar = getString(columns.Avatar);
  user.UserName = getString(columns.UserName);
  user.UserID = getString(columns.UserID);
  return user;
}

void Transformer::Transform(core::Document* doc, const Mapping& m) {
  doc->ID = getString(m.ID);
  doc->Title = getString(m.Title);
  doc->URL = getString(m.URL);
  doc->Summary = getString(m.Summary);
  doc->Content = getString(m.Content);
  doc->Icon = getString(m.Icon);
  doc->Category = getString(m.Category);
  doc->Subcategory = getString(m.Subcategory);
  doc->Created = getTime(m.Created);
  doc->Updated = getTime(m.Updated);
  doc->Cover = getString(m.Cover);
  doc->Type = getString(m.Type);
  doc->Lang = getString(m.Lang);
  doc->Thumbnail = getString(m.Thumbnail);
  doc->Tags = getStringSlice(m.Tags);
  doc->Size = getInt(m.Size);

  std::optional<core::UserInfo> owner = getUser(m.Owner);
  doc->Owner = isUserEmpty(owner) ? std::nullopt : owner;

  doc->Metadata.clear();
  for (const KVPair& pair : m.Metadata) {
    if (!pair.Name.empty()) doc->Metadata[pair.Name] = getRaw(pair.GetValue());
  }
  doc->Payload.clear();
  for (const KVPair& pair : m.Payload) {
    if (!pair.Name.empty()) doc->Payload[pair.Name] = getRaw(pair.GetValue());
  }

  core::EditorInfo editor;
  editor.Timestamp = getTime(m.LastUpdatedBy.Timestamp);
  std::optional<core::UserInfo> editorUser = getUser(m.LastUpdatedBy.User);
  if (!isUserEmpty(editorUser)) editor.User = editorUser;
  doc->LastUpdatedBy = editor;

  for (const auto& [column, value] : SourceRecord) {
    if (!UsedKeys.contains(column)) doc->Payload[column] = value;
  }
}

}  // namespace plugins::connectors::common
