// File: administrators.h
// Who counts as an administrator: a user holding the role "admin". What
// reaches beyond a user's own records (local folders of the server, commands
// on the host, acting as another user) is theirs alone.
//
//   if (!CallerIsAdministrator(r)) return api::WriteError(w, "...", 403);
//   core::IsAdministrator(record.GetOwnerID());   // by identifier (core/users.h)
//
// Any thread.
#pragma once

#include <string>

#include "framework/lib/httpserver/request.h"

namespace modules::common {

// Whether the request's session user holds the role "admin"; true while
// login is switched off (every caller may do everything then).
bool CallerIsAdministrator(const framework::lib::httpserver::Request& r);

// Whether a stored record counts as an administrator's: its owner is one,
// it has no owner (the ORM stamps every record written through a user's
// session, so it is the system's), or login is switched off.
bool OwnedByAdministrator(const std::string& ownerID);

}  // namespace modules::common
