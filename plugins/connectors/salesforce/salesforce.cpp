/*
 * Turns Salesforce records into connector documents and hands them to the plugin one at a time.
 * Plugin::Fetch fills a Config from the datasource and the connector, then builds a Run that owns
 * the REST client for that single pass. The run authenticates first, emits the folder documents,
 * and then queries the standard objects and, if enabled, the custom ones. Each record goes through
 * convertToDocumentWithHierarchy, which relies on the small per-type helpers at the top for
 * content, tags and icon. Cases take a longer path, because their feeds are fetched in batches and
 * attached before conversion.
 */
#include "plugins/connectors/salesforce/salesforce.h"

#include <algorithm>
#include <cctype>

#include "core/connector_document.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/lang/utf8.h"
#include "framework/core/util/cert/crypto.h"
#include "plugins/connectors/hierarchy.h"

namespace plugins::connectors::salesforce {

namespace global = framework::core::global;
namespace cert = framework::core::util::cert;

// OAuth is left out of the described fields: the credentials belong to the connector, and Fetch
// fills them in through extractOAuthConfig.
DESCRIBE_RECORD(Config, NO_BASES,
                (StandardObjectsToSync, R"(config:"standard_objects_to_sync" json:"standard_objects_to_sync")"),
                (SyncCustomObjects, R"(config:"sync_custom_objects" json:"sync_custom_objects")"),
                (CustomObjectsToSync, R"(config:"custom_objects_to_sync" json:"custom_objects_to_sync")"));

namespace {

// The order here is the order in which folders are emitted and objects are queried. It is also the
// default selection when the datasource names no standard objects.
constexpr const char* kStandardObjects[] = {"Account", "Opportunity", "Contact", "Lead", "Campaign", "Case"};
constexpr std::string_view kStandardGroup = "Standard Objects";
constexpr std::string_view kCustomGroup = "Custom Objects";
constexpr std::string_view kFolderIcon = "font_filetype-folder";

// Ignores ASCII case, so "account" counts as standard. TagsOf, IconOf and ContentFieldsOf compare
// exactly, so that same spelling gets the default icon and the default content fields.
bool IsStandard(std::string_view name) {
  return std::any_of(std::begin(kStandardObjects), std::end(kStandardObjects),
                     [&](std::string_view s) { return lang::EqualFoldASCII(s, name); });
}

std::string GroupOf(std::string_view name) { return std::string(IsStandard(name) ? kStandardGroup : kCustomGroup); }

// A missing key, a null and a value that is not a string all come back as "", so callers test for
// emptiness alone.
std::string Str(const Record& r, std::string_view key) {
  auto it = r.find(key);
  return it != r.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

// Returns nullptr for a missing key and for an explicit null alike. The pointer refers into the
// record and is valid only as long as the record keeps that entry.
const lang::Value* Field(const Record& r, std::string_view key) {
  auto it = r.find(key);
  return it == r.end() || it->second.IsNull() ? nullptr : &it->second;
}

using Formatter = std::string (*)(const lang::Value&);
// One line of a document's content. With Format set, that function builds the whole line and Label
// is not used; otherwise the value must be a non-empty string, and an empty Label means it is
// written without a prefix.
struct ContentField {
  const char* FieldName;
  const char* Label;
  Formatter Format;
};

// A formatter returns "" to say that no line should be written. An address that arrives as a
// structured value rather than a string therefore adds nothing to the content.
std::string BillingAddress(const lang::Value& v) {
  return v.IsString() && !v.AsString().empty() ? "Billing Address: " + v.AsString() : "";
}
// Only true yields a line; an inactive campaign is not mentioned.
std::string ActiveCampaign(const lang::Value& v) { return v.IsBool() && v.AsBool() ? "Active Campaign" : ""; }
std::string ClosedStatus(const lang::Value& v) {
  if (!v.IsBool()) return "";
  return v.AsBool() ? "Status: Closed" : "Status: Open";
}

// The order of the entries is the order of the lines in the content. The returned reference points
// at a function-local static, so callers may keep it. The transparent std::less<> lets find take a
// string_view without building a string.
const std::vector<ContentField>& ContentFieldsOf(std::string_view type) {
  static const std::map<std::string, std::vector<ContentField>, std::less<>> kTable = {
      {"Account", {{"Description", "", nullptr}, {"Website", "Website", nullptr}, {"Type", "Type", nullptr},
                   {"BillingAddress", "", BillingAddress}}},
      {"Opportunity", {{"Description", "", nullptr}, {"StageName", "Stage", nullptr}}},
      {"Contact", {{"Description", "", nullptr}, {"Email", "Email", nullptr}, {"Phone", "Phone", nullptr},
                   {"Title", "Title", nullptr}}},
      {"Lead", {{"Description", "", nullptr}, {"Company", "Company", nullptr}, {"Email", "Email", nullptr},
                {"Phone", "Phone", nullptr}, {"Status", "Status", nullptr}}},
      {"Campaign", {{"Description", "", nullptr}, {"Type", "Type", nullptr}, {"Status", "Status", nullptr},
                    {"IsActive", "", ActiveCampaign}}},
      {"Case", {{"Description", "", nullptr}, {"CaseNumber", "Case Number", nullptr}, {"Status", "Status", nullptr},
                {"IsClosed", "", ClosedStatus}}},
  };
  // Used for custom objects and any other type without an entry: only the description becomes
  // content.
  static const std::vector<ContentField> kDefault = {{"Description", "", nullptr}};
  auto it = kTable.find(type);
  return it == kTable.end() ? kDefault : it->second;
}

// The first `max` bytes, cut back to a code-point boundary.
std::string CutUTF8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // Here s is longer than max, so s[n] is a valid index: it is the first byte to be dropped. While
  // that byte is a continuation byte (10xxxxxx) the cut would split a character, so it moves left.
  // With 199 ASCII bytes, then C3 A9, and max 200, s[200] is A9, so n becomes 199 and the whole
  // character goes.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The type itself is the first tag, and a field that is empty or not a string adds none. An
// Account with Type "Partner" and Rating "Hot" gives "Account", "Partner", "rating:Hot".
std::vector<std::string> TagsOf(const Record& r, const std::string& type) {
  std::vector<std::string> tags{type};
  auto add = [&](const std::string& prefix, const std::string& key) {
    if (std::string v = Str(r, key); !v.empty()) tags.push_back(prefix + v);
  };
  if (type == "Account") {
    add("", "Type");
    add("rating:", "Rating");
  } else if (type == "Opportunity") {
    add("stage:", "StageName");
  } else if (type == "Contact") {
    add("source:", "LeadSource");
  } else if (type == "Lead") {
    add("source:", "LeadSource");
    add("status:", "Status");
  } else if (type == "Campaign") {
    add("", "Type");
    add("status:", "Status");
  } else if (type == "Case") {
    add("status:", "Status");
    // Needs Field rather than Str, because IsClosed is a boolean and Str would return "" for it.
    if (const lang::Value* closed = Field(r, "IsClosed"); closed != nullptr && closed->IsBool()) {
      tags.emplace_back(closed->AsBool() ? "closed" : "open");
    }
  }
  return tags;
}

std::string IconOf(const std::string& type) {
  for (const char* s : kStandardObjects) {
    if (type == s) return lang::ToLowerASCII(type);
  }
  return "default";
}

}  // namespace

// Tries the written layouts first and falls back to reading the text as a Unix time. Nothing that
// parses as a date can reach the digit count below.
std::optional<lang::Time> getTime(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  static constexpr std::string_view kLayouts[] = {
      lang::kRFC3339, "2006-01-02 15:04:05", lang::kRFC3339, "2006-01-02T15:04:05.000-0700",
      "2006-01-02T15:04:05.000Z", "2006-01-02T15:04:05Z"};
  // The first layout that parses wins. A layout without an offset, such as the one with a space,
  // is read as UTC.
  for (std::string_view layout : kLayouts) {
    if (lang::Result<lang::Time> t = lang::ParseTime(layout, text)) return *t;
  }
  // Only plain digits may go on to stoll. "12ab", a signed number or a text of 20 digits gives
  // nullopt instead.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) || text.size() > 19) {
    return std::nullopt;
  }
  const int64_t n = std::stoll(std::string(text));
  using namespace std::chrono;
  const lang::Time epoch{};
  // The number of digits picks the unit: up to 10 is seconds, 13 milliseconds, 16 microseconds,
  // and above that nanoseconds. So "1700000000" and "1700000000123" are the same second, the
  // latter 123 ms further on.
  if (text.size() <= 10) return epoch + seconds(n);
  if (text.size() <= 13) return epoch + milliseconds(n);
  if (text.size() <= 16) return epoch + microseconds(n);
  // The explicit cast is needed if the clock's tick is coarser than a nanosecond, since chrono
  // does not convert implicitly with loss.
  return epoch + duration_cast<lang::Time::duration>(nanoseconds(n));
}

// Missing fields never make the conversion fail; each has a fallback, and only a null record gives
// no document. The steps build on one another: the title feeds the ID and the summary, and Created
// feeds Updated.
std::optional<core::Document> convertToDocumentWithHierarchy(const Record* record, const std::string& objectType,
                                                             const core::DataSource& datasource,
                                                             const std::string& instanceURL) {
  if (record == nullptr) return std::nullopt;
  const Record& r = *record;
  core::Document doc = core::NewConnectorDocument(datasource);
  doc.Type = objectType;
  // A case is titled by its subject, or by its number when the subject is empty. Every other type
  // uses Name.
  doc.Title = objectType == "Case" ? (Str(r, "Subject").empty() ? Str(r, "CaseNumber") : Str(r, "Subject"))
                                   : Str(r, "Name");
  doc.Icon = IconOf(objectType);
  // With an Id the hash covers "ds1-001A", so renaming the record keeps the document's ID. Without
  // one it covers datasource, type and title, as in "ds1-Case-0001", and then a changed title
  // gives a new ID. No Id also means no URL.
  const std::string id = Str(r, "Id");
  // The datasource is part of the id: two datasources over one organisation
  // must not overwrite each other's documents.
  doc.ID = id.empty() ? cert::MD5digest(lang::Sprintf("%s-%s-%s", datasource.ID, objectType, doc.Title))
                      : cert::MD5digest(datasource.ID + "-" + id);
  if (!id.empty()) doc.URL = lang::Sprintf("%s/%s", instanceURL, id);
  doc.Created = getTime(Str(r, "CreatedDate"));
  // An absent or unreadable creation date becomes the time of this run, so Created is set before
  // Updated may copy it.
  if (!doc.Created) doc.Created = lang::Now();
  doc.Updated = getTime(Str(r, "LastModifiedDate"));
  if (!doc.Updated) doc.Updated = doc.Created;
  std::string content;
  for (const ContentField& f : ContentFieldsOf(objectType)) {
    const lang::Value* v = Field(r, f.FieldName);
    // Null and missing fields are skipped before a formatter sees them, so formatters need only
    // check the type.
    if (v == nullptr) continue;
    std::string line;
    if (f.Format != nullptr) {
      line = f.Format(*v);
    } else if (v->IsString() && !v->AsString().empty()) {
      // Strings only: a number or boolean in a field without a formatter produces no line.
      line = std::string(f.Label).empty() ? v->AsString() : std::string(f.Label) + ": " + v->AsString();
    }
    // The newline goes in front of every line but the first, so skipped fields leave no blank
    // lines and the content has no trailing newline.
    if (!line.empty()) content += (content.empty() ? "" : "\n") + line;
  }
  doc.Content = content;
  const std::string description = Str(r, "Description");
  if (description.empty()) {
    doc.Summary = doc.Title;
  } else {
    // The limit counts bytes and excludes the dots: 200 bytes are kept whole, while 201 ASCII
    // bytes become 200 plus "...".
    doc.Summary = description.size() <= kSummaryBytes ? description : CutUTF8(description, kSummaryBytes) + "...";
  }
  doc.Tags = TagsOf(r, objectType);
  // Owner is engaged even when the record has none, which lets the assignments below dereference
  // it.
  doc.Owner = core::UserInfo{};
  if (const lang::Value* owner = Field(r, "Owner"); owner != nullptr && owner->IsMapLike()) {
    const lang::Value* name = owner->Find("Name");
    const lang::Value* oid = owner->Find("Id");
    doc.Owner->UserName = name != nullptr && name->IsString() ? name->AsString() : "";
    doc.Owner->UserID = oid != nullptr && oid->IsString() ? oid->AsString() : "";
  }
  const bool standard = IsStandard(objectType);
  doc.Subcategory = objectType;
  // The path must name the same group and type as the folders from createSObjectDirectories, or
  // records would not sit beneath them. For an Account it gives the category "/Standard
  // Objects/Account/".
  SetDocumentHierarchy(doc, {GroupOf(objectType), objectType});
  doc.Metadata["sobject_type"] = lang::Value(objectType);
  doc.Metadata["is_standard"] = lang::Value(standard);
  // The whole record travels along, including the "Feeds" entry that processCaseWithFeeds adds
  // before converting.
  doc.Payload.insert(r.begin(), r.end());
  return doc;
}

namespace {

// One run over one datasource.
class Run {
 public:
  // Both object lists in cfg must already hold a value, because wanted and customObjects
  // dereference them unchecked. The connector and datasource are kept as references and have to
  // outlive the run, whereas cfg is copied into both the run and its client.
  Run(Plugin* plugin, pipeline::Context* ctx, const core::Connector& connector, const core::DataSource& datasource,
      Config cfg)
      : plugin_(plugin), ctx_(ctx), connector_(connector), datasource_(datasource), cfg_(cfg), client_(cfg) {}

