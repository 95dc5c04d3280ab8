/*
 * Crawls a Google Drive account and hands its folders and files to the pipeline as documents whose
 * categories mirror the folder tree. Fetch reads the stored tokens and the connector's OAuth
 * settings, renews an expired token and stores it before crawling, then runs one Walk. The walk
 * starts at the root folder and then at the shared items, goes depth first, and sends a folder's
 * document before its contents. Failed requests are counted, so a run delivers what it can reach
 * and still ends in an error. Unusable connector settings leave by a thrown lang::Panic, most
 * later failures by a returned error.
 */
#include "plugins/connectors/google_drive/google_drive.h"

#include <map>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/time_format.h"
#include "framework/core/util/url.h"
#include "framework/core/util/uuid.h"
#include "modules/common/hierarchy.h"
#include "modules/connector/connector_lookup.h"
#include "plugins/connectors/common/oauth_error.h"
#include "plugins/connectors/errors.h"
#include "plugins/connectors/hierarchy.h"

namespace plugins::connectors::google_drive {

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace httpclient = framework::core::api::httpclient;
namespace httpserver = framework::lib::httpserver;
namespace orm = framework::core::orm;
namespace util = framework::core::util;

DESCRIBE_RECORD(Credential, NO_BASES, (ClientID, R"(config:"client_id" json:"client_id")"),
                (ClientSecret, R"(config:"client_secret" json:"client_secret")"),
                (RedirectURL, R"(config:"redirect_url" json:"redirect_url")"),
                (AuthURL, R"(config:"auth_url" json:"auth_url")"),
                (TokenURL, R"(config:"token_url" json:"token_url")"),
                (UserInfoURL, R"(config:"user_info_url" json:"user_info_url")"),
                (APIURL, R"(config:"api_url" json:"api_url")"));
DESCRIBE_RECORD(Profile, NO_BASES, (Sub, R"(json:"sub")"), (Email, R"(json:"email")"),
                (EmailVerified, R"(json:"email_verified")"), (Name, R"(json:"name")"),
                (Picture, R"(json:"picture")"));
// The three token keys are also written by WriteBack as plain map keys. Renaming one here without
// the other would make the next run miss the renewed token.
DESCRIBE_RECORD(Config, NO_BASES, (AccessToken, R"(config:"access_token" json:"access_token")"),
                (RefreshToken, R"(config:"refresh_token" json:"refresh_token")"),
                (TokenExpiry, R"(config:"token_expiry" json:"token_expiry")"),
                (Profile, R"(config:"profile" json:"profile")"));
// These come from the processor's own configuration in New, whereas Config is parsed from a
// datasource.
DESCRIBE_RECORD(ProcessorSettings, NO_BASES, (SkipInvalidToken, R"(config:"skip_invalid_token")"),
                (Timeout, R"(config:"timeout")"));

namespace {

// Go's zero time as RFC 3339: what a token without expiry stores.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// Links in documents use this fixed host, whatever API address the connector is configured with.
constexpr std::string_view kDriveWebHost = "https://drive.google.com";
// 32 << 20 is 33,554,432 bytes, the limit handed to OAuthGet for one answer.
constexpr size_t kMaxListingBytes = 32 << 20;
// Drive returns just the fields named here, so a new value read in MakeFileDocument has to be
// added to this list as well. Without "nextPageToken" the loop in Folder would stop after the
// first page.
constexpr std::string_view kListFields =
    "nextPageToken, files(id, name, parents, mimeType, size, owners(emailAddress, displayName), createdTime, "
    "modifiedTime, lastModifyingUser(emailAddress, displayName), iconLink, fileExtension, description, "
    "hasThumbnail, kind, labelInfo, parents, properties, shared, sharingUser(emailAddress, displayName), spaces, "
    "starred, driveId, thumbnailLink, videoMediaMetadata, webViewLink, imageMediaMetadata, "
    "permissions(id,emailAddress,displayName,role,type,permissionDetails))";

// Unqualified Fail throws, unlike lang::Fail, which builds a failed Result to return. It serves
// getOAuthConfig, whose return type has no room for an error.
[[noreturn]] void Fail(std::string_view text) { throw lang::Panic(errors::New(std::string(text))); }

// The counterpart of parseExpiry: a default lang::Time becomes the zero-time text and is read back
// as a default lang::Time, so "no expiry" survives being stored.
std::string FormatExpiry(lang::Time t) {
  if (t == lang::Time{}) return std::string(kZeroTimeText);
  return lang::FormatTime(t, lang::kRFC3339);
}

// Gives null for a value that is not a map as well as for a missing key, so the helpers below
// accept an API value of any shape.
const lang::Value* Field(const lang::Value& v, std::string_view key) {
  return v.IsMapLike() ? v.Find(key) : nullptr;
}

// An absent key, a null and a value of another type all give the empty string; a number is not
// converted.
std::string Text(const lang::Value& v, std::string_view key) {
  const lang::Value* f = Field(v, key);
  return f && f->IsString() ? f->AsString() : std::string();
}

// A real boolean is required: the string "true" counts as false.
bool Flag(const lang::Value& v, std::string_view key) {
  const lang::Value* f = Field(v, key);
  return f && f->IsBool() && f->AsBool();
}

// The value as the API sent it; null when absent.
lang::Value Raw(const lang::Value& v, std::string_view key) {
  const lang::Value* f = Field(v, key);
  return f ? *f : lang::Value();
}

// Missing and malformed times both give nullopt, so a bad date leaves one field of a document
// unset and does not stop the crawl.
std::optional<lang::Time> ParseAPITime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  lang::Result<lang::Time> t = lang::ParseTime(lang::kRFC3339Nano, text);
  if (!t) return std::nullopt;
  return *t;
}

// The email address serves as the user ID, which is why MakeFileDocument can take its "email"
// metadata from the owner's UserID.
core::UserInfo UserOf(const lang::Value& user) {
  core::UserInfo info;
  info.UserAvatar = Text(user, "photoLink");
  info.UserName = Text(user, "displayName");
  info.UserID = Text(user, "emailAddress");
  return info;
}

lang::Value UserValue(const core::UserInfo& user) {
  return lang::Value(lang::Map{{"avatar", lang::Value(user.UserAvatar)},
                               {"username", lang::Value(user.UserName)},
                               {"userid", lang::Value(user.UserID)}});
}

// The ID is escaped as one path segment, so a slash in it cannot add a level to the address.
std::string FileURL(const std::string& id) {
  return lang::Sprintf("%s/file/d/%s/view", kDriveWebHost, util::internal::escapePath(id));
}

// Throws rather than returns, so getOAuthConfig ends at the first refused endpoint and no request
// is made with these settings.
void CheckEndpoint(const std::string& url) {
  if (!common::AllowedEndpointURL(url)) throw lang::Panic(errors::Errorf("invalid endpoint %v", url));
}

// One run's walk of the Drive tree.
class Walk {
 public:
  // The connector, datasource and OAuth settings are kept as references and must outlive the walk.
  // The token is taken by value, so renewals during the walk do not change the caller's token.
  Walk(Processor* processor, pipeline::Context* ctx, const core::Connector& connector,
       const core::DataSource& datasource, const OAuthSettings& oauth, common::OAuthToken token,
       lang::Duration timeout)
      : processor_(processor),
        ctx_(ctx),
        connector_(connector),
        datasource_(datasource),
        oauth_(oauth),
        token_(std::move(token)),
        timeout_(timeout),
        client_(httpclient::GetHttpClient(std::string(kName))) {}

