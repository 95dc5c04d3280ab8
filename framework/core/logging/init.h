// File: init.h
// The start-up of logging, before any configuration is read: output that
// libraries write to the standard log stream (std::clog) is discarded, and
// the process logger writes info and above to the console only, until the
// application calls logger::SetLogging with the real settings.
//
//   int main() { framework::core::logging::Init(); ... }
#pragma once

namespace framework::core::logging {

// Idempotent; safe from any thread.
void Init();

}  // namespace framework::core::logging