  // Authentication comes first because every later step queries the service. Folders are emitted
  // before any record. An object that is not queryable is skipped with a warning, but a failed
  // check or query ends the run, leaving the remaining objects unprocessed.
  lang::error processSalesforceData() {
    const lang::Context ctx = ctx_->CancelContext();
    if (lang::error err = client_.Authenticate(ctx)) return lang::Errorf("failed to authenticate with Salesforce: %v", err);
    lang::Result<std::vector<std::string>> queryable = client_.GetQueryableSObjects(ctx);
    if (!queryable) return lang::Errorf("failed to get queryable objects: %v", queryable.error());
    LOG_INFOF("[%s connector] found %d queryable objects: %v", kName, queryable->size(), *queryable);
    createSObjectDirectories(ctx);
    for (const char* name : kStandardObjects) {
      // A shutdown ends the run early without an error. It is checked between objects, so an
      // object already started is completed.
      if (global::ShuttingDown()) return nullptr;
      if (!wanted(name)) continue;
      lang::Result<bool> ok = client_.IsQueryable(ctx, name);
      if (!ok) return lang::Errorf("failed to check if object %s is queryable: %v", name, ok.error());
      if (!*ok) {
        LOG_WARNF("[%s connector] object %s is not queryable, skipping", kName, name);
        continue;
      }
      if (lang::error err = processObjectType(ctx, name)) return err;
    }
    if (cfg_.SyncCustomObjects) return processCustomObjects(ctx);
    return nullptr;
  }