  // The number of failures met; what was found before and after each was sent.
  int Run() {
    // A page size of 0 or below becomes 100; 25 stays 25.
    pageSize_ = datasource_.Sync.PageSize < 1 ? 100 : datasource_.Sync.PageSize;
    // One ID per run, written into the metadata of its file documents as "batch_number", so that
    // files from the same crawl can be recognised.
    batch_ = util::GetUUID();
    // The listing query names a parent by its ID, so the root's real ID is needed before its
    // children can be listed.
    lang::Result<lang::Value> root = Get(oauth_.APIURL + "/files/root?fields=" + Escape("id, name"));
    if (!root) {
      LOG_ERRORF("error on indexing google drive files,Unable to get root folder ID: %v", root.error());
      // Losing the root does not end the run: the shared items below need no root ID and are still
      // crawled.
      ++failures_;
    } else {
      const std::string id = Text(*root, "id");
      // A root with ID "abc" gives the query "'abc' in parents and trashed = false". The empty
      // category list puts it at the top of the hierarchy.
      Folder(lang::Sprintf("'%v' in parents and trashed = false", id), MakeFolder(id, Text(*root, "name"), {}));
    }
    // "share_with_me" is an ID made up for this folder, not one Drive knows, so its contents come
    // from the sharedWithMe query instead of a parent query. Folders found in it are then listed
    // by parent as usual.
    if (!global::ShuttingDown()) Folder("sharedWithMe", MakeFolder("share_with_me", "Shared with me", {}));
    return failures_;
  }

