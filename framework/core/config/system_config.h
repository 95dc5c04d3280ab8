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
DESCRIBE_RECORD(NetworkConfig, NO_BASES,
  (Host, R"(json:"host,omitempty" config:"host" elastic_mapping:"host: { type: keyword }")"),
  (Port, R"(json:"port,omitempty" config:"port" elastic_mapping:"port: { type: keyword }")"),
  (Binding, R"(json:"binding,omitempty" config:"binding" elastic_mapping:"binding: { type: keyword }")"),
  (Publish, R"(json:"publish,omitempty" config:"publish" elastic_mapping:"publish: { type: keyword }")"),
  (SkipOccupiedPort, R"(json:"skip_occupied_port,omitempty" config:"skip_occupied_port" elastic_mapping:"skip_occupied_port: { type: boolean }")"),
  (ReusePort, R"(json:"reuse_port,omitempty" config:"reuse_port" elastic_mapping:"reuse_port: { type: boolean }")"));

struct TencentDNSConfig {
  SecretString SecretID;
  SecretString SecretKey;
};
DESCRIBE_RECORD(TencentDNSConfig, NO_BASES,
  (SecretID, R"(json:"secret_id,omitempty" config:"secret_id" elastic_mapping:"secret_id: { type: keyword }")"),
  (SecretKey, R"(json:"secret_key,omitempty" config:"secret_key" elastic_mapping:"secret_key: { type: keyword }")"));

struct AutoIssueProvider {
  TencentDNSConfig TencentDNS;
};
DESCRIBE_RECORD(AutoIssueProvider, NO_BASES,
  (TencentDNS, R"(json:"tencent_dns,omitempty" config:"tencent_dns" elastic_mapping:"tencent_dns: { type: object }")"));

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
DESCRIBE_RECORD(AutoIssue, NO_BASES,
  (Enabled, R"(json:"enabled,omitempty" config:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (Email, R"(json:"email,omitempty" config:"email" elastic_mapping:"email: { type: keyword }")"),
  (Path, R"(json:"path,omitempty" config:"path" elastic_mapping:"path: { type: keyword }")"),
  (IncludeDefaultDomain, R"(json:"include_default_domain,omitempty" config:"include_default_domain" elastic_mapping:"include_default_domain: { type: boolean }")"),
  (SkipInvalidDomain, R"(json:"skip_invalid_domain,omitempty" config:"skip_invalid_domain" elastic_mapping:"skip_invalid_domain: { type: boolean }")"),
  (Domains, R"(json:"domains,omitempty" config:"domains" elastic_mapping:"domains: { type: keyword }")"),
  (Provider, R"(json:"provider,omitempty" config:"provider" elastic_mapping:"provider: { type: object }")"));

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
DESCRIBE_RECORD(TLSConfig, NO_BASES,
  (TLSEnabled, R"(json:"enabled,omitempty" config:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (TLSCertFile, R"(json:"cert_file,omitempty" config:"cert_file" elastic_mapping:"cert_file: { type: keyword }")"),
  (TLSCertPassword, R"(json:"cert_password,omitempty" config:"cert_password")"),
  (TLSKeyFile, R"(json:"key_file,omitempty" config:"key_file" elastic_mapping:"key_file: { type: keyword }")"),
  (TLSCACertFile, R"(json:"ca_file,omitempty" config:"ca_file" elastic_mapping:"ca_file: { type: keyword }")"),
  (TLSInsecureSkipVerify, R"(json:"skip_insecure_verify,omitempty" config:"skip_insecure_verify" elastic_mapping:"skip_insecure_verify: { type: boolean }")"),
  (DefaultDomain, R"(json:"default_domain,omitempty" config:"default_domain" elastic_mapping:"default_domain: { type: keyword }")"),
  (SkipDomainVerify, R"(json:"skip_domain_verify,omitempty" config:"skip_domain_verify" elastic_mapping:"skip_domain_verify: { type: boolean }")"),
  (AutoIssue, R"(json:"auto_issue,omitempty" config:"auto_issue" elastic_mapping:"auto_issue: { type: object }")"),
  (ClientSessionCacheSize, R"(json:"client_session_cache_size,omitempty" config:"client_session_cache_size")"),
  (TLSBypassMalformedCert, R"(json:"bypass_malformed_cert,omitempty" config:"bypass_malformed_cert")"));

// `cluster.rpc`.
struct RPCConfig {
  config::TLSConfig TLSConfig;
  config::NetworkConfig NetworkConfig = internal::With<config::NetworkConfig>([](auto& n) {
    n.Binding = "0.0.0.0:10000";
    n.SkipOccupiedPort = true;
  });
};
DESCRIBE_RECORD(RPCConfig, NO_BASES,
  (TLSConfig, R"(config:"tls")"),
  (NetworkConfig, R"(config:"network")"));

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
DESCRIBE_RECORD(ClusterConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Name, R"(config:"name")"),
  (MinimumNodes, R"(config:"minimum_nodes")"),
  (Seeds, R"(config:"seeds")"),
  (RPCConfig, R"(config:"rpc")"),
  (BoradcastConfig, R"(config:"broadcast")"),
  (DiscoveryTimeoutInMilliseconds, R"(config:"discovery_timeout_ms")"),
  (HealthCheckInMilliseconds, R"(config:"health_check_ms")"));

// `api.security`: basic authentication of the API.
struct APISecurityConfig {
  bool Enabled = false;
  std::string Username;
  SecretString Password;
};
DESCRIBE_RECORD(APISecurityConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Username, R"(json:"username,omitempty" config:"username" elastic_mapping:"username: { type: keyword }")"),
  (Password, R"(json:"password,omitempty" config:"password" elastic_mapping:"password: { type: keyword }")"));