  int TokenRequests() const { return client_.TokenRequests(); }

 private:
  // An empty list selects all six objects, just like an unset one. Names are compared exactly,
  // including case.
  bool wanted(const std::string& name) const {
    const auto& list = *cfg_.StandardObjectsToSync;
    return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
  }

  // The configured custom objects ("*": the organisation's); errors of the
  // listing are the caller's to report.
  lang::Result<std::vector<std::string>> customObjects(const lang::Context& ctx, bool logIt) {
    const auto& list = *cfg_.CustomObjectsToSync;
    if (list.empty()) {
      LOG_INFOF("[%s connector] sync custom objects is enabled, but no custom objects", kName);
      return std::vector<std::string>();
    }
    if (list.size() == 1 && list[0] == "*") {
      lang::Result<std::vector<std::string>> all = client_.GetCustomObjects(ctx);
      if (all && logIt) LOG_INFOF("[%s connector] fetching all custom objects: %v", kName, *all);
      return all;
    }
    if (logIt) LOG_INFOF("[%s connector] fetching configured custom objects: %v", kName, list);
    return list;
  }

  lang::error processCustomObjects(const lang::Context& ctx) {
    lang::Result<std::vector<std::string>> names = customObjects(ctx, true);
    if (!names) return lang::Errorf("failed to get custom objects: %v", names.error());
    for (const std::string& name : *names) {
      if (global::ShuttingDown()) return nullptr;
      if (lang::error err = processObjectType(ctx, name)) return err;
    }
    return nullptr;
  }