 private:
  // Borrows the query encoder for a single value: "sharedWithMe" is encoded as "x=sharedWithMe",
  // and substr(2) cuts off the "x=".
  static std::string Escape(std::string_view text) {
    util::Values v;
    v.Set("x", text);
    return v.Encode().substr(2);
  }

  core::Document MakeFolder(const std::string& id, const std::string& title,
                            const std::vector<std::string>& categories) {
    core::Document doc = modules::common::CreateHierarchyPathFolderDoc(datasource_, id, title, categories);
    doc.URL = FileURL(id);
    return doc;
  }

  // GET of an API URL under the run's context and the request time-out,
  // renewing an expired token in memory first.
  lang::Result<lang::Value> Get(const std::string& url) {
    // A walk can outlast its access token, so validity is checked before each request. If renewal
    // fails, the old token stays in place and the API's answer to the request decides whether this
    // counts as a failure.
    if (!token_.Valid(lang::Now()) && !token_.RefreshToken.empty()) {
      lang::Result<common::OAuthToken> renewed =
          common::RefreshOAuthToken(ctx_->CancelContext(), *client_, oauth_.Client, token_.RefreshToken, lang::Now());
      if (renewed) token_ = *renewed;
    }
    // The time-out starts afresh for each request, so it limits a single call and not the whole
    // walk; cancelling the run still reaches the request through the parent context.
    auto [rc, cancel] = lang::WithTimeout(ctx_->CancelContext(), timeout_);
    lang::Result<httpclient::Response> res = common::OAuthGet(rc, *client_, token_.AccessToken, url, kMaxListingBytes);
    cancel();
    if (!res) return lang::Fail(res.error());
    // The answer's body goes to the log alone; the returned error carries just the status code,
    // for example "googleapi: got HTTP response code 403".
    if (res->StatusCode != 200) {
      if (!res->Body.empty()) LOG_ERRORF("%s", res->Body);
      return lang::Fail(errors::Errorf("googleapi: got HTTP response code %d", res->StatusCode));
    }
    lang::Result<lang::Value> parsed = lang::json::Parse(res->Body);
    if (!parsed) return lang::Fail(parsed.error());
    // Folder calls Find on the result without a check of its own and relies on this one.
    if (!parsed->IsMapLike()) return lang::Fail(errors::New("googleapi: the answer is not an object"));
    return parsed;
  }

