// File: system_config.h
// SystemConfig: the framework's own sections of the main configuration file
// (cluster, api, web, node, path, log, configs, http_client, ...), with their
// built-in defaults as member initialisers, so a default-constructed
// SystemConfig is the set of built-in defaults and unpacking a file over it
// keeps every default the file does not mention:
//
//   config::SystemConfig cfg;                       // the defaults
//   if (lang::error err = cfgtree::Unpack(tree, &cfg)) ...
//   std::string addr = cfg.APIConfig.NetworkConfig.GetBindingAddr();
//
// Choices that differ from a permissive set-up: the API server binds to
// "127.0.0.1:2900" by default (its management routes carry no
// authentication unless api.security is on), websocket endpoints check the
// origin by default (skip_host_verify false), and every credential member is
// a SecretString, which prints masked.
//
// The records are plain values; reading one from several threads is safe,
// writing needs the caller's lock. ValidateProxy may be called from any
// thread (its one-time collection of local addresses is guarded).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/lang/record.h"
#include "framework/lib/cfgtree/config_traits.h"
#include "framework/lib/cfgtree/secret_string.h"

namespace framework::core::config {

namespace lang = framework::core::lang;
using SecretString = framework::lib::cfgtree::SecretString;

namespace internal {
// A default-constructed T changed by `set` (for defaults that differ from a
// record's own).
template <class T, class F>
T With(F set) {
  T t;
  set(t);
  return t;
}
}  // namespace internal

// One listen/publish endpoint (every `network` and `broadcast` block).
struct NetworkConfig {
  std::string Host;
  int Port = 0;
  std::string Binding;
  std::string Publish;
  bool SkipOccupiedPort = false;
  bool ReusePort = false;

  // `binding` unchanged (checked to be host:port unless it holds "::"), else
  // host:port; panics with "invalid network config, %v" when neither is
  // given, or with the integer conversion error for a bad port.
  std::string GetBindingAddr() const;
  // `port` when above 0, else the port part of `binding`; panics with
  // "error on get binding port" when neither is set.
  int GetBindingPort() const;
  // `publish` or the binding address, with a host 0.0.0.0 replaced by this
  // machine's intranet address.
  std::string GetPublishAddr() const;
};
DECLARE_RECORD(NetworkConfig);

struct TencentDNSConfig {
  SecretString SecretID;
  SecretString SecretKey;
};
DECLARE_RECORD(TencentDNSConfig);

struct AutoIssueProvider {
  TencentDNSConfig TencentDNS;
};
DECLARE_RECORD(AutoIssueProvider);

// Automatic certificate issuance (`tls.auto_issue`).
struct AutoIssue {
  bool Enabled = false;
  std::string Email;
  std::string Path;
  bool IncludeDefaultDomain = false;
  bool SkipInvalidDomain = false;
  std::vector<std::string> Domains;
  AutoIssueProvider Provider;
};
DECLARE_RECORD(AutoIssue);

// Every `tls` block; all zero by default.
struct TLSConfig {
  bool TLSEnabled = false;
  std::string TLSCertFile;
  SecretString TLSCertPassword;
  std::string TLSKeyFile;
  std::string TLSCACertFile;
  bool TLSInsecureSkipVerify = false;
  std::string DefaultDomain;
  bool SkipDomainVerify = false;
  config::AutoIssue AutoIssue;
  int ClientSessionCacheSize = 0;
  bool TLSBypassMalformedCert = false;
};
DECLARE_RECORD(TLSConfig);

// `cluster.rpc`.
struct RPCConfig {
  config::TLSConfig TLSConfig;
  config::NetworkConfig NetworkConfig = internal::With<config::NetworkConfig>([](auto& n) {
    n.Binding = "0.0.0.0:10000";
    n.SkipOccupiedPort = true;
  });
};
DECLARE_RECORD(RPCConfig);

// `cluster`.
struct ClusterConfig {
  bool Enabled = false;
  std::string Name;
  int MinimumNodes = 1;
  std::vector<std::string> Seeds;
  config::RPCConfig RPCConfig;
  config::NetworkConfig BoradcastConfig =
      internal::With<config::NetworkConfig>([](auto& n) { n.Binding = "224.3.2.2:9876"; });
  int64_t DiscoveryTimeoutInMilliseconds = 10000;
  int64_t HealthCheckInMilliseconds = 10000;