  // Failures here cost only a folder: they are logged and the next name is tried. The same lookups
  // are repeated when the records are processed, and there an error stops the run.
  void createSObjectDirectories(const lang::Context& ctx) {
    const std::string host = client_.HostURL();
    emit(CreateDocumentWithHierarchy("folder", kFolderIcon, kStandardGroup, host, 0, {}, datasource_, "standard_objects"));
    if (cfg_.SyncCustomObjects) {
      emit(CreateDocumentWithHierarchy("folder", kFolderIcon, kCustomGroup, host, 0, {}, datasource_, "custom_objects"));
    }
    std::vector<std::string> types;
    for (const char* name : kStandardObjects) {
      if (!wanted(name)) continue;
      lang::Result<bool> ok = client_.IsQueryable(ctx, name);
      if (!ok) {
        LOG_WARNF("[%s connector] failed to check if object %s is queryable: %v", kName, name, ok.error());
        continue;
      }
      if (*ok) types.emplace_back(name);
    }
    if (cfg_.SyncCustomObjects) {
      lang::Result<std::vector<std::string>> custom = customObjects(ctx, false);
      if (!custom) {
        LOG_ERRORF("[%s connector] failed to get custom objects: %v", kName, custom.error());
      } else {
        types.insert(types.end(), custom->begin(), custom->end());
      }
    }
    for (const std::string& name : types) {
      // GroupOf supplies the parent, so the type folder hangs below one of the two group folders
      // emitted above, which have an empty parent path.
      core::Document doc = CreateDocumentWithHierarchy("folder", kFolderIcon, name, host, 0, {GroupOf(name)},
                                                       datasource_, "sobject_" + lang::ToLowerASCII(name));
      doc.Metadata["sobject_type"] = lang::Value(name);
      doc.Metadata["is_standard"] = lang::Value(IsStandard(name));
      emit(std::move(doc));
      LOG_DEBUGF("[%s connector] created directory for SObject type: %s", kName, name);
    }
  }