  // Sends the folder's document, then lists its children page by page and calls itself for each
  // subfolder. A subfolder is walked to its end before the next entry of the current page, so the
  // pages of all open levels stay in memory.
  void Folder(const std::string& query, const core::Document& folder) {
    LOG_TRACEF("saving folder: %v, %v, %v", folder.Category, folder.Title, folder.ID);
    processor_->Collect(ctx_, connector_, datasource_, folder);
    // The children's path is the folder's own path plus its title: a folder "B" with categories
    // ["A"] gives its children ["A", "B"].
    std::vector<std::string> categories = folder.Categories;
    categories.push_back(folder.Title);
    std::string pageToken;
    // A shutdown ends the loop without adding to failures_, so an interrupted walk is not reported
    // as an error on that account.
    while (!global::ShuttingDown()) {
      // Drive leaves out items of shared drives unless both includeItemsFromAllDrives and
      // supportsAllDrives are set. Query and field list contain spaces, quotes and commas and have
      // to be escaped.
      std::string url = oauth_.APIURL + "/files?q=" + Escape(query) + "&pageSize=" + std::to_string(pageSize_) +
                        "&fields=" + Escape(kListFields) + "&includeItemsFromAllDrives=true&supportsAllDrives=true";
      // The token continues the same listing, so the query in front of it must stay the same from
      // page to page.
      if (!pageToken.empty()) url += "&pageToken=" + Escape(pageToken);
      lang::Result<lang::Value> page = Get(url);
      if (!page) {
        LOG_ERRORF("error on indexing google drive files,Failed to fetch directories: %v", page.error());
        // The folder's remaining pages are given up, since the token for the next one was in the
        // failed answer. The caller goes on with the next sibling, so one unreadable folder costs
        // its own remaining contents and one failure.
        ++failures_;
        return;
      }
      const lang::Value* files = page->Find("files");
      // An answer without a file list counts as an empty page; its page token is still followed.
      if (files && files->IsList()) {
        for (const lang::Value& file : files->AsList()) {
          // Checked per entry too, so a large page does not hold up a shutdown.
          if (global::ShuttingDown()) return;
          if (Text(file, "mimeType") == kFolderMimeType) {
            const std::string id = Text(file, "id");
            // The child folder's document is built here but sent by the nested call, which keeps
            // parents ahead of their contents.
            Folder(lang::Sprintf("'%v' in parents and trashed = false", id),
                   MakeFolder(id, Text(file, "name"), categories));
          } else if (Text(file, "name") != ".DS_Store") {
            // Reached by anything that is neither a folder nor named ".DS_Store", the settings
            // file macOS leaves in folders.
            LOG_TRACEF("saving file: %v, %v", Text(file, "name"), Text(file, "mimeType"));
            processor_->Collect(ctx_, connector_, datasource_, MakeFileDocument(datasource_, categories, file, batch_));
          }
        }
      }
      // Text gives an empty string when the token is absent, which marks the last page.
      pageToken = Text(*page, "nextPageToken");
      if (pageToken.empty()) return;
    }
  }

  Processor* processor_;
  pipeline::Context* ctx_;
  const core::Connector& connector_;
  const core::DataSource& datasource_;
  const OAuthSettings& oauth_;
  // Replaced by Get when it expires. The replacement lives as long as the walk and is not written
  // to the datasource.
  common::OAuthToken token_;
  lang::Duration timeout_;
  std::shared_ptr<httpclient::HTTPClient> client_;
  int pageSize_ = 100;
  std::string batch_;
  // Counts failed requests over the whole recursion, one for the root lookup and one for each
  // listing broken off.
  int failures_ = 0;
};

// Merges the renewed tokens into the stored settings and updates the
// datasource; other settings stay.
lang::error WriteBack(const core::DataSource& datasource, const common::OAuthToken& token) {
  lang::Map merged;
  // Starting from the stored map keeps keys this code does not know. If the stored value is not a
  // map, the result holds just the three token keys.
  if (datasource.Connector.Config.IsMapLike()) merged = datasource.Connector.Config.AsMap();
  merged["access_token"] = lang::Value(token.AccessToken);
  merged["refresh_token"] = lang::Value(token.RefreshToken);
  merged["token_expiry"] = lang::Value(FormatExpiry(token.Expiry));
  // The caller's datasource is const and stays as it was; the copy carries the merged settings
  // into the update.
  core::DataSource updated = datasource;
  updated.Connector.Config = lang::Value(std::move(merged));
  LOG_DEBUGF("updating datasource with new refresh token: %v", datasource.ID);
  orm::ContextRef octx = orm::NewContext();
  octx->DirectAccess().PermissionScope(2);
  return orm::Update(octx, &updated);
}

}  // namespace