// `cors` of `api` and `web`.
struct CrossDomainConfig {
  std::vector<std::string> AllowedOrigins;
};
DESCRIBE_RECORD(CrossDomainConfig, NO_BASES, (AllowedOrigins, R"(config:"allowed_origins")"));

// `websocket` of `api` and `web`.
struct WebsocketConfig {
  bool Enabled = false;
  bool EchoWelcomeMessageOnConnect = false;
  bool EchoLoggingConfigOnConnect = false;
  std::string BasePath;
  std::vector<std::string> PermittedHosts;
  bool SkipHostVerify = false;
};
DESCRIBE_RECORD(WebsocketConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (EchoWelcomeMessageOnConnect, R"(config:"echo_welcome_message_on_connect")"),
  (EchoLoggingConfigOnConnect, R"(config:"echo_logging_config_on_connect")"),
  (BasePath, R"(config:"base_path")"),
  (PermittedHosts, R"(config:"permitted_hosts")"),
  (SkipHostVerify, R"(config:"skip_host_verify")"));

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
DESCRIBE_RECORD(APIConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (TLSConfig, R"(config:"tls")"),
  (NetworkConfig, R"(config:"network")"),
  (Security, R"(config:"security")"),
  (CrossDomain, R"(config:"cors")"),
  (WebsocketConfig, R"(config:"websocket")"),
  (VerboseErrorRootCause, R"(config:"verbose_error_root_cause")"),
  (APIDirectoryPath, R"(config:"api_directory_path")"),
  (DisableAPIDirectory, R"(config:"disable_api_directory")"),
  (BasePath, R"(config:"base_path")"));

// `web.ui`.
struct UIConfig {
  std::string LocalPath = ".public";
  bool LocalEnabled = true;
  bool VFSEnabled = true;
  bool BypassCORSCheck = true;
};
DESCRIBE_RECORD(UIConfig, NO_BASES,
  (LocalPath, R"(config:"path")"),
  (LocalEnabled, R"(config:"local")"),
  (VFSEnabled, R"(config:"vfs")"),
  (BypassCORSCheck, R"(config:"bypass_cors_check")"));

// `web.gzip`.
struct GzipConfig {
  bool Enabled = false;
  int Level = 0;
};
DESCRIBE_RECORD(GzipConfig, NO_BASES, (Enabled, R"(config:"enabled")"), (Level, R"(config:"level")"));

// `web.s3`.
struct S3BucketConfig {
  bool Async = false;
  std::string Server;
  std::string Location;
  std::string Bucket;
};
DESCRIBE_RECORD(S3BucketConfig, NO_BASES,
  (Async, R"(config:"async")"),
  (Server, R"(config:"server")"),
  (Location, R"(config:"location")"),
  (Bucket, R"(config:"bucket")"));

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
DESCRIBE_RECORD(CookieConfig, NO_BASES,
  (Store, R"(config:"store")"),
  (StorePath, R"(config:"store_path")"),
  (AuthSecret, R"(config:"auth_secret")"),
  (EncryptSecret, R"(config:"encrypt_secret")"),
  (Domain, R"(config:"domain")"),
  (Secure, R"(config:"secure")"),
  (MaxAge, R"(config:"max_age")"),
  (Path, R"(config:"path")"));

