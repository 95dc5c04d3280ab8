/*
 * Turns connection states into text by table lookup and hands out two shared errors, each built on
 * first use.
 */
#include "framework/lib/briskhttp/server_conn_state.h"

namespace framework::lib::briskhttp {

std::string_view String(ConnState s) {
  // The state's number is the index, so the order must match ConnState.
  static constexpr std::string_view kNames[] = {"new", "active", "idle", "hijacked", "closed"};
  const int i = static_cast<int>(s);
  if (i < 0 || i >= static_cast<int>(std::size(kNames))) return "";
  return kNames[i];
}

const lang::error& errHijacked() {
  // Never deleted, so the reference stays valid even during static destruction at exit.
  static const lang::error& err = *new lang::error(lang::NewError("connection has been hijacked"));
  return err;
}

const lang::error& errParked() {
  static const lang::error& err = *new lang::error(lang::NewError("connection has been parked"));
  return err;
}

}  // namespace framework::lib::briskhttp