  // The seeds in order, without those equal to the binding address of
  // rpc.network.
  std::vector<std::string> GetSeeds() const;
};
DECLARE_RECORD(ClusterConfig);

// `api.security`: basic authentication of the API.
struct APISecurityConfig {
  bool Enabled = false;
  std::string Username;
  SecretString Password;
};
DECLARE_RECORD(APISecurityConfig);

// `cors` of `api` and `web`.
struct CrossDomainConfig {
  std::vector<std::string> AllowedOrigins;
};
DECLARE_RECORD(CrossDomainConfig);

// `websocket` of `api` and `web`.
struct WebsocketConfig {
  bool Enabled = false;
  bool EchoWelcomeMessageOnConnect = false;
  bool EchoLoggingConfigOnConnect = false;
  std::string BasePath;
  std::vector<std::string> PermittedHosts;
  bool SkipHostVerify = false;
};
DECLARE_RECORD(WebsocketConfig);

// `api`.
struct APIConfig {
  bool Enabled = true;
  config::TLSConfig TLSConfig;
  config::NetworkConfig NetworkConfig = internal::With<config::NetworkConfig>([](auto& n) {
    n.Binding = "127.0.0.1:2900";  // loopback: the management routes are unauthenticated by default
    n.SkipOccupiedPort = true;
  });
  APISecurityConfig Security;
  CrossDomainConfig CrossDomain;
  config::WebsocketConfig WebsocketConfig = internal::With<config::WebsocketConfig>([](auto& w) {
    w.Enabled = true;
    w.BasePath = "/ws";
    w.SkipHostVerify = false;  // origins are checked unless the file says otherwise
  });
  bool VerboseErrorRootCause = false;
  std::string APIDirectoryPath;
  bool DisableAPIDirectory = false;
  std::string BasePath;

