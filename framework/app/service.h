// File: service.h
// The operating system's service manager as the program sees it: a
// service definition and the control actions "start", "stop", "restart",
// "install" and "uninstall", carried out with systemd.
//
//   ServiceManager svc(cfg);                   // cfg from App::serviceConfig()
//   if (lang::error err = svc.Control("install")) ...;
//
// install writes "/etc/systemd/system/<name>.service" through a temporary
// file and a rename, then runs "systemctl daemon-reload" and "systemctl
// enable <name>.service"; uninstall disables it and removes the file; the
// other actions run "systemctl <action> <name>.service". Commands are run
// from PATH with their arguments as given, never through a shell.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::app {

namespace lang = framework::core::lang;

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string UserName;
  std::string WorkingDirectory;
  std::string Executable;
  std::vector<std::string> Arguments;
  // Option name -> value, in the unit's [Service] section.
  std::map<std::string, std::string> Option;
};

// Runs a command (argv[0] found through PATH) and waits for it; an error
// when it cannot run or exits with a status other than 0.
using CommandRunner = std::function<lang::error(const std::vector<std::string>& argv)>;
lang::error RunCommand(const std::vector<std::string>& argv);

class ServiceManager {
 public:
  // `unitDir` is where unit files live; `run` runs systemctl.
  explicit ServiceManager(ServiceConfig cfg, std::string unitDir = "/etc/systemd/system",
                          CommandRunner run = RunCommand);

  // One of the five actions; any other gives "Unknown action: %q, valid
  // actions: start, stop, restart, install, uninstall". A name that is empty
  // or not a plain file name is refused.
  lang::error Control(const std::string& action);

  // The unit file's text.
  std::string Unit() const;
  std::string UnitPath() const;

 private:
  lang::error install();
  lang::error uninstall();

  ServiceConfig cfg_;
  std::string unitDir_;
  CommandRunner run_;
};

}  // namespace framework::app