  lang::error processObjectType(const lang::Context& ctx, const std::string& name) {
    LOG_DEBUGF("[%s connector] processing object type: %s", kName, name);
    // Case is diverted whichever list named it, so its feeds are attached on every route.
    if (name == "Case") return processCaseWithFeeds(ctx);
    lang::Result<std::vector<Record>> records = client_.QueryObject(ctx, name);
    if (!records) return lang::Errorf("failed to query object %s: %v", name, records.error());
    const std::string instance = client_.InstanceURL();
    for (const Record& r : *records) {
      if (std::optional<core::Document> doc = convertToDocumentWithHierarchy(&r, name, datasource_, instance)) {
        emit(std::move(*doc));
      }
    }
    LOG_DEBUGF("[%s connector] processed %d records for object type: %s", kName, records->size(), name);
    return nullptr;
  }

  // Feeds are an extra: if the CaseFeed check fails, or CaseFeed is not queryable, the cases are
  // still emitted without them. Only a failure of the Case query itself is returned.
  lang::error processCaseWithFeeds(const lang::Context& ctx) {
    LOG_DEBUGF("[%s connector] processing Case objects with Feeds", kName);
    lang::Result<std::vector<Record>> cases = client_.QueryObject(ctx, "Case");
    if (!cases) return lang::Errorf("failed to query Case objects: %v", cases.error());
    std::map<std::string, lang::List> feeds;
    if (!cases->empty()) {
      lang::Result<bool> ok = client_.IsQueryable(ctx, "CaseFeed");
      if (!ok) {
        LOG_WARNF("[%s connector] failed to check if CaseFeed is queryable: %v", kName, ok.error());
      } else if (*ok) {
        std::vector<std::string> ids;
        for (const Record& c : *cases) {
          if (std::string id = Str(c, "Id"); !id.empty()) ids.push_back(id);
        }
        if (!ids.empty()) feeds = getCaseFeedsByCaseId(ctx, ids);
      }
    }
    const std::string instance = client_.InstanceURL();
    for (Record& c : *cases) {
      // Must come before the conversion, which copies the record into the payload. Cases without
      // feed rows get no "Feeds" key at all.
      if (auto it = feeds.find(Str(c, "Id")); it != feeds.end()) c["Feeds"] = lang::Value(it->second);
      if (std::optional<core::Document> doc = convertToDocumentWithHierarchy(&c, "Case", datasource_, instance)) {
        emit(std::move(*doc));
      }
    }
    LOG_DEBUGF("[%s connector] processed %d Case records with Feeds", kName, cases->size());
    return nullptr;
  }

