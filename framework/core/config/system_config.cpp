/*
 * Derives addresses, ports, endpoints and proxy choices from configuration records, and lists the
 * members of each record with their tag strings. An endpoint joins the schema picked by the TLS
 * switch with the publish address, which falls back to the binding address when no publish value
 * is set. Unusable network settings surface along that path as a thrown lang::Panic, not as a
 * returned error. The proxy rules work on a list of local addresses passed in, and the public
 * method supplies one gathered once per process.
 */
#include "framework/core/config/system_config.h"

#include <mutex>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/network.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/strings.h"

namespace framework::core::config {

namespace util = framework::core::util;

namespace {

// The ":"-separated fields of the trimmed text.
std::vector<std::string> BindingFields(const std::string& binding) {
  return util::Split(util::TrimSpaces(binding), ':');
}

// The integer port of the second field; panics with the conversion error.
// A binding without any ":" has no port field, which reads as an empty one.
int BindingPortOrPanic(const std::string& binding) {
  std::vector<std::string> fields = BindingFields(binding);
  std::string port = fields.size() > 1 ? fields[1] : std::string();
  auto v = util::ToInt64(port);
  if (!v) throw lang::Panic(v.error());
  return static_cast<int>(*v);
}

// The switch alone decides; certificate and key paths are not looked at.
std::string Schema(const TLSConfig& tls) { return tls.TLSEnabled ? "https" : "http"; }

}  // namespace

std::string NetworkConfig::GetBindingAddr() const {
  if (!Binding.empty()) {
    // The parsed port is thrown away; the call is there to panic on a malformed one. An address
    // containing "::" splits into more than host and port, so its second field is not the port and
    // the check is skipped.
    if (Binding.find("::") == std::string::npos) BindingPortOrPanic(Binding);
    return Binding;
  }
  if (!Host.empty() && Port > 0) return lang::Sprintf("%s:%v", Host, Port);
  // Reached when Binding is empty and either Host is empty or Port is not positive.
  throw lang::Panic(lang::Errorf("invalid network config, %v", *this));
}

int NetworkConfig::GetBindingPort() const {
  if (Port > 0) return Port;
  if (Binding.empty()) throw lang::Panic(lang::NewError("error on get binding port"));
  return BindingPortOrPanic(Binding);
}

// An explicit Publish is used without consulting the binding settings, so those can panic only
// when Publish is empty.
std::string NetworkConfig::GetPublishAddr() const {
  if (!Publish.empty()) return util::GetSafetyInternalAddress(Publish);
  return util::GetSafetyInternalAddress(GetBindingAddr());
}

std::vector<std::string> ClusterConfig::GetSeeds() const {
  std::vector<std::string> out;
  // Worked out before the loop, so an unusable RPC network config panics even when Seeds is empty.
  const std::string self = RPCConfig.NetworkConfig.GetBindingAddr();
  for (const std::string& seed : Seeds) {
    if (seed != self) out.push_back(seed);
  }
  return out;
}

std::string NodeConfig::ToString() const { return lang::Sprintf("%s-%s", IP, Name); }

std::string APIConfig::GetSchema() const { return Schema(TLSConfig); }
// Panics when neither Publish nor the binding settings give an address. BasePath is not part of
// the result, so callers that need it must append it.
std::string APIConfig::GetEndpoint() const {
  return lang::Sprintf("%s://%s", GetSchema(), NetworkConfig.GetPublishAddr());
}
std::string WebAppConfig::GetSchema() const { return Schema(TLSConfig); }
// Built like the API endpoint; neither Domain nor BasePath goes into it.
std::string WebAppConfig::GetEndpoint() const {
  return lang::Sprintf("%s://%s", GetSchema(), NetworkConfig.GetPublishAddr());
}

namespace internal {

// Decides whether a request to the address goes through a proxy and with which settings; an empty
// result means no proxy was chosen. The rules run from the most specific to the most general: a
// Domains entry, then the local check, then the Permitted and Denied suffixes.
ProxyChoice ValidateProxyWith(const HTTPClientConfig& cfg, const std::string& address,
                              const std::vector<std::string>& local_ips) {
  const HTTPClientProxyConfig& p = cfg.Proxy;
  if (!p.Enabled) return {};
  // An exact match settles it at once, so a Domains entry applies even to a local or denied
  // address.
  if (auto it = p.Domains.find(address); it != p.Domains.end()) return {true, it->second};
  // Loopback addresses are this machine too: a proxy could not reach them.
  const bool local = util::IsLoopbackAddress(address) || util::IsLocalAddress({address}, local_ips);
  // An empty Permitted list does not make an address permitted here, which keeps local addresses
  // off the proxy unless a suffix names them.
  const bool permitted = !p.Permitted.empty() && util::HasDomainSuffix(address, p.Permitted);
  if (!local || permitted) {
    const bool denied = !p.Denied.empty() && util::HasDomainSuffix(address, p.Denied);
    // Denied beats Permitted. With both lists empty every non-local address gets the default
    // proxy; once Permitted has entries, an address matching none of them gets no proxy.
    if (!denied && (p.Permitted.empty() || permitted)) return {true, p.DefaultProxyConfig};
  }
  return {};
}

}  // namespace internal

ProxyChoice HTTPClientConfig::ValidateProxy(const std::string& address) const {
  static std::once_flag once;
  static std::vector<std::string> local_ips;
  // Concurrent first callers wait for one lookup and then share its result. Addresses the machine
  // gains later are not noticed until the process restarts.
  std::call_once(once, [] { local_ips = util::GetLocalIPs(); });
  return internal::ValidateProxyWith(*this, address, local_ips);
}

// Each entry pairs a member with its tag string, where json, config and elastic_mapping each carry
// their own name for it. The config name is what settings are written under, so changing it
// affects existing configuration, while the member name can differ. Port is mapped as a keyword,
// which suits exact matches, not numeric ranges.
DESCRIBE_RECORD(NetworkConfig, NO_BASES,
  (Host, R"(json:"host,omitempty" config:"host" elastic_mapping:"host: { type: keyword }")"),
  (Port, R"(json:"port,omitempty" config:"port" elastic_mapping:"port: { type: keyword }")"),
  (Binding, R"(json:"binding,omitempty" config:"binding" elastic_mapping:"binding: { type: keyword }")"),
  (Publish, R"(json:"publish,omitempty" config:"publish" elastic_mapping:"publish: { type: keyword }")"),
  (SkipOccupiedPort, R"(json:"skip_occupied_port,omitempty" config:"skip_occupied_port" elastic_mapping:"skip_occupied_port: { type: boolean }")"),
  (ReusePort, R"(json:"reuse_port,omitempty" config:"reuse_port" elastic_mapping:"reuse_port: { type: boolean }")"));

// The innermost part of the certificate settings, which nest as auto_issue, provider, tencent_dns.
DESCRIBE_RECORD(TencentDNSConfig, NO_BASES,
  (SecretID, R"(json:"secret_id,omitempty" config:"secret_id" elastic_mapping:"secret_id: { type: keyword }")"),
  (SecretKey, R"(json:"secret_key,omitempty" config:"secret_key" elastic_mapping:"secret_key: { type: keyword }")"));

DESCRIBE_RECORD(AutoIssueProvider, NO_BASES,
  (TencentDNS, R"(json:"tencent_dns,omitempty" config:"tencent_dns" elastic_mapping:"tencent_dns: { type: object }")"));

DESCRIBE_RECORD(AutoIssue, NO_BASES,
  (Enabled, R"(json:"enabled,omitempty" config:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (Email, R"(json:"email,omitempty" config:"email" elastic_mapping:"email: { type: keyword }")"),
  (Path, R"(json:"path,omitempty" config:"path" elastic_mapping:"path: { type: keyword }")"),
  (IncludeDefaultDomain, R"(json:"include_default_domain,omitempty" config:"include_default_domain" elastic_mapping:"include_default_domain: { type: boolean }")"),
  (SkipInvalidDomain, R"(json:"skip_invalid_domain,omitempty" config:"skip_invalid_domain" elastic_mapping:"skip_invalid_domain: { type: boolean }")"),
  (Domains, R"(json:"domains,omitempty" config:"domains" elastic_mapping:"domains: { type: keyword }")"),
  (Provider, R"(json:"provider,omitempty" config:"provider" elastic_mapping:"provider: { type: object }")"));

// The config names drop the TLS prefix and may reorder words: TLSEnabled is "enabled" and
// TLSInsecureSkipVerify is "skip_insecure_verify". The certificate password, the session cache
// size and the malformed certificate switch have no elastic_mapping tag.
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

// Uses the same "tls" and "network" names as the API and web records, so one layout serves all
// three.
DESCRIBE_RECORD(RPCConfig, NO_BASES,
  (TLSConfig, R"(config:"tls")"),
  (NetworkConfig, R"(config:"network")"));

// The "_ms" endings carry the unit: 5000 is five seconds. The "broadcast" name is spelled
// independently of its member, so a search for one does not find the other.
DESCRIBE_RECORD(ClusterConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Name, R"(config:"name")"),
  (MinimumNodes, R"(config:"minimum_nodes")"),
  (Seeds, R"(config:"seeds")"),
  (RPCConfig, R"(config:"rpc")"),
  (BoradcastConfig, R"(config:"broadcast")"),
  (DiscoveryTimeoutInMilliseconds, R"(config:"discovery_timeout_ms")"),
  (HealthCheckInMilliseconds, R"(config:"health_check_ms")"));

// Enabled has a config name only, while the two credentials also have json and elastic_mapping
// names.
DESCRIBE_RECORD(APISecurityConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Username, R"(json:"username,omitempty" config:"username" elastic_mapping:"username: { type: keyword }")"),
  (Password, R"(json:"password,omitempty" config:"password" elastic_mapping:"password: { type: keyword }")"));