  // "https" when tls.enabled, else "http".
  std::string GetSchema() const;
  // schema "://" publish address of `network`.
  std::string GetEndpoint() const;
};
DECLARE_RECORD(APIConfig);

// `web.ui`.
struct UIConfig {
  std::string LocalPath = ".public";
  bool LocalEnabled = true;
  bool VFSEnabled = true;
  bool BypassCORSCheck = true;
};
DECLARE_RECORD(UIConfig);

// `web.gzip`.
struct GzipConfig {
  bool Enabled = false;
  int Level = 0;
};
DECLARE_RECORD(GzipConfig);

// `web.s3`.
struct S3BucketConfig {
  bool Async = false;
  std::string Server;
  std::string Location;
  std::string Bucket;
};
DECLARE_RECORD(S3BucketConfig);

// `web.cookie`.
struct CookieConfig {
  std::string Store;
  std::string StorePath;
  SecretString AuthSecret;
  SecretString EncryptSecret;
  std::string Domain;
  bool Secure = false;
  int MaxAge = 0;
  std::string Path;
};
DECLARE_RECORD(CookieConfig);

struct RealmConfig {
  bool Enabled = false;
  int Order = 0;
};
DECLARE_RECORD(RealmConfig);

struct AccessTokenConfig {
  bool Enabled = false;
  bool Native = false;
};
DECLARE_RECORD(AccessTokenConfig);

struct HTTPBasicAuthProvider {
  bool Enabled = false;
  std::string Endpoint;
  SecretString SecretID;
  SecretString SecretKey;
};
DECLARE_RECORD(HTTPBasicAuthProvider);

// One `web.security.authentication.oauth` entry.
struct OAuthConfig {
  bool Enabled = false;
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string Provider;
  std::string ClientID;
  SecretString ClientSecret;
  std::vector<std::string> DefaultRoles;
  std::map<std::string, std::vector<std::string>> RoleMapping;
  std::string AuthorizeUrl;
  std::string TokenUrl;
  std::string RedirectUrl;
  std::string ProfileUrl;
  std::vector<std::string> Scopes;
  std::vector<std::string> BootstrapAdminUsers;
  std::string SuccessPage;
  std::string FailedPage;
};
DECLARE_RECORD(OAuthConfig);

struct AuthenticationConfig {
  RealmConfig Native;
  AccessTokenConfig AccessToken;
  config::HTTPBasicAuthProvider HTTPBasicAuthProvider;
  std::map<std::string, OAuthConfig> OAuth;
};
DECLARE_RECORD(AuthenticationConfig);

struct StaticRoleConfig {
  std::string Name;
  std::vector<std::string> Permissions;
};
DECLARE_RECORD(StaticRoleConfig);

struct StaticAuthorizationConfig {
  bool Enabled = false;
  std::vector<StaticRoleConfig> Roles;
  std::map<std::string, std::vector<std::string>> RoleMapping;
};
DECLARE_RECORD(StaticAuthorizationConfig);

struct AuthorizationConfig {
  RealmConfig Native;
  StaticAuthorizationConfig Static;
};
DECLARE_RECORD(AuthorizationConfig);

// `web.security`.
struct WebSecurityConfig {
  bool Enabled = true;
  bool Managed = false;
  AuthenticationConfig Authentication;
  AuthorizationConfig Authorization;
};
DECLARE_RECORD(WebSecurityConfig);

// `web`.
struct WebAppConfig {
  bool Enabled = false;
  config::TLSConfig TLSConfig;
  config::NetworkConfig NetworkConfig;
  CrossDomainConfig CrossDomain;
  config::WebsocketConfig WebsocketConfig = internal::With<config::WebsocketConfig>([](auto& w) {
    w.Enabled = true;
    w.SkipHostVerify = false;
  });
  WebSecurityConfig Security;
  UIConfig UI;
  std::string BasePath;
  std::string Domain;
  bool EmbeddingAPI = false;
  GzipConfig Gzip = internal::With<GzipConfig>([](auto& g) {
    g.Enabled = true;
    g.Level = 9;
  });
  S3BucketConfig S3Config;
  CookieConfig Cookie;

  std::string GetSchema() const;
  std::string GetEndpoint() const;
};
DECLARE_RECORD(WebAppConfig);

// `node`: this node's identity.
struct NodeConfig {
  std::string ID;
  std::string Name;
  std::string IP;
  std::string MajorIpPattern;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Tags;

