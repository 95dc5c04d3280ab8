/*
 * Reads Salesforce data over its REST API: it obtains a client-credentials token, learns which
 * objects and fields the organisation exposes, builds SOQL statements from them and gathers the
 * result pages into records. QueryObject joins the two halves, with buildSOQLQuery composing the
 * statement and QueryWithSOQL sending it. Authenticate has to succeed first, because request URLs
 * are built from the instance URL that the token answer delivers. Token, expiry and instance URL
 * are shared under tokenMu_. The describe caches and the stored join text are filled outside that
 * lock, so calls that reach them must not overlap.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/url_escape.h"
#include "plugins/connectors/common/rest/rest.h"
#include "plugins/connectors/salesforce/salesforce.h"

namespace plugins::connectors::salesforce {

namespace httpclient = framework::core::api::httpclient;
namespace rest = plugins::connectors::common::rest;
namespace util = framework::core::util;

namespace {

// Spelling matters here: names from the object listing are compared exactly. Membership also
// decides whether an object's described fields are narrowed to kRelevantFields.
constexpr std::string_view kRelevantObjects[] = {
    "Account",         "Campaign", "Case",     "CaseComment", "CaseFeed",     "Contact", "ContentDocument",
    "ContentDocumentLink", "ContentVersion", "EmailMessage", "FeedComment", "Lead", "Opportunity", "User"};
// Filter for the described fields of the relevant objects, matched by exact name. A field
// requested for one of those objects has to stand here too, or SelectQueryableFields drops it.
const std::vector<std::string> kRelevantFields = {
    "AccountId", "BccAddress", "BillingAddress", "Body", "CaseNumber", "CcAddress", "CommentBody", "CommentCount",
    "Company", "ContentSize", "ConvertedAccountId", "ConvertedContactId", "ConvertedDate", "ConvertedOpportunityId",
    "Department", "Description", "Email", "EndDate", "FileExtension", "FirstOpenedDate", "FromAddress", "FromName",
    "IsActive", "IsClosed", "IsDeleted", "LastEditById", "LastEditDate", "LastModifiedById",
    "LatestPublishedVersionId", "LeadSource", "LinkUrl", "MessageDate", "Name", "OwnerId", "ParentId", "Phone",
    "PhotoUrl", "Rating", "StageName", "StartDate", "Status", "StatusParentId", "Subject", "TextBody", "Title",
    "ToAddress", "Type", "UserType", "VersionDataUrl", "VersionNumber", "Website"};
constexpr std::string_view kExtensions[] = {
    ".txt", ".py",  ".rst", ".html", ".markdown", ".json", ".xml",  ".csv",  ".md",   ".ppt",  ".rtf",
    ".docx", ".odt", ".xls", ".xlsx", ".rb",      ".paper", ".sh",  ".pptx", ".pdf",  ".doc",  ".aspx",
    ".xlsb", ".xlsm", ".tsv", ".svg", ".msg",     ".potx", ".vsd",  ".vsdx", ".vsdm"};
// These relationship paths go into statements without a check against the describe cache. They
// contain a dot, so IsIdentifier would keep them out of that cache.
const std::vector<std::string> kCreatedBy = {"CreatedBy.Id", "CreatedBy.Name", "CreatedBy.Email"};
const std::vector<std::string> kOwner = {"Owner.Id", "Owner.Name", "Owner.Email"};
const std::vector<std::string> kParent = {"Parent.Id", "Parent.Name"};

// Names from the API are compared exactly; ignoreCase serves names handed in by a caller.
bool IsRelevant(std::string_view name, bool ignoreCase) {
  return std::any_of(std::begin(kRelevantObjects), std::end(kRelevantObjects),
                     [&](std::string_view o) { return ignoreCase ? lang::EqualFoldASCII(o, name) : o == name; });
}

// A name the organisation gave (object or field): letters, digits and "_",
// starting with a letter. Anything else never enters a statement.
bool IsIdentifier(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  // The cast is needed because the cctype functions are undefined for negative char values, which
  // bytes outside ASCII can be.
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool IsCustomObject(std::string_view name) { return name.ends_with("__c"); }

// A missing member and one of another type both give the empty string, so callers cannot tell them
// apart from an empty value.
std::string StringMember(const lang::Value& v, std::string_view key) {
  const lang::Value* m = v.Find(key);
  return m != nullptr && m->IsString() ? m->AsString() : std::string();
}

bool BoolMember(const lang::Value& v, std::string_view key) {
  const lang::Value* m = v.Find(key);
  return m != nullptr && m->IsBool() && m->AsBool();
}

const lang::List* ListMember(const lang::Value& v, std::string_view key) {
  const lang::Value* m = v.Find(key);
  return m != nullptr && m->IsList() ? &m->AsList() : nullptr;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Quotes the text for a statement, so O'Hara becomes 'O\'Hara'. The backslash is escaped as well;
// otherwise a text ending in one would swallow the closing quote.
std::string SoqlLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

SalesforceSoqlBuilder& SalesforceSoqlBuilder::WithId() {
  fields_.emplace_back("Id");
  return *this;
}
SalesforceSoqlBuilder& SalesforceSoqlBuilder::WithDefaultMetafields() {
  fields_.emplace_back("CreatedDate");
  fields_.emplace_back("LastModifiedDate");
  return *this;
}
SalesforceSoqlBuilder& SalesforceSoqlBuilder::WithFields(const std::vector<std::string>& fields) {
  fields_.insert(fields_.end(), fields.begin(), fields.end());
  return *this;
}
// A later condition replaces an earlier one instead of being combined with it, and an empty one
// leaves the clause as it was.
SalesforceSoqlBuilder& SalesforceSoqlBuilder::WithWhere(std::string_view condition) {
  if (!condition.empty()) where_ = lang::Sprintf("WHERE %s", condition);
  return *this;
}
SalesforceSoqlBuilder& SalesforceSoqlBuilder::WithOrderBy(std::string_view order) {
  if (!order.empty()) orderBy_ = lang::Sprintf("ORDER BY %s", order);
  return *this;
}
// Zero or a negative limit adds no clause, which leaves the statement unlimited unless a limit was
// set before.
SalesforceSoqlBuilder& SalesforceSoqlBuilder::WithLimit(int limit) {
  if (limit > 0) limit_ = lang::Sprintf("LIMIT %d", limit);
  return *this;
}
// A child query is an entry of the select list in SOQL, so it is stored among the fields and
// appears in call order. Empty text is skipped, which lets callers pass a join that turned out to
// be unavailable.
SalesforceSoqlBuilder& SalesforceSoqlBuilder::WithJoin(std::string_view subQuery) {
  if (!subQuery.empty()) fields_.push_back("(\n" + std::string(subQuery) + ")\n");
  return *this;
}

// Puts the statement together, or returns the empty string when no field was added. Fields Id,
// Name, Id on Account give "SELECT Id, Name", a line break and "FROM Account".
std::string SalesforceSoqlBuilder::Build() const {
  if (fields_.empty()) return "";
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const std::string& f : fields_) {
    // The set only detects repeats while the vector keeps first-seen order. The comparison is
    // case-sensitive, so "Id" and "id" would both stay.
    if (seen.insert(f).second) unique.push_back(f);
  }
  std::string fields;
  for (size_t i = 0; i < unique.size(); ++i) fields += (i == 0 ? "" : ", ") + unique[i];
  std::string out = lang::Sprintf("SELECT %s", fields) + "\n" + lang::Sprintf("FROM %s", tableName_);
  // SOQL expects WHERE, ORDER BY and LIMIT in this order, whatever order the builder calls came
  // in.
  for (const std::string* clause : {&where_, &orderBy_, &limit_}) {
    if (!clause->empty()) out += "\n" + *clause;
  }
  return out;
}

SalesforceClient::SalesforceClient(Config config) : config_(std::move(config)) {}

std::string SalesforceClient::HostURL() const { return "https://" + config_.OAuth.Domain; }

// Returns a copy made under the lock, since a token renewal may replace the string at any moment.
std::string SalesforceClient::InstanceURL() const {
  std::lock_guard lock(tokenMu_);
  return instanceURL_;
}

// Sends one request with the token as it stands, neither checking its expiry nor renewing it. Any
// HTTP status comes back as a Reply; an error means that the request itself could not be
// completed. Callers therefore have to look at Status themselves.
lang::Result<SalesforceClient::Reply> SalesforceClient::makeRequest(
    const lang::Context& ctx, const std::string& method, const std::string& url, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  httpclient::Request req;
  req.Method = method;
  req.URL = rest::internal::Rewrite(url);
  req.Body = body;
  {
    // The lock covers only the copying of the token, so other threads are not held up while the
    // request runs.
    std::lock_guard lock(tokenMu_);
    req.Header.emplace_back("Authorization", "Bearer " + accessToken_);
  }
  req.Header.emplace_back("Accept", "application/json");
  for (const auto& h : headers) req.Header.push_back(h);
  auto [timed, cancel] = lang::WithTimeout(ctx, lang::Duration::Seconds(kRequestTimeout.count()));
  lang::Result<httpclient::Response> res = httpclient::GetHttpClient(std::string(kName))->Do(timed, req);
  cancel();
  if (!res) return lang::Fail(lang::Errorf("failed to execute request: %w", res.error()));
  return Reply{res->StatusCode, std::move(res->Body)};
}

// The caller must hold tokenMu_, which stays locked during the token request; InstanceURL and
// makeRequest wait for it on other threads. Token, instance URL and expiry are replaced only after
// the answer has been decoded, so a failed attempt leaves the former values in place.
lang::error SalesforceClient::authenticateLocked(const lang::Context& ctx) {
  // Both credentials are escaped because a "&", "=" or "+" inside them would change the meaning of
  // the form body.
  const std::string body = "client_id=" + util::QueryEscape(config_.OAuth.ClientID) +
                           "&client_secret=" + util::QueryEscape(config_.OAuth.ClientSecret) +
                           "&grant_type=client_credentials";
  httpclient::Request req;
  req.Method = "POST";
  req.URL = rest::internal::Rewrite(HostURL() + "/services/oauth2/token");
  req.Body = body;
  req.Header = {{"Authorization", "Bearer " + accessToken_},
                {"Accept", "application/json"},
                {"Content-Type", "application/x-www-form-urlencoded"}};
  // Counted before sending, so failed attempts are included.
  ++tokenRequests_;
  auto [timed, cancel] = lang::WithTimeout(ctx, lang::Duration::Seconds(kRequestTimeout.count()));
  lang::Result<httpclient::Response> res = httpclient::GetHttpClient(std::string(kName))->Do(timed, req);
  cancel();
  if (!res) return lang::Errorf("failed to execute token request: %w", res.error());
  if (res->StatusCode != 200) return lang::Errorf("token request failed with status %d: %s", res->StatusCode, res->Body);
  lang::Result<lang::Value> answer = lang::json::Parse(res->Body);
  if (!answer || !answer->IsMapLike()) {
    return lang::Errorf("failed to decode token response: %w", answer ? lang::Errorf("not an object") : answer.error());
  }
  // Without a numeric expires_in the lifetime stays 0: the token counts as expired on arrival, and
  // the next unforced check asks for a new one.
  int64_t expires = 0;
  if (const lang::Value* e = answer->Find("expires_in"); e != nullptr && e->IsNumeric()) {
    if (!e->NumberToInt64(expires) && e->IsInteger()) expires = e->AsInt();
  }
  accessToken_ = StringMember(*answer, "access_token");
  // Trailing slashes go because every path appended to this URL starts with "/".
  instanceURL_ = StringMember(*answer, "instance_url");
  while (!instanceURL_.empty() && instanceURL_.back() == '/') instanceURL_.pop_back();
  // A negative lifetime is treated as 0, so the expiry never lies before the answer.
  tokenExpiry_ = lang::Now() + std::chrono::seconds(std::max<int64_t>(expires, 0));
  LOG_DEBUGF("[salesforce client] successfully authenticated, token expires at %v", tokenExpiry_);
  return nullptr;
}

// Requests a token even when the present one is still valid.
lang::error SalesforceClient::Authenticate(const lang::Context& ctx) {
  std::lock_guard lock(tokenMu_);
  return authenticateLocked(ctx);
}

lang::error SalesforceClient::ensureAuthenticated(const lang::Context& ctx, bool force) {
  // One renewal at a time: a second caller waits for the first one's token.
  std::lock_guard lock(tokenMu_);
  // The token is given up kRefreshMargin before its expiry, so that it does not run out while a
  // request is under way. With force set it is replaced regardless, for the case where the server
  // has refused a token that still looks valid here.
  if (!force && !accessToken_.empty() && lang::Now() <= tokenExpiry_ - kRefreshMargin) {
    return nullptr;
  }
  return authenticateLocked(ctx);
}

// Renews an expiring token first, then sends the request and repeats it once after a 401. A second
// 401 is returned as an ordinary Reply, so a persistent refusal cannot cause endless retries. The
// URL stays as the caller built it; the repeat differs only in its token.
lang::Result<SalesforceClient::Reply> SalesforceClient::makeAuthenticatedRequest(const lang::Context& ctx,
                                                                                  const std::string& url) {
  if (lang::error err = ensureAuthenticated(ctx, false)) return lang::Fail(err);
  lang::Result<Reply> res = makeRequest(ctx, "GET", url, "", {});
  if (res && res->Status == 401) {
    if (lang::error err = ensureAuthenticated(ctx, true)) return lang::Fail(err);
    res = makeRequest(ctx, "GET", url, "", {});
  }
  return res;
}

// A name that is not a plain identifier fails while the statement is built, before any request
// goes out.
lang::Result<std::vector<Record>> SalesforceClient::QueryObject(const lang::Context& ctx,
                                                                const std::string& objectName) {
  lang::Result<std::string> statement = buildSOQLQuery(ctx, objectName);
  if (!statement) return lang::Fail(statement.error());
  return QueryWithSOQL(ctx, *statement);
}

// Follows the result through all its pages and returns the records together. An error on any page
// fails the whole call, and the records read so far are dropped, so a caller never mistakes a
// partial result for a complete one.
lang::Result<std::vector<Record>> SalesforceClient::QueryWithSOQL(const lang::Context& ctx,
                                                                  const std::string& statement) {
  // Read once, so all pages come from the same instance even if a renewal changes the URL in
  // between.
  const std::string base = InstanceURL();
  const std::string url =
      base + lang::Sprintf("/services/data/%s/query", kAPIVersion) + "?q=" + util::QueryEscape(statement);
  std::vector<Record> records;
  // Appends the records of one page and returns the path of the next, which is empty on the last
  // page. Entries that are not objects are passed over. The decodeText argument is a format with
  // one %w, which lets first and later pages report different errors.
  auto take = [&](const std::string& body, const char* decodeText) -> lang::Result<std::string> {
    lang::Result<lang::Value> page = lang::json::Parse(body);
    if (!page || !page->IsMapLike()) {
      return lang::Fail(lang::Errorf(decodeText, page ? lang::Errorf("not an object") : page.error()));
    }
    if (const lang::List* list = ListMember(*page, "records")) {
      for (const lang::Value& r : *list) {
        if (r.IsMapLike()) records.push_back(r.AsMap());
      }
    }
    return StringMember(*page, "nextRecordsUrl");
  };
  lang::Result<Reply> first = makeAuthenticatedRequest(ctx, url);
  if (!first) return lang::Fail(first.error());
  if (first->Status != 200) {
    return lang::Fail(lang::Errorf("query failed with status %d: %s", first->Status, first->Body));
  }
  lang::Result<std::string> next = take(first->Body, "failed to decode query response: %w");
  if (!next) return lang::Fail(next.error());
  std::set<std::string> seen;
  // Three pages, for example, mean two passes: the first answer names page two, page two names
  // page three, and page three names nothing. The leading slash is required because the path is
  // appended directly to the instance URL and would otherwise run into its host name.
  while (!next->empty()) {
    // The next page hangs below the instance; a repeated one would loop.
    if (!next->starts_with("/") || !seen.insert(*next).second) {
      return lang::Fail(lang::Errorf("failed to fetch next page: %w", lang::Errorf("invalid nextRecordsUrl %q", *next)));
    }
    lang::Result<Reply> page = makeRequest(ctx, "GET", base + *next, "", {});
    if (!page) return lang::Fail(lang::Errorf("failed to fetch next page: %w", page.error()));
    if (page->Status != 200) {
      return lang::Fail(lang::Errorf("pagination failed with status %d: %s", page->Status, page->Body));
    }
    next = take(page->Body, "failed to decode paginated response: %w");
    if (!next) return lang::Fail(next.error());
  }
  return records;
}

// Fetches the complete object listing on each call; nothing is kept here. GetQueryableSObjects
// stores its own extract.
lang::Result<lang::Value> SalesforceClient::listSObjects(const lang::Context& ctx) {
  lang::Result<Reply> res =
      makeAuthenticatedRequest(ctx, InstanceURL() + lang::Sprintf("/services/data/%s/sobjects", kAPIVersion));
  if (!res) return lang::Fail(res.error());
  if (res->Status != 200) {
    return lang::Fail(lang::Errorf("describe request failed with status %d: %s", res->Status, res->Body));
  }
  lang::Result<lang::Value> answer = lang::json::Parse(res->Body);
  if (!answer || !answer->IsMapLike()) {
    return lang::Fail(
        lang::Errorf("failed to decode describe response: %w", answer ? lang::Errorf("not an object") : answer.error()));
  }
  return answer;
}

// Keeps the lower-cased names of the relevant objects that may be queried, for the life of the
// client. A failed listing leaves the cache unset, so the next call tries again; a listing without
// usable entries is stored as an empty list and not repeated.
lang::Result<std::vector<std::string>> SalesforceClient::GetQueryableSObjects(const lang::Context& ctx) {
  if (queryableSObjects_) return *queryableSObjects_;
  lang::Result<lang::Value> answer = listSObjects(ctx);
  if (!answer) return lang::Fail(answer.error());
  queryableSObjects_.emplace();
  if (const lang::List* list = ListMember(*answer, "sobjects")) {
    for (const lang::Value& o : *list) {
      const std::string name = StringMember(o, "name");
      if (BoolMember(o, "queryable") && IsRelevant(name, false)) queryableSObjects_->push_back(lang::ToLowerASCII(name));
    }
  }
  return *queryableSObjects_;
}

// Answers for the relevant objects only: a custom object yields false even if the organisation
// allows queries on it, because the cached list never holds it.
lang::Result<bool> SalesforceClient::IsQueryable(const lang::Context& ctx, const std::string& objectName) {
  lang::Result<std::vector<std::string>> list = GetQueryableSObjects(ctx);
  if (!list) return lang::Fail(list.error());
  return std::find(list->begin(), list->end(), lang::ToLowerASCII(objectName)) != list->end();
}

// Both the custom flag and the "__c" ending are required, so a flagged object with another ending
// is left out. Names keep the spelling of the listing.
lang::Result<std::vector<std::string>> SalesforceClient::GetCustomObjects(const lang::Context& ctx) {
  lang::Result<lang::Value> answer = listSObjects(ctx);
  if (!answer) return lang::Fail(answer.error());
  std::vector<std::string> out;
  if (const lang::List* list = ListMember(*answer, "sobjects")) {
    for (const lang::Value& o : *list) {
      const std::string name = StringMember(o, "name");
      if (BoolMember(o, "custom") && IsCustomObject(name)) out.push_back(name);
    }
  }
  return out;
}

// Describes each object that has no cache entry yet and returns the whole cache, not just the
// objects asked for. A failure is logged and leaves no entry, so one bad object does not stop the
// others and is tried again next time. The filter applies only while an entry is made: an object
// already cached keeps the fields chosen then.
const std::map<std::string, std::vector<std::string>>& SalesforceClient::GetQueryableSObjectFields(
    const lang::Context& ctx, const std::vector<std::string>& objects, const std::vector<std::string>* filter) {
  for (const std::string& object : objects) {
    if (queryableSObjectFields_.contains(lang::ToLowerASCII(object))) continue;
    const std::string url = InstanceURL() + lang::Sprintf("/services/data/%s/sobjects/%s/describe", kAPIVersion,
                                                          rest::EscapeSegment(object));
    lang::Result<Reply> res = makeRequest(ctx, "GET", url, "", {});
    if (!res) {
      LOG_WARNF("[salesforce client] failed to execute describe request for %s: %v", object, res.error());
      continue;
    }
    if (res->Status != 200) {
      LOG_WARNF("[salesforce client] describe request failed for %s with status %d", object, res->Status);
      continue;
    }
    lang::Result<lang::Value> answer = lang::json::Parse(res->Body);
    if (!answer || !answer->IsMapLike()) {
      LOG_WARNF("[salesforce client] failed to decode describe response for %s: %v", object,
                answer ? lang::Errorf("not an object") : answer.error());
      continue;
    }
    std::vector<std::string> fields;
    if (const lang::List* list = ListMember(*answer, "fields")) {
      for (const lang::Value& f : *list) {
        const std::string name = StringMember(f, "name");
        // Field names go into statements unquoted, so one that is not a plain identifier is
        // dropped here.
        if (!IsIdentifier(name)) continue;
        // The filter is compared with the name as described, before it is lower-cased for the
        // cache.
        if (filter != nullptr && std::find(filter->begin(), filter->end(), name) == filter->end()) continue;
        fields.push_back(lang::ToLowerASCII(name));
      }
    }
    // Stored even when no field passed, because the presence of the key is what marks an object as
    // described.
    queryableSObjectFields_[lang::ToLowerASCII(object)] = std::move(fields);
  }
  return queryableSObjectFields_;
}

// Narrows the wanted fields to those the organisation has, keeping the order and spelling of the
// request: wanted Name, Rating against cached name, type gives Name. An empty wish list returns
// every cached field, in lower case. If the describe call failed, the result is empty.
std::vector<std::string> SalesforceClient::SelectQueryableFields(const lang::Context& ctx,
                                                                 const std::string& objectName,
                                                                 const std::vector<std::string>& wanted) {
  if (IsRelevant(objectName, true)) {
    // All fourteen relevant objects are described together, so the first call may send fourteen
    // requests. Later calls ask only for those still missing from the cache.
    std::vector<std::string> all(std::begin(kRelevantObjects), std::end(kRelevantObjects));
    GetQueryableSObjectFields(ctx, all, &kRelevantFields);
  } else {
    GetQueryableSObjectFields(ctx, {objectName}, nullptr);
  }
  auto it = queryableSObjectFields_.find(lang::ToLowerASCII(objectName));
  const std::vector<std::string> entry = it == queryableSObjectFields_.end() ? std::vector<std::string>() : it->second;
  if (wanted.empty()) return entry;
  std::vector<std::string> out;
  for (const std::string& w : wanted) {
    if (std::find(entry.begin(), entry.end(), lang::ToLowerASCII(w)) != entry.end()) out.push_back(w);
  }
  return out;
}

// Builds the child query for a join. The table is the relationship name used in FROM, such as
// EmailMessages, while object is the type whose fields are looked up, such as EmailMessage. The
// head and creator fields are added unchecked, so the result is not empty even when the describe
// call failed.
std::string SalesforceClient::childJoin(const lang::Context& ctx, const char* table, const char* object,
                                        const std::vector<std::string>& head, const std::vector<std::string>& wanted,
                                        int limit) {
  return NewSalesforceSoqlBuilder(table)
      .WithFields(head)
      .WithFields(SelectQueryableFields(ctx, object, wanted))
      .WithFields(kCreatedBy)
      .WithLimit(limit)
      .Build();
}

// Builds the subquery for attached files once and keeps it. An empty result without an error means
// that one of the three objects is not queryable; it is not kept, so the check and the warning
// come again on the next call. An error means that the object listing could not be read.
lang::Result<std::string> SalesforceClient::contentDocumentLinksJoin(const lang::Context& ctx) {
  if (!contentDocumentLinksJoinQuery_.empty()) return contentDocumentLinksJoinQuery_;
  for (const char* object : {"ContentDocumentLink", "ContentDocument", "ContentVersion"}) {
    lang::Result<bool> ok = IsQueryable(ctx, object);
    if (!ok) return lang::Fail(ok.error());
    if (!*ok) {
      LOG_WARNF("[%s connector] ContentDocuments, ContentVersions, or ContentDocumentLinks were not queryable, so "
                "not including in any queries",
                kName);
      return std::string();
    }
  }
  std::vector<std::string> fields;
  // The subquery selects from the link, so document fields need a path: Title becomes
  // ContentDocument.Title. Version fields go one step further, through LatestPublishedVersion.
  for (const std::string& f : SelectQueryableFields(ctx, "ContentDocument", {"Title", "FileExtension", "ContentSize", "Description"})) {
    fields.push_back(lang::Sprintf("ContentDocument.%s", f));
  }
  for (const std::string& f : SelectQueryableFields(ctx, "ContentVersion", {"VersionDataUrl", "VersionNumber"})) {
    fields.push_back(lang::Sprintf("ContentDocument.LatestPublishedVersion.%s", f));
  }
  fields.insert(fields.end(), {"ContentDocument.Id", "ContentDocument.LatestPublishedVersion.Id",
                               "ContentDocument.CreatedDate", "ContentDocument.LastModifiedDate",
                               "ContentDocument.LatestPublishedVersion.CreatedDate", "ContentDocument.Owner.Id",
                               "ContentDocument.Owner.Name", "ContentDocument.Owner.Email",
                               "ContentDocument.CreatedBy.Id", "ContentDocument.CreatedBy.Name",
                               "ContentDocument.CreatedBy.Email"});
  std::string extensions;
  for (std::string_view ext : kExtensions) {
    // The leading dot is cut off, so ".txt" and ".py" become 'txt','py'.
    extensions += (extensions.empty() ? "" : ",") + lang::Sprintf("'%s'", ext.substr(1));
  }
  contentDocumentLinksJoinQuery_ = NewSalesforceSoqlBuilder("ContentDocumentLinks")
                                       .WithFields(fields)
                                       .WithWhere(lang::Sprintf("ContentDocument.FileExtension IN (%s)", extensions))
                                       .Build();
  return contentDocumentLinksJoinQuery_;
}

// Chooses between two shapes of statement. The objects in kStandard get a hand-picked field list
// and, for Account and Case, extra child queries; any other object gets all the fields cached for
// it. File links are joined in both shapes when available.
lang::Result<std::string> SalesforceClient::buildSOQLQuery(const lang::Context& ctx, const std::string& objectName) {
  if (!IsIdentifier(objectName)) return lang::Fail(lang::Errorf("invalid object name %q", objectName));
  // A failed lookup is logged and turned into empty text, which WithJoin ignores, so the object is
  // still queried without its files.
  auto links = [&]() -> std::string {
    lang::Result<std::string> join = contentDocumentLinksJoin(ctx);
    if (!join) {
      LOG_WARNF("[%s connector] failed to get content document links join: %v", kName, join.error());
      return "";
    }
    return *join;
  };
  // The wanted fields are checked against the described ones, while the fixed ones are
  // relationship paths that go in unchecked.
  struct Standard {
    const char* name;
    std::vector<std::string> wanted;
    std::vector<std::string> fixed;
  };
  static const Standard kStandard[] = {
      {"Account", {"Name", "Description", "BillingAddress", "Type", "Website", "Rating", "Department"}, Concat(kOwner, kParent)},
      {"Opportunity", {"Name", "Description", "StageName"}, kOwner},
      {"Contact", {"Name", "Description", "Email", "Phone", "Title", "PhotoUrl", "LeadSource", "AccountId", "OwnerId"}, {}},
      {"Lead",
       {"Company", "ConvertedAccountId", "ConvertedContactId", "ConvertedDate", "ConvertedOpportunityId", "Description",
        "Email", "LeadSource", "Name", "OwnerId", "Phone", "PhotoUrl", "Rating", "Status", "Title"},
       {}},
      {"Campaign", {"Name", "IsActive", "Type", "Description", "Status", "StartDate", "EndDate"}, Concat(kOwner, kParent)},
      {"Case", {"Subject", "Description", "CaseNumber", "Status", "AccountId", "ParentId", "IsClosed", "IsDeleted"},
       Concat(kOwner, kCreatedBy)},
  };
  const Standard* standard = nullptr;
  for (const Standard& s : kStandard) {
    // The match is case-sensitive: "account" finds no entry and is handled like an object outside
    // the table.
    if (!IsCustomObject(objectName) && objectName == s.name) standard = &s;
  }
  if (standard == nullptr) {
    // This call has to come before the cache lookup below, because it is what describes the object
    // and fills the cache.
    std::vector<std::string> fields = SelectQueryableFields(ctx, objectName, {});
    // Only an object the organisation has described enters a statement.
    if (!queryableSObjectFields_.contains(lang::ToLowerASCII(objectName))) return std::string();
    return NewSalesforceSoqlBuilder(objectName).WithFields(fields).WithJoin(links()).Build();
  }
  SalesforceSoqlBuilder b = NewSalesforceSoqlBuilder(objectName);
  // Id and the two dates are selected even if the describe call failed, so a standard object
  // always yields a statement.
  b.WithId().WithDefaultMetafields().WithFields(SelectQueryableFields(ctx, objectName, standard->wanted)).WithFields(standard->fixed);
  if (objectName == "Account") {
    lang::Result<bool> ok = IsQueryable(ctx, "Opportunity");
    if (!ok) {
      LOG_WARNF("[%s connector] failed to get opportunities join: %v", kName, ok.error());
    } else if (*ok) {
      // Sorting by creation date in descending order with a limit of 1 leaves just the newest
      // opportunity of each account.
      b.WithJoin(NewSalesforceSoqlBuilder("Opportunities")
                     .WithId()
                     .WithFields(SelectQueryableFields(ctx, "Opportunity", {"Name", "StageName"}))
                     .WithOrderBy("CreatedDate DESC")
                     .WithLimit(1)
                     .Build());
    }
  }
  // The limit of 500 applies to the children of each case, not to the whole result.
  if (objectName == "Case") {
    b.WithJoin(childJoin(ctx, "EmailMessages", "EmailMessage", {"Id"},
                         {"ParentId", "MessageDate", "LastModifiedById", "TextBody", "Subject", "FromName",
                          "FromAddress", "ToAddress", "CcAddress", "BccAddress", "Status", "IsDeleted",
                          "FirstOpenedDate"},
                         500));
    b.WithJoin(childJoin(ctx, "CaseComments", "CaseComment", {"Id", "CreatedDate", "LastModifiedDate"},
                         {"ParentId", "CommentBody", "LastModifiedById"}, 500));
  }
  b.WithJoin(links());
  return b.Build();
}

// Builds the statement for the feed items of the given cases, with their comments as a child
// query. An empty ID list adds no WHERE clause, so the statement then covers the feed of every
// case.
lang::Result<std::string> SalesforceClient::caseFeedsQuery(const lang::Context& ctx,
                                                           const std::vector<std::string>& caseIDs) {
  SalesforceSoqlBuilder b = NewSalesforceSoqlBuilder("CaseFeed");
  b.WithId().WithDefaultMetafields();
  b.WithFields(SelectQueryableFields(ctx, "CaseFeed", {"ParentId", "Type", "IsDeleted", "CommentCount", "Title", "Body", "LinkUrl"}));
  b.WithFields(kCreatedBy);
  b.WithJoin(childJoin(ctx, "FeedComments", "FeedComment", {"Id"},
                       {"ParentId", "CreatedDate", "LastEditById", "LastEditDate", "CommentBody", "IsDeleted",
                        "StatusParentId"},
                       500));
  if (!caseIDs.empty()) {
    std::string ids;
    // Two IDs a and b give ParentId IN ('a','b'). The IDs come in as plain text, so each is quoted
    // and escaped by SoqlLiteral.
    for (const std::string& id : caseIDs) ids += (ids.empty() ? "" : ",") + SoqlLiteral(id);
    b.WithWhere(lang::Sprintf("ParentId IN (%s)", ids));
  }
  return b.Build();
}

}  // namespace plugins::connectors::salesforce