// Matches the MIME type exactly, including letter case. An unlisted type such as "text/plain"
// gives "default". The transparent comparator allows a lookup by string_view without building a
// string.
std::string getType(std::string_view mimeType) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"image/bmp", "photo"},
      {"image/gif", "photo"},
      {"image/png", "photo"},
      {"image/jpeg", "photo"},
      {"image/tiff", "photo"},
      {"audio/mp3", "audio"},
      {"audio/ogg", "audio"},
      {"audio/wav", "audio"},
      {"audio/mpeg", "audio"},
      {"application/pdf", "pdf"},
      {"application/zip", "zip"},
      {"application/vnd.google-apps.jam", "jam"},
      {"application/vnd.google-apps.map", "map"},
      {"application/vnd.google-apps.form", "form"},
      {"application/vnd.google-apps.site", "site"},
      {"application/vnd.google-apps.video", "video"},
      {"application/vnd.google-apps.folder", "folder"},
      {"application/vnd.google-apps.script", "script"},
      {"application/vnd.google-apps.drawing", "drawing"},
      {"application/vnd.google-apps.document", "document"},
      {"application/vnd.google-apps.fusiontable", "fusiontable"},
      {"application/vnd.google-apps.spreadsheet", "spreadsheet"},
      {"application/vnd.google-apps.presentation", "presentation"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "ms_excel"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "ms_word"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "ms_powerpoint"},
  };
  auto it = kTypes.find(mimeType);
  return it == kTypes.end() ? "default" : it->second;
}

// Folders are tested first because getType would answer "folder" for Drive's folder type and
// bypass kFolderIcon. For other types the type name doubles as the icon name.
std::string getIcon(std::string_view mimeType) {
  if (mimeType == kFolderMimeType || mimeType == "folder") return std::string(kFolderIcon);
  return getType(mimeType);
}

// Text that cannot be parsed gives the same default time as a token stored without expiry; the log
// line is the only sign of the difference.
lang::Time parseExpiry(std::string_view text) {
  if (text == kZeroTimeText) return lang::Time{};
  lang::Result<lang::Time> t = lang::ParseTime(lang::kRFC3339, text);
  if (!t) {
    LOG_ERRORF("Failed to parse token expiry: %v", t.error());
    return lang::Time{};
  }
  return *t;
}

// Starts from the same helper as a folder's document, so files and folders get their place in the
// hierarchy the same way, then overwrites the type, icon and address that differ for a file.
// Fields the API left out end up empty, null or unset.
core::Document MakeFileDocument(const core::DataSource& datasource, const std::vector<std::string>& categories,
                                const lang::Value& file, const std::string& batchNumber) {
  const std::string id = Text(file, "id");
  const std::string mime = Text(file, "mimeType");
  core::Document doc = modules::common::CreateHierarchyPathFolderDoc(datasource, id, Text(file, "name"), categories);
  doc.Type = getType(mime);
  doc.Icon = getIcon(mime);
  doc.Summary = Text(file, "description");
  doc.URL = FileURL(id);
  // The API writes int64 values as texts.
  if (const lang::Value* size = Field(file, "size")) {
    if (size->IsString()) {
      // stoll throws for text without a leading number and for values beyond 64 bits; either
      // leaves Size as it was. "1048576" gives 1048576.
      try {
        doc.Size = std::stoll(size->AsString());
      } catch (...) {
      }
    } else if (size->IsNumeric()) {
      int64_t n = 0;
      if (size->NumberToInt64(n)) doc.Size = n;
    }
  }
  doc.Thumbnail = Text(file, "thumbnailLink");
  lang::Value owners = Raw(file, "owners");
  std::string email;
  // The first listed owner becomes the document's owner. With no owners, Owner stays unset and the
  // "email" metadata is an empty string.
  if (owners.IsList() && !owners.AsList().empty()) {
    doc.Owner = UserOf(owners.AsList().front());
    email = doc.Owner->UserID;
  }
  if (const lang::Value* last = Field(file, "lastModifyingUser"); last && last->IsMapLike()) {
    core::EditorInfo editor;
    editor.User = UserOf(*last);
    // The editor's timestamp is the file's modification time, the same value that goes into
    // Updated below.
    editor.Timestamp = ParseAPITime(Text(file, "modifiedTime"));
    doc.LastUpdatedBy = editor;
  }
  doc.Created = ParseAPITime(Text(file, "createdTime"));
  doc.Updated = ParseAPITime(Text(file, "modifiedTime"));
  lang::List parents;
  if (const lang::Value* p = Field(file, "parents"); p && p->IsList()) parents = p->AsList();
  lang::List permissions;
  const lang::Value* perms = Field(file, "permissions");
  // The assignment replaces any metadata the helper had set, whereas the Payload entries below are
  // added one at a time. Keys are present even when the API sent nothing: Text gives an empty
  // string, Flag false and Raw null.
  doc.Metadata = {
      {"batch_number", lang::Value(batchNumber)},
      {"drive_id", lang::Value(Text(file, "driveId"))},
      {"file_id", lang::Value(id)},
      {"email", lang::Value(email)},
      {"file_extension", lang::Value(Text(file, "fileExtension"))},
      {"kind", lang::Value(Text(file, "kind"))},
      {"mimetype", lang::Value(mime)},
      {"shared_with_me", lang::Value(Text(file, "sharedWithMeTime"))},
      {"sharing_user", Raw(file, "sharingUser")},
      {"shared", lang::Value(Flag(file, "shared"))},
      {"spaces", Raw(file, "spaces")},
      {"starred", lang::Value(Flag(file, "starred"))},
      {"web_view_link", lang::Value(Text(file, "webViewLink"))},
      {"labels", Raw(file, "labelInfo")},
      {"parents", Raw(file, "parents")},
      {"permissions", perms ? *perms : lang::Value()},
      {"permission_ids", Raw(file, "permissionIds")},
      {"properties", Raw(file, "properties")},
  };
  if (const lang::Value* sharing = Field(file, "sharingUser"); sharing && sharing->IsMapLike()) {
    // The payload holds the sharing user in the document's own form, with avatar, username and
    // userid; the metadata above keeps it as the API sent it.
    doc.Payload["sharingUser"] = UserValue(UserOf(*sharing));
  }
  // Absent and null are treated alike, so the payload key exists just for files that have video
  // details; images follow the same rule.
  if (const lang::Value* video = Field(file, "videoMediaMetadata"); video && !video->IsNull()) {
    doc.Payload["video_metadata"] = *video;
  }
  if (const lang::Value* image = Field(file, "imageMediaMetadata"); image && !image->IsNull()) {
    doc.Payload["image_metadata"] = *image;
  }
  return doc;
}

