// File: pipe_conns.h
// The in-memory pipe connections under their package name: a connected
// pair of Conn ends (see framework/lib/briskhttp/pipe_conns.h for the whole
// contract). The implementation lives in the HTTP library itself, which
// needs it for its stream readers; this package names it for callers.
//
//   auto pc = briskhttputil::NewPipeConns();
//   pc->Conn1().Write("hello");
#pragma once

#include "framework/lib/briskhttp/pipe_conns.h"

namespace framework::lib::briskhttp::briskhttputil {

using ::framework::lib::briskhttp::ErrPipeTimeout;
using ::framework::lib::briskhttp::NewPipeConns;
using ::framework::lib::briskhttp::PipeConns;

}  // namespace framework::lib::briskhttp::briskhttputil
