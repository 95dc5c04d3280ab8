// File: google_drive.h
// The Google Drive connection and connector ("google_drive").
//
// Connection: a logged-in user opens "/connector/:id/oauth_connect" of a
// Google Drive connector record, consents at the provider and comes back at
// "/connector/:id/oauth_redirect", which stores (or renews) a datasource
// holding the user's tokens. The state value of that round trip is usable
// once, by the same user, for ten minutes.
//
// Connector: every sync checks the stored access token, refreshes an
// expired one (merging the renewed tokens into the stored settings) and
// walks the user's root folder and "Shared with me" depth-first, one
// document per folder and per file. Nothing is kept between runs.
//
// Endpoints are settings of the connector record (`auth_url`, `token_url`,
// `user_info_url`, `api_url`), defaulting to the public Google hosts; plain
// "http" is accepted only for loopback hosts.
//
// Threads: the routes run on the web server's handler threads; a run walks
// on its pipeline's thread.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "plugins/connectors/common/oauth.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::connectors::google_drive {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kName = "google_drive";
inline constexpr std::string_view kFolderMimeType = "application/vnd.google-apps.folder";

// The OAuth client settings of the connector record.
struct Credential {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string AuthURL = "https://accounts.google.com/o/oauth2/auth";
  std::string TokenURL = "https://oauth2.googleapis.com/token";
  std::string UserInfoURL = "https://www.googleapis.com/oauth2/v3/userinfo";
  std::string APIURL = "https://www.googleapis.com/drive/v3";
};
DECLARE_RECORD(Credential);

// What getOAuthConfig gives: the client settings and the two API places.
struct OAuthSettings {
  common::OAuthConfig Client;
  std::string UserInfoURL;
  std::string APIURL;
};

// The client settings of the connector. Raises "connector id is empty",
// "invalid connector config", "invalid oauth config parse from connector",
// "Missing Google OAuth credentials", and "invalid endpoint %v" for an
// endpoint that is neither https nor http to a loopback host.
OAuthSettings getOAuthConfig(const std::string& connectorID);

// The user profile of the user-info endpoint.
struct Profile {
  std::string Sub;
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
  std::string Picture;
};
DECLARE_RECORD(Profile);

// The datasource's connector settings.
struct Config {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenExpiry;
  lang::Value Profile;
};
DECLARE_RECORD(Config);

// The processor's own settings.
struct ProcessorSettings {
  bool SkipInvalidToken = true;
  std::string Timeout = "30s";
};
DECLARE_RECORD(ProcessorSettings);

class Processor final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  explicit Processor(ProcessorSettings settings) : settings_(std::move(settings)) {}
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;

 private:
  ProcessorSettings settings_;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "google_drive" and the two connection routes.
void Register();

// The document type of a MIME type ("default" for any other).
std::string getType(std::string_view mimeType);
// "font_filetype-folder" for folders, else the document type.
std::string getIcon(std::string_view mimeType);
// RFC 3339 with seconds and zone; the zero time (logged) when it does not parse.
lang::Time parseExpiry(std::string_view text);

// The file document of one entry of a Drive listing (the API's JSON form).
core::Document MakeFileDocument(const core::DataSource& datasource, const std::vector<std::string>& categories,
                                const lang::Value& file, const std::string& batchNumber);

}  // namespace plugins::connectors::google_drive