// Turns a connector's stored settings into the form the OAuth helpers need. Failures are thrown,
// so a returned value has a client ID, secret and redirect address, and endpoints that passed
// CheckEndpoint.
OAuthSettings getOAuthConfig(const std::string& connectorID) {
  if (connectorID.empty()) Fail("connector id is empty");
  lang::Result<core::Connector> connector = modules::connector::GetConnectorByID(connectorID);
  if (!connector || connector->ID.empty()) Fail("invalid connector config");
  Credential cred;
  if (ParseConnectorBaseConfigure(&*connector, &cred)) Fail("invalid oauth config parse from connector");
  if (cred.ClientID.empty() || cred.ClientSecret.empty() || cred.RedirectURL.empty()) {
    Fail("Missing Google OAuth credentials");
  }
  for (const std::string* url : {&cred.AuthURL, &cred.TokenURL, &cred.UserInfoURL, &cred.APIURL}) CheckEndpoint(*url);
  OAuthSettings out;
  // The scopes ask for read access to Drive content and metadata, plus the user's email and
  // profile.
  out.Client = common::OAuthConfig{.ClientID = cred.ClientID,
                                   .ClientSecret = cred.ClientSecret,
                                   .AuthURL = cred.AuthURL,
                                   .TokenURL = cred.TokenURL,
                                   .RedirectURL = cred.RedirectURL,
                                   .Scopes = {"https://www.googleapis.com/auth/drive.readonly",
                                              "https://www.googleapis.com/auth/drive.metadata.readonly",
                                              "https://www.googleapis.com/auth/userinfo.email",
                                              "https://www.googleapis.com/auth/userinfo.profile"}};
  while (cred.APIURL.ends_with('/')) cred.APIURL.pop_back();
  out.UserInfoURL = cred.UserInfoURL;
  out.APIURL = cred.APIURL;
  return out;
}