  // Groups the feed rows by their ParentId, keeping the order in which they arrive. The IDs are
  // split so that no statement names more than kCaseFeedBatch cases: 1700 IDs make batches of 800,
  // 800 and 100.
  std::map<std::string, lang::List> getCaseFeedsByCaseId(const lang::Context& ctx, const std::vector<std::string>& ids) {
    std::map<std::string, lang::List> out;
    for (size_t start = 0; start < ids.size(); start += kCaseFeedBatch) {
      std::vector<std::string> batch(ids.begin() + start, ids.begin() + std::min(ids.size(), start + kCaseFeedBatch));
      lang::Result<std::string> statement = client_.caseFeedsQuery(ctx, batch);
      // A failure to build the statement is turned into a failed result, so both kinds of error
      // share the branch below. That branch drops this batch alone and goes on with the next.
      lang::Result<std::vector<Record>> rows =
          statement ? client_.QueryWithSOQL(ctx, *statement) : lang::Result<std::vector<Record>>(lang::Fail(statement.error()));
      if (!rows) {
        LOG_WARNF("[%s connector] failed to query case feeds for batch: %v", kName, rows.error());
        continue;
      }
      for (const Record& row : *rows) {
        auto parent = row.find("ParentId");
        if (parent != row.end() && parent->second.IsString()) out[parent->second.AsString()].push_back(lang::Value(row));
      }
    }
    return out;
  }

  void emit(core::Document doc) { plugin_->Collect(ctx_, connector_, datasource_, std::move(doc)); }

  Plugin* plugin_;
  pipeline::Context* ctx_;
  const core::Connector& connector_;
  const core::DataSource& datasource_;
  Config cfg_;
  SalesforceClient client_;
};

// A value that is not a string counts as missing. The checks run in a fixed order, so the error
// names the first missing key, and out may be partly filled when an error is returned.
lang::error extractOAuthConfig(const core::Connector& connector, OAuthConfig& out) {
  auto take = [&](const char* key) {
    auto it = connector.Config.find(key);
    return it != connector.Config.end() && it->second.IsString() ? it->second.AsString() : std::string();
  };
  out.Domain = take("domain");
  out.ClientID = take("client_id");
  out.ClientSecret = take("client_secret");
  if (out.Domain.empty()) return lang::Errorf("domain is required for connector");
  if (out.ClientID.empty()) return lang::Errorf("client_id is required for connector");
  if (out.ClientSecret.empty()) return lang::Errorf("client_secret is required for connector");
  return nullptr;
}

}  // namespace

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  LOG_DEBUGF("[%s connector] handling datasource: %v", kName, datasource.Name);
  // Defaults have to be in place before the Run is built. An unset standard list becomes all six
  // names, while an unset custom list becomes empty and selects nothing.
  if (!cfg.StandardObjectsToSync) cfg.StandardObjectsToSync.emplace(std::begin(kStandardObjects), std::end(kStandardObjects));
  if (!cfg.CustomObjectsToSync) cfg.CustomObjectsToSync.emplace();
  if (lang::error err = extractOAuthConfig(connector, cfg.OAuth)) {
    return lang::Errorf("failed to extract OAuth configuration: %v", err);
  }
  Run run(this, ctx, connector, datasource, cfg);
  lang::error err = run.processSalesforceData();
  // Logged before the error is looked at, so the count of token requests also appears for failed
  // runs.
  LOG_DEBUGF("[%s connector] token requests: %d", kName, run.TokenRequests());
  if (err) return err;
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", kName, datasource.Name);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::salesforce