struct RealmConfig {
  bool Enabled = false;
  int Order = 0;
};
DESCRIBE_RECORD(RealmConfig, NO_BASES, (Enabled, R"(config:"enabled")"), (Order, R"(config:"order")"));

struct AccessTokenConfig {
  bool Enabled = false;
  bool Native = false;
};
DESCRIBE_RECORD(AccessTokenConfig, NO_BASES, (Enabled, R"(config:"enabled")"), (Native, R"(config:"native")"));

struct HTTPBasicAuthProvider {
  bool Enabled = false;
  std::string Endpoint;
  SecretString SecretID;
  SecretString SecretKey;
};
DESCRIBE_RECORD(HTTPBasicAuthProvider, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Endpoint, R"(json:"endpoint,omitempty" config:"endpoint")"),
  (SecretID, R"(json:"secret_id,omitempty" config:"secret_id" elastic_mapping:"secret_id: { type: keyword }")"),
  (SecretKey, R"(json:"secret_key,omitempty" config:"secret_key" elastic_mapping:"secret_key: { type: keyword }")"));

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
DESCRIBE_RECORD(OAuthConfig, NO_BASES,
  (Enabled, R"(json:"enabled" config:"enabled")"),
  (Name, R"(json:"name,omitempty" config:"name")"),
  (Description, R"(json:"description,omitempty" config:"description")"),
  (Icon, R"(json:"icon,omitempty" config:"icon")"),
  (Provider, R"(json:"provider" config:"provider")"),
  (ClientID, R"(json:"client_id" config:"client_id")"),
  (ClientSecret, R"(json:"client_secret" config:"client_secret")"),
  (DefaultRoles, R"(json:"default_roles" config:"default_roles")"),
  (RoleMapping, R"(json:"role_mapping" config:"role_mapping")"),
  (AuthorizeUrl, R"(json:"authorize_url" config:"authorize_url")"),
  (TokenUrl, R"(json:"token_url" config:"token_url")"),
  (RedirectUrl, R"(json:"redirect_url" config:"redirect_url")"),
  (ProfileUrl, R"(json:"profile_url" config:"profile_url")"),
  (Scopes, R"(json:"scopes" config:"scopes")"),
  (BootstrapAdminUsers, R"(json:"bootstrap_admin_users" config:"bootstrap_admin_users")"),
  (SuccessPage, R"(json:"success_page" config:"success_page")"),
  (FailedPage, R"(json:"failed_page" config:"failed_page")"));

struct AuthenticationConfig {
  RealmConfig Native;
  AccessTokenConfig AccessToken;
  config::HTTPBasicAuthProvider HTTPBasicAuthProvider;
  std::map<std::string, OAuthConfig> OAuth;
};
DESCRIBE_RECORD(AuthenticationConfig, NO_BASES,
  (Native, R"(config:"native")"),
  (AccessToken, R"(config:"access_token")"),
  (HTTPBasicAuthProvider, R"(config:"http_basic")"),
  (OAuth, R"(config:"oauth")"));

struct StaticRoleConfig {
  std::string Name;
  std::vector<std::string> Permissions;
};
DESCRIBE_RECORD(StaticRoleConfig, NO_BASES,
  (Name, R"(json:"name,omitempty" config:"name")"),
  (Permissions, R"(json:"permissions,omitempty" config:"permissions")"));

struct StaticAuthorizationConfig {
  bool Enabled = false;
  std::vector<StaticRoleConfig> Roles;
  std::map<std::string, std::vector<std::string>> RoleMapping;
};
DESCRIBE_RECORD(StaticAuthorizationConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Roles, R"(config:"roles")"),
  (RoleMapping, R"(config:"role_mapping")"));

struct AuthorizationConfig {
  RealmConfig Native;
  StaticAuthorizationConfig Static;
};
DESCRIBE_RECORD(AuthorizationConfig, NO_BASES, (Native, R"(config:"native")"), (Static, R"(config:"static")"));