// Order matters here: settings are validated first, then the token is checked and if need be
// renewed and stored, and the walk comes last, so no document is sent under a token that could not
// be renewed at the start.
lang::error Processor::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                             const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  const OAuthSettings oauth = getOAuthConfig(connector.ID);
  LOG_TRACEF("handle google_drive's datasource: %v", cfg.Profile);
  // A datasource lacking either token ends as a success with nothing collected. The OAuth settings
  // have been checked by then, so a broken connector fails even in this case.
  if (cfg.AccessToken.empty() || cfg.RefreshToken.empty()) return nullptr;
  common::OAuthToken token{cfg.AccessToken, "", cfg.RefreshToken, parseExpiry(cfg.TokenExpiry)};
  if (!token.Valid(lang::Now())) {
    // With SkipInvalidToken off, an expired token ends the run here; with it on, the code below
    // tries to renew the token.
    if (!settings_.SkipInvalidToken) return errors::New("token is invalid");
    LOG_WARNF("google drive [%v](%v) token is invalid or expired, attempting to refresh...", datasource.Name,
              datasource.ID);
    LOG_DEBUG("Attempting to refresh the token");
    LOG_DEBUGF("Current token expiry: %v", FormatExpiry(token.Expiry));
    LOG_DEBUGF("Refresh token present: %v", !token.RefreshToken.empty());
    auto client = httpclient::GetHttpClient(std::string(kName));
    auto [rc, cancel] = lang::WithTimeout(ctx->CancelContext(), util::GetDurationOrDefault(settings_.Timeout,
                                                                                          lang::Duration::Seconds(30)));
    lang::Result<common::OAuthToken> renewed =
        common::RefreshOAuthToken(rc, *client, oauth.Client, token.RefreshToken, lang::Now());
    cancel();
    if (!renewed) {
      LOG_ERRORF("Failed to refresh token: %v", renewed.error());
      // As gives null when the error is of another kind, such as a failed connection. Just
      // "unauthorized_client" leads to the advice to re-authorize; other refusals get the general
      // message.
      const auto* refused = lang::As<common::OAuthRetrieveError>(renewed.error());
      if (refused != nullptr && refused->ErrorCode == "unauthorized_client") {
        LOG_ERROR("Refresh token is invalid or expired, need to re-authorize. This can happen if:");
        LOG_ERROR("1. The OAuth app client secret has changed");
        LOG_ERROR("2. The refresh token has been revoked");
        LOG_ERROR("3. The OAuth app configuration has changed");
        LOG_ERROR("Please re-authorize the Google Drive connector to obtain a new refresh token.");
        return errors::New(
            "Refresh token is invalid, please re-authorize the Google Drive connector by visiting the connector "
            "settings and reconnecting");
      }
      return errors::New("Failed to refresh token");
    }
    token = *renewed;
    // Stored before the walk so that the next run starts from the renewed token even if this crawl
    // fails. If storing fails, the run stops before anything is collected.
    if (lang::error err = WriteBack(datasource, token)) {
      LOG_ERRORF("Failed to save updated datasource configuration: %v", err);
      return errors::New("Failed to save updated configuration");
    }
    LOG_DEBUG("Token refreshed successfully");
  }
  LOG_DEBUG("start processing google drive files");
  const lang::Duration timeout = util::GetDurationOrDefault(settings_.Timeout, lang::Duration::Seconds(30));
  const int failures = Walk(this, ctx, connector, datasource, oauth, token, timeout).Run();
  LOG_DEBUG("finished processing google drive files");
  // Documents already collected stay with the pipeline. Two folders that could not be listed give
  // "crawl finished with 2 errors".
  if (failures > 0) {
    return errors::Errorf("[google_drive connector] crawl finished with %d errors", failures);
  }
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  ProcessorSettings settings;
  if (lang::error err = cfg.Unpack(&settings)) {
    return lang::Fail(errors::Errorf("failed to unpack the configuration of processor %v, error: %s", kName, err));
  }
  auto processor = std::make_shared<Processor>(std::move(settings));
  // Init receives the processor's own raw pointer, so it can run only once the shared pointer
  // holds the object.
  processor->Init(cfg, processor.get());
  return processor;
}

}  // namespace plugins::connectors::google_drive