  // "%s-%s" of ip and name.
  std::string ToString() const;
};
DECLARE_RECORD(NodeConfig);

// `path`: base directories, relative ones taken from the working directory.
struct PathConfig {
  std::string Plugin = "plugin";
  std::string Config = "config";
  std::string Data = "data";
  std::string Log = "log";
};
DECLARE_RECORD(PathConfig);

// `log`. Five members have no config tag and are keyed by their lower-cased
// names ("realtimepushenabled", ...); their JSON names differ.
struct LoggingConfig {
  // Console only, no log file.
  bool DisableFileOutput = false;
  // Lowest level written; empty means "info".
  std::string LogLevel;
  // Line format; empty means the built-in one.
  std::string LogFormat;
  // Push log lines to the registered websocket handler.
  bool RealtimePushEnabled = false;
  // Lowest pushed level; empty means "info".
  std::string PushLogLevel;
  // Pushed lines: patterns for the function name, the source file and the message.
  std::string FuncFilterPattern;
  std::string FileFilterPattern;
  std::string MessageFilterPattern;
  // Debug mode of the environment.
  bool IsDebug = false;
};
DECLARE_RECORD(LoggingConfig);

struct CPUResourceLimit {
  std::string CPUAffinityList;
  int MaxCPUPercentUsage = 0;
  int MaxNumOfCPUs = 0;
};
DECLARE_RECORD(CPUResourceLimit);

struct MemResourceLimit {
  int64_t MaxMemoryInBytes = 0;
};
DECLARE_RECORD(MemResourceLimit);

// `resource_limit`.
struct ResourceLimit {
  CPUResourceLimit CPU;
  MemResourceLimit Mem;
};
DECLARE_RECORD(ResourceLimit);

struct BasicAuth {
  std::string Username;
  SecretString Password;
};
DECLARE_RECORD(BasicAuth);

// `configs.manager`.
struct ConfigsManagerConfig {
  std::string LocalConfigsRepoPath;
  config::BasicAuth BasicAuth;
};
DECLARE_RECORD(ConfigsManagerConfig);

// `configs`: configuration loading, reload and management.
struct ConfigsConfig {
  bool AutoReload = true;
  bool Managed = false;
  bool ConfigFileManagedByDefault = true;
  std::vector<std::string> Servers;
  bool ScheduledTask = false;
  std::string Interval = "30s";
  bool SoftDelete = true;
  bool PanicOnConfigError = true;
  int MaxBackupFiles = 10;
  std::vector<std::string> ValidConfigsExtensions{".tpl", ".json", ".yml", ".yaml"};
  config::TLSConfig TLSConfig;
  ConfigsManagerConfig ManagerConfig;
  bool AlwaysRegisterAfterRestart = false;
  bool AllowGeneratedMetricsTasks = false;
  std::vector<std::string> IgnoredPath;
};
DECLARE_RECORD(ConfigsConfig);

// One proxy: an HTTP proxy URL, a SOCKS5 address, or the environment's.
struct ProxyConfig {
  std::string HTTPProxy;
  std::string Socket5Proxy;
  bool UsingEnvironmentProxySettings = false;
};
DECLARE_RECORD(ProxyConfig);

// `proxy` of one http_client entry.
struct HTTPClientProxyConfig {
  bool Enabled = false;
  ProxyConfig DefaultProxyConfig;
  std::vector<std::string> Permitted;
  std::vector<std::string> Denied;
  std::map<std::string, ProxyConfig> Domains;
  bool OverrideSystemProxy = false;
};
DECLARE_RECORD(HTTPClientProxyConfig);

// What ValidateProxy decides for one dialled address.
struct ProxyChoice {
  bool use = false;
  std::optional<ProxyConfig> proxy;  // set when `use`
};

// One `http_client` entry. An entry present in the file starts from zero
// values (the built-in client settings are the environment's business).
struct HTTPClientConfig {
  HTTPClientProxyConfig Proxy;
  std::string Timeout;
  std::string DialTimeout;
  std::string ReadTimeout;
  std::string WriteTimeout;
  int ReadBufferSize = 0;
  int WriteBufferSize = 0;
  config::TLSConfig TLSConfig;
  int MaxConnectionPerHost = 0;

  // Whether a connection to `address` (host:port as dialled) goes through a
  // proxy, and which. Local addresses of this machine, loopback included, go
  // direct unless `permitted` names them.
  ProxyChoice ValidateProxy(const std::string& address) const;
};
DECLARE_RECORD(HTTPClientConfig);

// The top level of the main configuration file.
struct SystemConfig {
  config::ClusterConfig ClusterConfig;
  config::APIConfig APIConfig;
  config::WebAppConfig WebAppConfig;
  config::NodeConfig NodeConfig;
  config::PathConfig PathConfig;
  config::LoggingConfig LoggingConfig;
  bool AllowMultiInstance = false;
  bool SkipInstanceDetect = false;
  int MaxNumOfInstance = 5;
  std::optional<config::ResourceLimit> ResourceLimit;
  ConfigsConfig Configs;
  std::vector<framework::lib::cfgtree::ConfigPtr> Modules;
  std::vector<framework::lib::cfgtree::ConfigPtr> Plugins;
  std::map<std::string, config::HTTPClientConfig> HTTPClientConfig;
};
DECLARE_RECORD(SystemConfig);

namespace internal {
// ValidateProxy with the machine's addresses given (tests).
ProxyChoice ValidateProxyWith(const HTTPClientConfig& cfg, const std::string& address,
                              const std::vector<std::string>& local_ips);
}  // namespace internal

}  // namespace framework::core::config