// The API and web records both place their CrossDomain member under "cors".
DESCRIBE_RECORD(CrossDomainConfig, NO_BASES, (AllowedOrigins, R"(config:"allowed_origins")"));

DESCRIBE_RECORD(WebsocketConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (EchoWelcomeMessageOnConnect, R"(config:"echo_welcome_message_on_connect")"),
  (EchoLoggingConfigOnConnect, R"(config:"echo_logging_config_on_connect")"),
  (BasePath, R"(config:"base_path")"),
  (PermittedHosts, R"(config:"permitted_hosts")"),
  (SkipHostVerify, R"(config:"skip_host_verify")"));

// GetSchema and GetEndpoint read only the "tls" and "network" parts of this record.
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

// The config names are shorter than the members: "path" is LocalPath, "local" is LocalEnabled and
// "vfs" is VFSEnabled.
DESCRIBE_RECORD(UIConfig, NO_BASES,
  (LocalPath, R"(config:"path")"),
  (LocalEnabled, R"(config:"local")"),
  (VFSEnabled, R"(config:"vfs")"),
  (BypassCORSCheck, R"(config:"bypass_cors_check")"));

DESCRIBE_RECORD(GzipConfig, NO_BASES, (Enabled, R"(config:"enabled")"), (Level, R"(config:"level")"));

