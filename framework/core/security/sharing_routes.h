// File: sharing_routes.h
// The sharing routes of the web server: POST "/resources/:type/:id/share",
// "/resources/shares/_batch_set" (key "generic#sharing/create") and
// "/resources/shares/_batch_get" (key "generic#sharing/read").
#pragma once

namespace framework::core::security {

// Makes the five "generic#sharing/..." keys, grants them to the role "admin"
// and registers the three routes; later calls do nothing.
void RegisterSharingRoutes();

}  // namespace framework::core::security
