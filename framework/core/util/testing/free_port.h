// File: free_port.h
// FreePort gives a TCP port on 127.0.0.1 that nothing listens on at the
// moment of the call: for a peer the test starts, or for a refused
// connection. Test-only: packages take this library through TEST_DEPS.
#pragma once

namespace framework::core::util::testing {

// A loopback port the kernel just handed out and that was closed again;
// 0 when no socket could be bound.
int FreePort();

// Whether something accepts TCP connections on the loopback port now (a
// peer the test started is up).
bool Accepts(int port);

}  // namespace framework::core::util::testing