DESCRIBE_RECORD(S3BucketConfig, NO_BASES,
  (Async, R"(config:"async")"),
  (Server, R"(config:"server")"),
  (Location, R"(config:"location")"),
  (Bucket, R"(config:"bucket")"));

// "store_path" and "path" are separate settings, held in StorePath and Path.
DESCRIBE_RECORD(CookieConfig, NO_BASES,
  (Store, R"(config:"store")"),
  (StorePath, R"(config:"store_path")"),
  (AuthSecret, R"(config:"auth_secret")"),
  (EncryptSecret, R"(config:"encrypt_secret")"),
  (Domain, R"(config:"domain")"),
  (Secure, R"(config:"secure")"),
  (MaxAge, R"(config:"max_age")"),
  (Path, R"(config:"path")"));

DESCRIBE_RECORD(RealmConfig, NO_BASES, (Enabled, R"(config:"enabled")"), (Order, R"(config:"order")"));

DESCRIBE_RECORD(AccessTokenConfig, NO_BASES, (Enabled, R"(config:"enabled")"), (Native, R"(config:"native")"));

DESCRIBE_RECORD(HTTPBasicAuthProvider, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Endpoint, R"(json:"endpoint,omitempty" config:"endpoint")"),
  (SecretID, R"(json:"secret_id,omitempty" config:"secret_id" elastic_mapping:"secret_id: { type: keyword }")"),
  (SecretKey, R"(json:"secret_key,omitempty" config:"secret_key" elastic_mapping:"secret_key: { type: keyword }")"));

// Only name, description and icon are marked omitempty in their json tags; the others carry plain
// names.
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

DESCRIBE_RECORD(AuthenticationConfig, NO_BASES,
  (Native, R"(config:"native")"),
  (AccessToken, R"(config:"access_token")"),
  (HTTPBasicAuthProvider, R"(config:"http_basic")"),
  (OAuth, R"(config:"oauth")"));

DESCRIBE_RECORD(StaticRoleConfig, NO_BASES,
  (Name, R"(json:"name,omitempty" config:"name")"),
  (Permissions, R"(json:"permissions,omitempty" config:"permissions")"));

