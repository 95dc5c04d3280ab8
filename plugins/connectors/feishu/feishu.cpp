/*
 * Crawls the drive of a Feishu or Lark account and hands its folders and files on as documents.
 * Fetch settles the access token, renewing it through OAuthHandler and saving it if it has
 * expired, then fills a SearchContext and starts searchFilesRecursively. The walk lists a folder
 * page by page, turns entries into documents and calls itself for subfolders. All levels share one
 * newest-seen time, which Fetch stores as the watermark for the next run once the walk reports
 * success. The type string chooses between the two services, which otherwise share the same code.
 */
#include "plugins/connectors/feishu/feishu.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

#include "core/connector_document.h"
#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/url_escape.h"
#include "framework/modules/security/oauth_client.h"
#include "modules/common/hierarchy.h"
#include "plugins/connectors/common/oauth_routes.h"
#include "plugins/connectors/common/rest/rest.h"

namespace plugins::connectors::feishu {

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace httpclient = framework::core::api::httpclient;
namespace orm = framework::core::orm;
namespace cert = framework::core::util::cert;
namespace security = framework::modules::security;

DESCRIBE_RECORD(Config, NO_BASES, (AccessToken, R"(config:"access_token" json:"access_token")"),
                (RefreshToken, R"(config:"refresh_token" json:"refresh_token")"),
                (TokenExpiry, R"(config:"token_expiry" json:"token_expiry")"),
                (RefreshTokenExpiry, R"(config:"refresh_token_expiry" json:"refresh_token_expiry")"),
                (Profile, R"(config:"profile" json:"profile")"),
                (DocumentTypes, R"(config:"document_types" json:"document_types")"),
                (PageSize, R"(config:"page_size" json:"page_size")"));
DESCRIBE_RECORD(Token, NO_BASES, (Code, R"(json:"code")"), (AccessToken, R"(json:"access_token")"),
                (ExpiresIn, R"(json:"expires_in")"), (RefreshToken, R"(json:"refresh_token")"),
                (RefreshTokenExpiresIn, R"(json:"refresh_token_expires_in")"), (TokenType, R"(json:"token_type")"),
                (Scope, R"(json:"scope")"), (Error, R"(json:"error")"),
                (ErrorDescription, R"(json:"error_description")"));

namespace {

// Counted for each request, not for the run: Send opens a fresh timeout on every call.
constexpr lang::Duration kRequestTimeout = lang::Duration::Seconds(60);
// 32 << 20 is 33,554,432 bytes, the limit on one answer.
constexpr size_t kMaxReplyBytes = 32 << 20;

// A missing key, a value that is not a text and a map argument that is no map all give an empty
// text, so callers treat empty as absent. Numbers come back empty too, which is why times are read
// with TimeText.
std::string Text(const lang::Value& map, std::string_view key) {
  if (!map.IsMapLike()) return {};
  const lang::Value* v = map.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// The pointer leads into the given map and is good only as long as that map lives unchanged.
const lang::Value* Member(const lang::Value& map, std::string_view key) {
  return map.IsMapLike() ? map.Find(key) : nullptr;
}

// One request of the variant; the body of a 2xx answer, else the Part's
// error texts.
lang::Result<std::string> Send(const lang::Context& parent, const PluginType& type, httpclient::Request req) {
  req.URL = common::rest::internal::Rewrite(req.URL);
  auto [ctx, cancel] = lang::WithTimeout(parent, kRequestTimeout);
  auto client = httpclient::GetHttpClient(type);
  lang::Result<httpclient::Response> res = security::DoLimited(ctx, *client, req, kMaxReplyBytes);
  cancel();
  // The cause goes to the debug log alone; the caller gets the same short text for a timeout as
  // for a refused connection.
  if (!res) {
    LOG_DEBUGF("[%s connector] request failed: %v", type, res.error());
    return lang::Fail(errors::Errorf("%s API error, no response", type));
  }
  // A 3xx status that arrives here counts as a failure too. Refusals that the service reports
  // inside a 2xx body pass through, and postToken and getUserProfile look for them.
  if (res->StatusCode >= 300) {
    return lang::Fail(errors::Errorf("%s API error: status %d, body: %s", type, res->StatusCode, res->Body));
  }
  return std::move(res->Body);
}

std::string FormatRFC3339(lang::Time t) { return lang::FormatTime(t, lang::kRFC3339); }

// Empty and unreadable texts both give no value, which Fetch takes as an unknown expiry.
std::optional<lang::Time> ParseRFC3339(const std::string& text) {
  if (text.empty()) return std::nullopt;
  lang::Result<lang::Time> t = lang::ParseTime(lang::kRFC3339, text);
  if (!t) return std::nullopt;
  return *t;
}

// The zero time stands for "no time known" in the watermark, the newest-seen time and the results
// of getTime.
bool IsZero(lang::Time t) { return t == lang::Time{}; }

// The value of any numeric kind as a double; false for other kinds.
bool NumberOf(const lang::Value& v, double& out) {
  if (v.IsFloat()) {
    out = v.AsFloat();
  } else if (v.IsSignedInt()) {
    out = static_cast<double>(v.AsInt());
  } else if (v.IsUnsignedInt()) {
    out = static_cast<double>(v.AsUint());
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Any type other than kLark gets the Feishu hosts. The connector's settings can replace either
// host: the accounts host serves the login page, the open host everything else.
lang::Result<APIConfig> getAPIConfig(std::string_view type, const core::JSONObject& connectorSettings) {
  const bool lark = type == kLark;
  lang::Result<std::string> open =
      common::HostSetting(connectorSettings, "api_endpoint", lark ? "https://open.larksuite.com" : "https://open.feishu.cn");
  if (!open) return lang::Fail(open.error());
  lang::Result<std::string> accounts = common::HostSetting(
      connectorSettings, "accounts_endpoint", lark ? "https://accounts.larksuite.com" : "https://accounts.feishu.cn");
  if (!accounts) return lang::Fail(accounts.error());
  APIConfig api;
  api.BaseURL = *open;
  api.AuthURL = *accounts + "/open-apis/authen/v1/authorize";
  api.TokenURL = *open + "/open-apis/authen/v2/oauth/token";
  // The same address as TokenURL; the grant_type in the body tells a refresh from a code exchange.
  api.RefreshTokenURL = *open + "/open-apis/authen/v2/oauth/token";
  api.UserInfoURL = *open + "/open-apis/authen/v1/user_info";
  api.DriveURL = *open + "/open-apis/drive/v1/files";
  return api;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<std::string>& DefaultDocumentTypes() {
  static const std::vector<std::string> kTypes = {"doc",     "sheet", "slides", "mindnote", "bitable",
                                                  "file",    "docx",  "folder", "shortcut"};
  return kTypes;
}

// "folder" and "shortcut" are accepted document types without an icon of their own, so they get
// "default", as does an unknown type. The transparent comparison lets the set be searched without
// making a string of the type.
std::string getIcon(std::string_view type) {
  static const std::set<std::string, std::less<>> kOwn = {"doc",    "docx",    "file",    "sheet",
                                                          "slides", "bitable", "mindnote"};
  return kOwn.contains(type) ? std::string(type) : std::string("default");
}

// Reads RFC 3339, a date and time without a zone, or a plain count since the epoch, in that order.
// Blank or unreadable text gives the zero time, which callers test with IsZero.
lang::Time getTime(std::string_view raw) {
  std::string_view text = raw;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return {};
  if (lang::Result<lang::Time> t = lang::ParseTime(lang::kRFC3339, text)) return *t;
  if (lang::Result<lang::Time> t = lang::ParseTime("2006-01-02 15:04:05", text)) return *t;
  // Signs, points and letters end here, so "-5" and "12.5" give the zero time and the number
  // conversion below sees digits only.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  // Beyond 19 digits the value no longer fits a nanosecond clock.
  if (text.size() > 19) return {};
  const int64_t n = std::stoll(std::string(text));
  using std::chrono::duration_cast;
  std::chrono::nanoseconds ns;
  // The number of digits decides the unit. "1700000000" has 10 and is read as seconds;
  // "1700000000000" has 13 and is read as milliseconds, which is the same instant. Up to 16 digits
  // are microseconds, longer ones nanoseconds.
  if (text.size() <= 10) {
    ns = std::chrono::seconds(n);
  } else if (text.size() <= 13) {
    ns = std::chrono::milliseconds(n);
  } else if (text.size() <= 16) {
    ns = std::chrono::microseconds(n);
  } else {
    ns = std::chrono::nanoseconds(n);
  }
  return lang::Time(duration_cast<lang::Time::duration>(ns));
}

// An empty folder token leaves the parameter out, which is how Fetch begins at the top of the
// drive. With folder "fld1", no page token and size 50 the query is
// "page_size=50&folder_token=fld1&order_by=EditedTime&direction=DESC". The walk does not lean on
// the newest-first order: it reads on after an old file.
std::string ListURL(const APIConfig& api, std::string_view folderToken, std::string_view pageToken, int pageSize) {
  std::string url = api.DriveURL + "?page_size=" + std::to_string(pageSize > 0 ? pageSize : kDefaultPageSize);
  if (!folderToken.empty()) url += "&folder_token=" + framework::core::util::QueryEscape(folderToken);
  if (!pageToken.empty()) url += "&page_token=" + framework::core::util::QueryEscape(pageToken);
  return url + "&order_by=EditedTime&direction=DESC";
}

namespace {

// An entry without a usable "name" falls back to "title"; the result is empty if both are missing.
std::string NameOf(const lang::Value& entry) {
  std::string name = Text(entry, "name");
  return name.empty() ? Text(entry, "title") : name;
}

// A time member kept as the service sent it (a text or a number).
std::string TimeText(const lang::Value& entry, std::string_view key) {
  const lang::Value* v = Member(entry, key);
  // A null member counts as absent, so it does not end up as the text of a null value.
  if (!v || v->IsNull()) return {};
  if (v->IsString()) return v->AsString();
  return lang::Sprintf("%v", *v);
}

}  // namespace

// The index is the entry's position on its page and matters only for the ID. The parents become
// both the category path and the category list, so they must run from the outermost folder
// inwards.
core::Document MakeFileDocument(const core::DataSource& datasource, const lang::Value& entry, size_t index,
                                const std::vector<std::string>& parents, lang::Time now) {
  core::Document doc = core::NewConnectorDocument(datasource);
  doc.Category = modules::common::GetFullPathForCategories(parents);
  doc.Categories = parents;
  (void)doc.System.Put(orm::kSystemParentPath, lang::Value(doc.Category));
  doc.Title = NameOf(entry);
  doc.Type = Text(entry, "type");
  doc.Icon = getIcon(doc.Type);
  doc.URL = Text(entry, "url");
  // Missing times are filled in steps: creation falls back to now, modification to the creation
  // time. An entry with only modified_time gets now as created and its own time as updated; with
  // neither, both are now.
  lang::Time created = getTime(TimeText(entry, "created_time"));
  if (IsZero(created)) created = now;
  lang::Time updated = getTime(TimeText(entry, "modified_time"));
  if (IsZero(updated)) updated = created;
  doc.Created = created;
  doc.Updated = updated;
  // The payload keeps the entry's members as the service sent them, including those not mapped to
  // a document field.
  if (entry.IsMapLike()) {
    for (const auto& [k, v] : entry.AsMap()) doc.Payload[k] = v;
  }
  // The ID is built from the connector id, the datasource id and the first of URL, token or
  // position that is present. A file with an unchanged URL therefore gets the same ID in every
  // run, even after a rename or a move to another folder.
  std::string key = doc.URL;
  if (key.empty()) key = Text(entry, "token");
  if (key.empty()) key = std::to_string(index);
  doc.ID = cert::MD5digest(lang::Sprintf("%v-%v-%v", datasource.Connector.ConnectorID, datasource.ID, key));
  return doc;
}

// The parents are those above the folder, without the folder's own name, which is passed
// separately.
core::Document MakeFolderDocument(const core::DataSource& datasource, const lang::Value& entry,
                                  const std::string& token, const std::string& name,
                                  const std::vector<std::string>& parents, std::string_view type) {
  core::Document doc = modules::common::CreateHierarchyPathFolderDoc(datasource, token, name, parents);
  doc.URL = Text(entry, "url");
  doc.Metadata = {{"folder_type", lang::Value("folder")},
                  {"folder_token", lang::Value(token)},
                  {"platform", lang::Value(std::string(type))}};
  // Times stay in the form the service sent, unparsed, and a missing one leaves its key out
  // instead of storing an empty text.
  for (std::string_view key : {"created_time", "modified_time"}) {
    if (std::string t = TimeText(entry, key); !t.empty()) doc.Metadata[std::string(key)] = lang::Value(t);
  }
  return doc;
}

// ---- OAuth exchanges ------------------------------------------------------

lang::Result<Token> OAuthHandler::postToken(const lang::Context& ctx, const std::string& url,
                                            const lang::Value& body) const {
  // Both the refresh and the code exchange come through here, so they share the same checks on the
  // answer.
  lang::Result<std::string> json = lang::json::Encode(body);
  if (!json) return lang::Fail(json.error());
  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Header = {{"Content-Type", "application/json"}};
  req.Body = *json;
  lang::Result<std::string> reply = Send(ctx, type_, std::move(req));
  if (!reply) return lang::Fail(reply.error());
  Token token;
  if (lang::error err = lang::json::Decode(*reply, token)) return lang::Fail(err);
  // The service reports refusals inside a 2xx answer; such an answer must
  // not replace working tokens.
  if (token.Code != 0 || !token.Error.empty()) {
    return lang::Fail(errors::Errorf("%s API error: code %v, %s", type_, token.Code,
                                     token.ErrorDescription.empty() ? token.Error : token.ErrorDescription));
  }
  // An answer without an error but also without a token fails too, so callers can rely on
  // AccessToken being filled on success.
  if (token.AccessToken.empty()) return lang::Fail(errors::Errorf("%s API error: empty access token", type_));
  return token;
}

// The client credentials belong to the connector, while the refresh token belongs to the
// datasource, hence the separate arguments. Without both credentials it fails before a request is
// sent.
lang::Result<Token> OAuthHandler::refreshAccessTokenWithConnectorConfig(const lang::Context& ctx,
                                                                        const std::string& refreshToken,
                                                                        const core::JSONObject& connectorConfig) const {
  const std::string clientID = common::TextSetting(connectorConfig, "client_id");
  const std::string clientSecret = common::TextSetting(connectorConfig, "client_secret");
  if (clientID.empty() || clientSecret.empty()) {
    return lang::Fail(errors::New("OAuth client_id and client_secret not found in connector config"));
  }
  // A token_url in the connector's settings takes precedence over the address from getAPIConfig.
  std::string url = common::TextSetting(connectorConfig, "token_url");
  if (url.empty()) url = api_.RefreshTokenURL;
  LOG_DEBUGF("[%s connector] Refreshing access token at: %s", type_, url);
  return postToken(ctx, url,
                   lang::Value(lang::Map{{"client_id", lang::Value(clientID)},
                                         {"client_secret", lang::Value(clientSecret)},
                                         {"grant_type", lang::Value("refresh_token")},
                                         {"refresh_token", lang::Value(refreshToken)}}));
}

// The token address comes from the caller, not from api_. OAuth expects redirectURI to equal the
// address used when the code was requested.
lang::Result<Token> OAuthHandler::exchangeCodeForToken(const lang::Context& ctx, const std::string& tokenURL,
                                                       const std::string& clientID, const std::string& clientSecret,
                                                       const std::string& code,
                                                       const std::string& redirectURI) const {
  LOG_DEBUGF("[%s connector] Exchanging code for token at: %s", type_, tokenURL);
  return postToken(ctx, tokenURL,
                   lang::Value(lang::Map{{"client_id", lang::Value(clientID)},
                                         {"client_secret", lang::Value(clientSecret)},
                                         {"grant_type", lang::Value("authorization_code")},
                                         {"code", lang::Value(code)},
                                         {"redirect_uri", lang::Value(redirectURI)}}));
}

// The service wraps its answer in an object with "code", "msg" and "data"; only the inner "data"
// object is returned.
lang::Result<lang::Value> OAuthHandler::getUserProfile(const lang::Context& ctx, const std::string& accessToken) const {
  httpclient::Request req;
  req.URL = api_.UserInfoURL;
  req.Header = {{"Authorization", "Bearer " + accessToken}};
  lang::Result<std::string> reply = Send(ctx, type_, std::move(req));
  if (!reply) return lang::Fail(reply.error());
  lang::Result<lang::Value> body = lang::json::Parse(*reply);
  if (!body) return lang::Fail(body.error());
  if (!body->IsMapLike()) return lang::Fail(errors::Errorf("%s API error: %s", type_, "invalid response"));
  const lang::Value* code = body->Find("code");
  double codeValue = 0;
  // A missing or null code passes as success. Otherwise it must be a number equal to 0: 0.0
  // passes, while 99 and the text "0" are refused.
  if (code && !code->IsNull() && !(NumberOf(*code, codeValue) && codeValue == 0)) {
    return lang::Fail(errors::Errorf("%s API error: %s", type_, Text(*body, "msg")));
  }
  const lang::Value* data = body->Find("data");
  // A missing profile is not an error: the caller gets an empty map and must cope with absent
  // members.
  if (!data || !data->IsMapLike()) return lang::Value(lang::Map{});
  return *data;
}

// ---- the run --------------------------------------------------------------

struct Plugin::SearchContext {
  // The struct is copied for each subfolder, but the pointers are not followed: all levels use the
  // same connector, datasource and API addresses. What they point to belongs to Fetch or its
  // caller and must outlive the walk.
  pipeline::Context* Ctx = nullptr;
  const core::Connector* Connector = nullptr;
  std::string AccessToken;
  std::string FolderToken;
  std::vector<std::string> Types;
  int PageSize = kDefaultPageSize;
  const core::DataSource* DataSource = nullptr;
  std::string ParentPath = "/";
  std::vector<std::string> ParentPathArray;
  // The zero time means that no watermark applies, so no file is skipped for its age.
  lang::Time LastKnown{};
  // Shared by all levels, so the newest time found deep in the tree reaches Fetch without being
  // passed back.
  lang::Time* LatestSeen = nullptr;
  const APIConfig* API = nullptr;
};

namespace {

// The comparison is exact, including case. An entry without a type has an empty one, which passes
// only if the list itself holds an empty text.
bool Accepted(const std::vector<std::string>& types, const std::string& type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The whole settings with the renewed tokens; settings the run does not
// know stay.
lang::Value RenewedSettings(const core::DataSource& datasource, const Token& token, lang::Time now) {
  lang::Map merged;
  if (datasource.Connector.Config.IsMapLike()) merged = datasource.Connector.Config.AsMap();
  merged["access_token"] = lang::Value(token.AccessToken);
  merged["refresh_token"] = lang::Value(token.RefreshToken);
  // The service gives a lifetime in seconds, stored here as a point in time: 7200 received at
  // 10:00 becomes 12:00. Fetch compares that with the clock in a later run.
  merged["token_expiry"] = lang::Value(FormatRFC3339(now + std::chrono::seconds(token.ExpiresIn)));
  if (token.RefreshTokenExpiresIn > 0) {
    merged["refresh_token_expiry"] =
        lang::Value(FormatRFC3339(now + std::chrono::seconds(token.RefreshTokenExpiresIn)));
  }
  return lang::Value(std::move(merged));
}

int ConnectorPageSize(const core::Connector& connector) {
  auto it = connector.Config.find("page_size");
  double n = 0;
  if (it == connector.Config.end() || !NumberOf(it->second, n)) return 0;
  return n >= 1 && n < 1e6 ? static_cast<int>(n) : 0;
}

}  // namespace

bool Plugin::searchFilesRecursively(SearchContext& sc) {
  std::string pageToken;
  // Kept for this folder alone, as each subfolder is listed by its own call with its own tokens.
  std::set<std::string> seenTokens;
  while (true) {
    // A shutdown ends the walk without reporting a failure; Fetch asks ShuttingDown again before
    // it moves the watermark.
    if (global::ShuttingDown()) return true;
    httpclient::Request req;
    req.URL = ListURL(*sc.API, sc.FolderToken, pageToken, sc.PageSize);
    req.Header = {{"Authorization", "Bearer " + sc.AccessToken}, {"Content-Type", "application/json"}};
    lang::Result<std::string> body = Send(sc.Ctx->CancelContext(), type_, std::move(req));
    // Gives up this folder but not the run: the calling level goes on with the next entry.
    if (!body) {
      LOG_ERRORF("[%s connector] list files in folder failed: %v", type_, body.error());
      return false;
    }
    lang::Result<lang::Value> parsed = lang::json::Parse(*body);
    if (!parsed || !parsed->IsMapLike()) {
      LOG_ERRORF("[%s connector] Error parsing API response: %v, body: %s", type_,
                 parsed ? errors::New("not a JSON object") : parsed.error(), *body);
      return false;
    }
    const lang::Value* data = parsed->Find("data");
    if (!data || !data->IsMapLike()) return true;
    bool ok = true;
    const lang::Value* files = data->Find("files");
    if (files && files->IsList()) {
      const lang::List& list = files->AsList();
      for (size_t i = 0; i < list.size(); ++i) {
        if (global::ShuttingDown()) return ok;
        const lang::Value& entry = list[i];
        const std::string type = Text(entry, "type");
        // The filter applies to folders too. With document types of only "docx" no folder is
        // entered, and just the files at the top of the drive are considered.
        if (!Accepted(sc.Types, type)) continue;
        if (type == "folder") {
          const std::string token = Text(entry, "token");
          const std::string name = NameOf(entry);
          // Without a token the folder cannot be listed, and without a name it has no place in the
          // path, so its whole subtree is left out.
          if (token.empty() || name.empty()) continue;
          // Folders are collected before their contents and are not compared with the watermark.
          // An old folder may hold newly edited files, so it is entered in every run.
          Collect(sc.Ctx, *sc.Connector, *sc.DataSource,
                  MakeFolderDocument(*sc.DataSource, entry, token, name, sc.ParentPathArray, type_));
          // A copy, because the loop still needs this level's folder and path for the next
          // sibling. Inside "A", the subfolder "B" gets the parent list "A", "B".
          SearchContext child = sc;
          child.FolderToken = token;
          child.ParentPath = sc.ParentPath.empty() || sc.ParentPath == "/" ? "/" + name : sc.ParentPath + "/" + name;
          child.ParentPathArray.push_back(name);
          // The call stands to the left of &&, so the subfolder is walked even if an earlier one
          // failed. The other way round, the short circuit would skip it.
          ok = searchFilesRecursively(child) && ok;
          continue;
        }
        core::Document doc = MakeFileDocument(*sc.DataSource, entry, i, sc.ParentPathArray, lang::Now());
        // Only a time the service gave moves the watermark: a stand-in
        // "now" would hide files edited meanwhile.
        const bool timed = !IsZero(getTime(TimeText(entry, "modified_time"))) ||
                           !IsZero(getTime(TimeText(entry, "created_time")));
        const lang::Time updated = doc.Updated.value_or(lang::Time{});
        // Files without a time from the service are collected in every run, as nothing shows
        // whether they changed. LastKnown has already been moved back by Fetch, so files near the
        // stored watermark come again.
        if (!IsZero(sc.LastKnown) && timed && updated <= sc.LastKnown) continue;
        if (timed && (IsZero(*sc.LatestSeen) || *sc.LatestSeen < updated)) *sc.LatestSeen = updated;
        if (lang::DebugMode()) {
          lang::Result<std::string> json = lang::json::Encode(doc);
          LOG_TRACEF("collecting document: %v", json ? *json : std::string());
        }
        // The document is moved away here, so its time had to be read before this point.
        Collect(sc.Ctx, *sc.Connector, *sc.DataSource, std::move(doc));
      }
    }
    const lang::Value* more = data->Find("has_more");
    // Only a boolean true asks for another page; a missing member or one of another kind ends the
    // folder.
    if (!more || !more->IsBool() || !more->AsBool()) return ok;
    pageToken = Text(*data, "page_token");
    // Going on without a token would request the first page again.
    if (pageToken.empty()) return ok;
    // A peer that hands out the same page token again would keep the walk
    // here forever.
    if (!seenTokens.insert(pageToken).second) {
      LOG_ERRORF("[%s connector] list files in folder failed: %v", type_,
                 errors::Errorf("page token %q repeated", pageToken));
      return false;
    }
  }
}

// Returns an error when the token, the settings or the saving of a renewed token fails. A failed
// folder listing is only logged.
lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  lang::Result<APIConfig> api = getAPIConfig(type_, connector.Config);
  if (!api) return api.error();

  // Token upkeep: a refresh rewrites the datasource before anything is
  // listed, so a failed run cannot lose the renewed tokens.
  core::DataSource current = datasource;
  std::string accessToken = cfg.AccessToken.Get();
  if (!accessToken.empty()) {
    const std::optional<lang::Time> expiry = ParseRFC3339(cfg.TokenExpiry);
    const lang::Time now = lang::Now();
    // A missing or unreadable expiry does not cause a refresh: the stored token is then used as it
    // is.
    if (expiry && *expiry < now && !cfg.RefreshToken.Get().empty()) {
      // A refresh token known to have expired stops the run before a request is made; one with an
      // unknown expiry is still tried.
      if (std::optional<lang::Time> refreshExpiry = ParseRFC3339(cfg.RefreshTokenExpiry);
          refreshExpiry && *refreshExpiry < now) {
        return errors::Errorf("[%s connector] both access token and refresh token expired for datasource [%s]", type_,
                              datasource.Name);
      }
      OAuthHandler handler(type_, *api);
      lang::Result<Token> token =
          handler.refreshAccessTokenWithConnectorConfig(ctx->CancelContext(), cfg.RefreshToken.Get(), connector.Config);
      if (!token) return errors::Errorf("[%s connector] failed to refresh token: %v", type_, token.error());
      current.Connector.Config = RenewedSettings(datasource, *token, lang::Now());
      orm::ContextRef octx = orm::NewContext();
      octx->DirectAccess().PermissionScope(2);
      if (lang::error err = orm::Update(octx, &current)) {
        return errors::Errorf("[%s connector] failed to save refreshed token: %v", type_, err);
      }
      // cfg was read before the refresh and still holds the old token, so the new one has to be
      // taken over by hand.
      accessToken = token->AccessToken;
    }
  }
  // Reached only if the datasource has no token of its own; the connector's user_access_token then
  // serves, and it is never refreshed here.
  if (accessToken.empty()) {
    std::string fallback = common::TextSetting(connector.Config, "user_access_token");
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    // Trims blanks at both ends: " abc " becomes "abc". A text of blanks only becomes empty and is
    // refused by the check below. The helper takes an unsigned char because isspace must not be
    // given a negative value.
    fallback.erase(fallback.begin(), std::find_if_not(fallback.begin(), fallback.end(), blank));
    fallback.erase(std::find_if_not(fallback.rbegin(), fallback.rend(), blank).base(), fallback.end());
    accessToken = fallback;
  }
  if (accessToken.empty()) {
    return errors::Errorf("[%s connector] missing access token for datasource [%s]", type_, datasource.Name);
  }

  SearchContext sc;
  sc.Ctx = ctx;
  sc.Connector = &connector;
  sc.AccessToken = accessToken;
  // Points to the local copy, not to the argument, so documents are made with the renewed settings
  // after a refresh.
  sc.DataSource = &current;
  sc.API = &*api;
  sc.Types = cfg.DocumentTypes;
  // The datasource's list comes first, then the connector's, then the defaults. Connector entries
  // that are not texts are dropped, and if none remain the defaults apply.
  if (sc.Types.empty()) {
    auto it = connector.Config.find("document_types");
    if (it != connector.Config.end() && it->second.IsList()) {
      for (const lang::Value& v : it->second.AsList()) {
        if (v.IsString()) sc.Types.push_back(v.AsString());
      }
    }
  }
  if (sc.Types.empty()) sc.Types = DefaultDocumentTypes();
  // The same precedence as for the types; 0 from ConnectorPageSize means the connector names no
  // usable size.
  sc.PageSize = cfg.PageSize > 0 ? cfg.PageSize : ConnectorPageSize(connector);
  if (sc.PageSize <= 0) sc.PageSize = kDefaultPageSize;

  lang::Result<std::string> stored = GetLastModifiedTime(datasource.ID);
  // A watermark that is missing, empty or unreadable leaves LastKnown at zero, which leads to a
  // full crawl.
  if (stored && !stored->empty()) {
    const lang::Time t = getTime(*stored);
    // The mark is set back so that files edited around it are not missed. If the step were 5
    // seconds, a mark of 10:00:00 would become 09:59:55 and a file edited at 09:59:58 would be
    // collected again.
    if (!IsZero(t)) sc.LastKnown = t - std::chrono::duration_cast<lang::Time::duration>(kWatermarkStepBack.ToChrono());
  }
  lang::Time latest{};
  sc.LatestSeen = &latest;
  const bool complete = searchFilesRecursively(sc);

  // A failed listing leaves files unseen that may be older than the newest
  // one collected: moving the watermark would skip them for good.
  if (!IsZero(latest) && complete && !global::ShuttingDown()) {
    // A failed save is only a warning: the documents have been handed on already, and the next run
    // starts from the old mark and collects them again.
    if (lang::error err = SaveLastModifiedTime(datasource.ID, FormatRFC3339(latest))) {
      LOG_WARNF("[%s connector] failed to save last modified time: %v", type_, err);
    }
  } else if (!complete) {
    LOG_WARNF("[%s connector] a folder listing failed, last modified time of datasource [%s] kept", type_,
              datasource.ID);
  }
  LOG_INFOF("[%s connector] sync completed for datasource: ID: %s, Name: %s", type_, datasource.ID, datasource.Name);
  return nullptr;
}

namespace {

// Init receives the plugin's own address, so the object must already exist in its shared pointer,
// and it is returned only after Init has run.
lang::Result<pipeline::ProcessorPtr> NewPlugin(std::string_view type, const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>(std::string(type));
  plugin->Init(cfg, plugin.get());
  return plugin;
}

}  // namespace

// Differs from NewLark only in the type string, which later decides the hosts, the HTTP client and
// the platform noted on folders.
lang::Result<pipeline::ProcessorPtr> NewFeishu(const framework::core::config::Config& cfg) {
  return NewPlugin(kFeishu, cfg);
}

lang::Result<pipeline::ProcessorPtr> NewLark(const framework::core::config::Config& cfg) {
  return NewPlugin(kLark, cfg);
}

}  // namespace plugins::connectors::feishu
