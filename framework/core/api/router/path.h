// File: path.h
// CleanPath: the canonical form of a URL path, used by the router to fix
// a request's path before a case-insensitive lookup.
#pragma once

#include <string>
#include <string_view>

namespace framework::core::api::router {

// "" becomes "/", a missing leading "/" is added, runs of "/" become one,
// "." elements go, ".." elements go with the element before them (at the
// root: alone). A trailing "/" stays when the path is at least three bytes
// long and ends in "/", or ends in a "." element ("/a/." gives "/a/").
std::string CleanPath(std::string_view p);

}  // namespace framework::core::api::router