// This "role_mapping" is separate from the one of the same name in the OAuth record.
DESCRIBE_RECORD(StaticAuthorizationConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Roles, R"(config:"roles")"),
  (RoleMapping, R"(config:"role_mapping")"));

DESCRIBE_RECORD(AuthorizationConfig, NO_BASES, (Native, R"(config:"native")"), (Static, R"(config:"static")"));

// Managed is the one member here with a json name as well as a config name.
DESCRIBE_RECORD(WebSecurityConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Managed, R"(json:"managed,omitempty" config:"managed")"),
  (Authentication, R"(config:"authentication")"),
  (Authorization, R"(config:"authorization")"));

// Several members sit under shorter names: CrossDomain is "cors" and S3Config is "s3". GetEndpoint
// takes its address from "network", not from "domain".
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

// IP and Name together form the text that ToString returns. The IP pattern, labels and tags have
// config names only.
DESCRIBE_RECORD(NodeConfig, NO_BASES,
  (ID, R"(json:"id,omitempty" config:"id")"),
  (Name, R"(json:"name,omitempty" config:"name")"),
  (IP, R"(json:"ip,omitempty" config:"ip")"),
  (MajorIpPattern, R"(config:"major_ip_pattern")"),
  (Labels, R"(config:"labels")"),
  (Tags, R"(config:"tags")"));

// Three names are plural where the member is singular: "plugins", "configs" and "logs". They sit
// below the system record's "path", apart from its own "configs" and "log".
DESCRIBE_RECORD(PathConfig, NO_BASES,
  (Plugin, R"(config:"plugins")"),
  (Config, R"(config:"configs")"),
  (Data, R"(config:"data")"),
  (Log, R"(config:"logs")"));

// The realtime switch, the push level and the three filter patterns have json names but no config
// name, unlike the other members.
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

DESCRIBE_RECORD(CPUResourceLimit, NO_BASES,
  (CPUAffinityList, R"(config:"affinity_list")"),
  (MaxCPUPercentUsage, R"(config:"max_percent_usage")"),
  (MaxNumOfCPUs, R"(config:"max_num_of_cpus")"));

// The value is a plain byte count, so 1 GiB is written as 1073741824.
DESCRIBE_RECORD(MemResourceLimit, NO_BASES, (MaxMemoryInBytes, R"(config:"max_in_bytes")"));

DESCRIBE_RECORD(ResourceLimit, NO_BASES, (CPU, R"(config:"cpu")"), (Mem, R"(config:"memory")"));

// Password also carries a yaml name, which Username does not.
DESCRIBE_RECORD(BasicAuth, NO_BASES,
  (Username, R"(json:"username,omitempty" config:"username" elastic_mapping:"username: { type: keyword }")"),
  (Password, R"(json:"password,omitempty" config:"password" yaml:"password" elastic_mapping:"password: { type: keyword }")"));

DESCRIBE_RECORD(ConfigsManagerConfig, NO_BASES,
  (LocalConfigsRepoPath, R"(config:"local_configs_repo_path")"),
  (BasicAuth, R"(config:"basic_auth")"));

// Watch the singular in "valid_config_extensions", whose member is ValidConfigsExtensions; "tls"
// and "manager" also drop the Config ending of their members.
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

DESCRIBE_RECORD(ProxyConfig, NO_BASES,
  (HTTPProxy, R"(config:"http_proxy")"),
  (Socket5Proxy, R"(config:"socket5_proxy")"),
  (UsingEnvironmentProxySettings, R"(config:"using_proxy_env")"));

// ValidateProxyWith looks an address up in "domains" by its full text, but matches "permitted" and
// "denied" by domain suffix. "default_config" applies only when no "domains" entry matched.
DESCRIBE_RECORD(HTTPClientProxyConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (DefaultProxyConfig, R"(config:"default_config")"),
  (Permitted, R"(config:"permitted")"),
  (Denied, R"(config:"denied")"),
  (Domains, R"(config:"domains")"),
  (OverrideSystemProxy, R"(config:"override_system_proxy_env")"));

// ValidateProxy reads only the "proxy" part; the timeouts, buffer sizes and TLS settings have no
// say in the choice.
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

// The root record, whose names form the top-level sections. Most are shorter than their members,
// such as "web" for WebAppConfig and "log" for LoggingConfig, and "max_num_of_instances" is plural
// where its member is not.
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

}  // namespace framework::core::config