// `web.security`.
struct WebSecurityConfig {
  bool Enabled = true;
  bool Managed = false;
  AuthenticationConfig Authentication;
  AuthorizationConfig Authorization;
};
DESCRIBE_RECORD(WebSecurityConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Managed, R"(json:"managed,omitempty" config:"managed")"),
  (Authentication, R"(config:"authentication")"),
  (Authorization, R"(config:"authorization")"));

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
DESCRIBE_RECORD(WebAppConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (TLSConfig, R"(config:"tls")"),
  (NetworkConfig, R"(config:"network")"),
  (CrossDomain, R"(config:"cors")"),
  (WebsocketConfig, R"(config:"websocket")"),
  (Security, R"(config:"security")"),
  (UI, R"(config:"ui")"),
  (BasePath, R"(config:"base_path")"),
  (Domain, R"(config:"domain")"),
  (EmbeddingAPI, R"(config:"embedding_api")"),
  (Gzip, R"(config:"gzip")"),
  (S3Config, R"(config:"s3")"),
  (Cookie, R"(config:"cookie")"));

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
DESCRIBE_RECORD(NodeConfig, NO_BASES,
  (ID, R"(json:"id,omitempty" config:"id")"),
  (Name, R"(json:"name,omitempty" config:"name")"),
  (IP, R"(json:"ip,omitempty" config:"ip")"),
  (MajorIpPattern, R"(config:"major_ip_pattern")"),
  (Labels, R"(config:"labels")"),
  (Tags, R"(config:"tags")"));

// `path`: base directories, relative ones taken from the working directory.
struct PathConfig {
  std::string Plugin = "plugin";
  std::string Config = "config";
  std::string Data = "data";
  std::string Log = "log";
};
DESCRIBE_RECORD(PathConfig, NO_BASES,
  (Plugin, R"(config:"plugins")"),
  (Config, R"(config:"configs")"),
  (Data, R"(config:"data")"),
  (Log, R"(config:"logs")"));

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
DESCRIBE_RECORD(LoggingConfig, NO_BASES,
  (DisableFileOutput, R"(json:"disable_file_output" config:"disable_file_output")"),
  (LogLevel, R"(json:"level" config:"level")"),
  (LogFormat, R"(json:"format" config:"format")"),
  (RealtimePushEnabled, R"(json:"realtime")"),
  (PushLogLevel, R"(json:"push_log_level")"),
  (FuncFilterPattern, R"(json:"func_pattern")"),
  (FileFilterPattern, R"(json:"file_pattern")"),
  (MessageFilterPattern, R"(json:"message_pattern")"),
  (IsDebug, R"(json:"debug" config:"debug")"));

struct CPUResourceLimit {
  std::string CPUAffinityList;
  int MaxCPUPercentUsage = 0;
  int MaxNumOfCPUs = 0;
};
DESCRIBE_RECORD(CPUResourceLimit, NO_BASES,
  (CPUAffinityList, R"(config:"affinity_list")"),
  (MaxCPUPercentUsage, R"(config:"max_percent_usage")"),
  (MaxNumOfCPUs, R"(config:"max_num_of_cpus")"));

struct MemResourceLimit {
  int64_t MaxMemoryInBytes = 0;
};
DESCRIBE_RECORD(MemResourceLimit, NO_BASES, (MaxMemoryInBytes, R"(config:"max_in_bytes")"));

// `resource_limit`.
struct ResourceLimit {
  CPUResourceLimit CPU;
  MemResourceLimit Mem;
};
DESCRIBE_RECORD(ResourceLimit, NO_BASES, (CPU, R"(config:"cpu")"), (Mem, R"(config:"memory")"));

struct BasicAuth {
  std::string Username;
  SecretString Password;
};
DESCRIBE_RECORD(BasicAuth, NO_BASES,
  (Username, R"(json:"username,omitempty" config:"username" elastic_mapping:"username: { type: keyword }")"),
  (Password, R"(json:"password,omitempty" config:"password" yaml:"password" elastic_mapping:"password: { type: keyword }")"));

