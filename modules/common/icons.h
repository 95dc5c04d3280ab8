// File: icons.h
// Icons of connectors' documents and datasources as clients receive them:
// a connector's named icon or an icon path made absolute against the
// server's endpoint and, with `encode_icon_to_base64`, embedded as a data
// URL.
//
//   std::string icon = ParseAndGetIcon(connector, "default");
//
// Never fails: any problem leaves the icon as it came. The icon fetch only
// reads http and https addresses that do not resolve to a link-local
// address, follows no redirect, and embeds only an image reply (by its
// header, else sniffed) of at most 1 MiB, so that a stored icon address
// cannot make the server fetch and show an internal service's answer.
// Any thread.
#pragma once

#include <string>

#include "core/datasource.h"
#include "core/settings.h"

namespace modules::common {

// The largest icon body that is embedded.
inline constexpr size_t kMaxIconBytes = size_t(1) << 20;

std::string ParseAndGetIcon(const core::Connector& connector, const std::string& icon);
// The same against a settings tree the caller read with AppConfig, for a
// caller that resolves many icons at once.
std::string ParseAndGetIcon(const core::Config& settings, const core::Connector& connector, const std::string& icon);
// An icon beginning with "/" joined onto the endpoint's path (cleaned, the
// icon's trailing "/" kept) when the endpoint is set; otherwise unchanged.
std::string AutoGetFullIconURL(const core::Config& settings, const std::string& icon);
// "data:<type>;base64,<body>" of an icon URL when icon encoding is on and the
// fetch succeeds as described above; otherwise the icon unchanged.
std::string ConvertIconToBase64(const core::Config& settings, const std::string& icon);

namespace internal {
// Whether the icon host may be fetched: no address it resolves to is
// link-local (169.254.0.0/16, fe80::/10). An unresolvable host is refused.
bool IconHostAllowed(const std::string& host);
}  // namespace internal

}  // namespace modules::common
