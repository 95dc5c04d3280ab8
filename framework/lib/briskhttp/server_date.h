// File: server_date.h
// The process-wide current date for "Date" lines, as the RFC 1123 text of
// AppendHTTPDate. It is refreshed lazily: the first writer in a new second
// (by the coarse real-time clock) formats it once for everybody, so the
// date is formatted at most once a second and no background thread exists.
// Readers copy it without a lock (a sequence counter guards the copy). All
// functions may be called from any thread.
#pragma once

#include <string>

namespace framework::lib::briskhttp {

// Appends the current date text, refreshing it first when the second has
// changed.
std::string& appendServerDate(std::string& dst);
// Formats the time of now into the shared date.
void refreshServerDate();

}  // namespace framework::lib::briskhttp