// `configs.manager`.
struct ConfigsManagerConfig {
  std::string LocalConfigsRepoPath;
  config::BasicAuth BasicAuth;
};
DESCRIBE_RECORD(ConfigsManagerConfig, NO_BASES,
  (LocalConfigsRepoPath, R"(config:"local_configs_repo_path")"),
  (BasicAuth, R"(config:"basic_auth")"));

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
DESCRIBE_RECORD(ConfigsConfig, NO_BASES,
  (AutoReload, R"(config:"auto_reload")"),
  (Managed, R"(config:"managed")"),
  (ConfigFileManagedByDefault, R"(config:"config_file_managed_by_default")"),
  (Servers, R"(config:"servers")"),
  (ScheduledTask, R"(config:"scheduled_task")"),
  (Interval, R"(config:"interval")"),
  (SoftDelete, R"(config:"soft_delete")"),
  (PanicOnConfigError, R"(config:"panic_on_config_error")"),
  (MaxBackupFiles, R"(config:"max_backup_files")"),
  (ValidConfigsExtensions, R"(config:"valid_config_extensions")"),
  (TLSConfig, R"(config:"tls")"),
  (ManagerConfig, R"(config:"manager")"),
  (AlwaysRegisterAfterRestart, R"(config:"always_register_after_restart")"),
  (AllowGeneratedMetricsTasks, R"(config:"allow_generated_metrics_tasks")"),
  (IgnoredPath, R"(config:"ignored_path")"));

// One proxy: an HTTP proxy URL, a SOCKS5 address, or the environment's.
struct ProxyConfig {
  std::string HTTPProxy;
  std::string Socket5Proxy;
  bool UsingEnvironmentProxySettings = false;
};
DESCRIBE_RECORD(ProxyConfig, NO_BASES,
  (HTTPProxy, R"(config:"http_proxy")"),
  (Socket5Proxy, R"(config:"socket5_proxy")"),
  (UsingEnvironmentProxySettings, R"(config:"using_proxy_env")"));

// `proxy` of one http_client entry.
struct HTTPClientProxyConfig {
  bool Enabled = false;
  ProxyConfig DefaultProxyConfig;
  std::vector<std::string> Permitted;
  std::vector<std::string> Denied;
  std::map<std::string, ProxyConfig> Domains;
  bool OverrideSystemProxy = false;
};
DESCRIBE_RECORD(HTTPClientProxyConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (DefaultProxyConfig, R"(config:"default_config")"),
  (Permitted, R"(config:"permitted")"),
  (Denied, R"(config:"denied")"),
  (Domains, R"(config:"domains")"),
  (OverrideSystemProxy, R"(config:"override_system_proxy_env")"));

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
DESCRIBE_RECORD(HTTPClientConfig, NO_BASES,
  (Proxy, R"(config:"proxy")"),
  (Timeout, R"(config:"timeout")"),
  (DialTimeout, R"(config:"dial_timeout")"),
  (ReadTimeout, R"(config:"read_timeout")"),
  (WriteTimeout, R"(config:"write_timeout")"),
  (ReadBufferSize, R"(config:"read_buffer_size")"),
  (WriteBufferSize, R"(config:"write_buffer_size")"),
  (TLSConfig, R"(config:"tls")"),
  (MaxConnectionPerHost, R"(config:"max_connection_per_host")"));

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
DESCRIBE_RECORD(SystemConfig, NO_BASES,
  (ClusterConfig, R"(config:"cluster")"),
  (APIConfig, R"(config:"api")"),
  (WebAppConfig, R"(config:"web")"),
  (NodeConfig, R"(config:"node")"),
  (PathConfig, R"(config:"path")"),
  (LoggingConfig, R"(config:"log")"),
  (AllowMultiInstance, R"(config:"allow_multi_instance")"),
  (SkipInstanceDetect, R"(config:"skip_instance_detect")"),
  (MaxNumOfInstance, R"(config:"max_num_of_instances")"),
  (ResourceLimit, R"(config:"resource_limit")"),
  (Configs, R"(config:"configs")"),
  (Modules, R"(config:"modules")"),
  (Plugins, R"(config:"plugins")"),
  (HTTPClientConfig, R"(config:"http_client")"));

namespace internal {
// ValidateProxy with the machine's addresses given (tests).
ProxyChoice ValidateProxyWith(const HTTPClientConfig& cfg, const std::string& address,
                              const std::vector<std::string>& local_ips);
}  // namespace internal

}  // namespace framework::core::config
