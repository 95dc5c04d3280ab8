// File: api_config.h
// The `api` section as the API server publishes it when it starts (also
// when the server is disabled): the standard writers read its TLS switch
// to decide on the HSTS header, on both servers.
//
//   api::PublishAPIConfig(env->GetSystemConfig()->APIConfig);   // at API start
//   if (api::HSTSEnabled()) ...                                  // any thread
#pragma once

#include <memory>

namespace framework::core::config {
struct APIConfig;
}

namespace framework::core::api {

// Keeps a copy of the section; replaces an earlier one. Any thread.
void PublishAPIConfig(const config::APIConfig& cfg);
// The published section; null before the first publication.
std::shared_ptr<const config::APIConfig> PublishedAPIConfig();
// Whether a section was published with `tls.enabled` on.
bool HSTSEnabled();

}  // namespace framework::core::api
