/*
 * Turns a service definition into a systemd unit file and carries out control actions through
 * systemctl. Control is the entry: it checks the action, then the name, and either calls install
 * or uninstall or hands the action to systemctl. Those two take the file at UnitPath as the sign
 * that the service is installed. Commands go through run_, by default RunCommand, which spawns the
 * program and waits for its end.
 */
#include "framework/app/service.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "framework/core/lang/format.h"
#include "framework/core/util/files.h"

namespace util = framework::core::util;

extern char** environ;

namespace framework::app {

namespace fs = std::filesystem;

namespace {

// A value that would let outside input add lines (directives) to the unit.
bool HasControlCharacter(const std::string& s) {
  // Unsigned bytes let UTF-8 text pass, while tabs and line breaks are refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// systemd's quoting of one command-line word.
std::string QuoteWord(const std::string& s) {
  // A plain word stays as it is and an empty one becomes "". The word a "b" turns into "a \"b\"".
  if (!s.empty() && s.find_first_of(" \t\"'\\") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

lang::error RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return lang::NewError("no command");
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the spawn; the closing null marks the
  // end of the list.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns its error number rather than setting errno.
  if (rc != 0) return lang::Errorf("%s: %s", argv[0], std::strerror(rc));
  int status = 0;
  // A signal can interrupt the wait while the child still runs; giving up then would leave it
  // unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return lang::Errorf("%s: %s", argv[0], std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return nullptr;
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  if (WIFEXITED(status)) return lang::Errorf("%s: exit status %d", command, WEXITSTATUS(status));
  return lang::Errorf("%s: killed by signal %d", command, WTERMSIG(status));
}

ServiceManager::ServiceManager(ServiceConfig cfg, std::string unitDir, CommandRunner run)
    : cfg_(std::move(cfg)), unitDir_(std::move(unitDir)), run_(std::move(run)) {}

std::string ServiceManager::UnitPath() const { return (fs::path(unitDir_) / (cfg_.Name + ".service")).string(); }

// Description and user name go in unquoted, so a line break in them would start a new directive;
// install checks them before it calls this.
std::string ServiceManager::Unit() const {
  std::string exec = QuoteWord(cfg_.Executable);
  for (const std::string& a : cfg_.Arguments) exec += " " + QuoteWord(a);
  std::string u = "[Unit]\n";
  u += "Description=" + cfg_.Description + "\n";
  u += "ConditionFileIsExecutable=" + cfg_.Executable + "\n";
  u += "After=network-online.target\nWants=network-online.target\n\n";
  u += "[Service]\n";
  u += "ExecStart=" + exec + "\n";
  if (!cfg_.WorkingDirectory.empty()) u += "WorkingDirectory=" + QuoteWord(cfg_.WorkingDirectory) + "\n";
  if (!cfg_.UserName.empty()) u += "User=" + cfg_.UserName + "\n";
  for (const auto& [name, value] : cfg_.Option) u += name + "=" + value + "\n";
  u += "\n[Install]\nWantedBy=multi-user.target\n";
  return u;
}

lang::error ServiceManager::Control(const std::string& action) {
  static const char* const kActions[] = {"start", "stop", "restart", "install", "uninstall"};
  bool known = false;
  for (const char* a : kActions) known = known || action == a;
  if (!known) {
    return lang::Errorf("Unknown action: %q, valid actions: start, stop, restart, install, uninstall", action);
  }
  if (cfg_.Name.empty()) return lang::NewError("service name is empty");
  // The name becomes a file name below unitDir_, so "../etc/passwd" would lead out of that
  // directory.
  if (cfg_.Name == "." || cfg_.Name == ".." || cfg_.Name.find('/') != std::string::npos ||
      HasControlCharacter(cfg_.Name)) {
    return lang::Errorf("invalid service name: %q", cfg_.Name);
  }
  if (action == "install") return install();
  if (action == "uninstall") return uninstall();
  return run_({"systemctl", action, cfg_.Name + ".service"});
}

lang::error ServiceManager::install() {
  for (const std::string* v : {&cfg_.Description, &cfg_.UserName, &cfg_.WorkingDirectory, &cfg_.Executable}) {
    if (HasControlCharacter(*v)) return lang::Errorf("invalid service setting: %q", *v);
  }
  const std::string path = UnitPath();
  if (util::FileExists(path)) return lang::Errorf("service %s is already installed: %s", cfg_.Name, path);
  std::error_code ec;
  fs::create_directories(unitDir_, ec);
  // The unit has to be on disk before daemon-reload, which makes systemd read it, and before
  // enable, which needs its [Install] section.
  if (lang::error err = util::WriteFileAtomic(path, Unit())) return err;
  fs::permissions(path, fs::perms(0644), ec);  // the temporary file was private
  if (lang::error err = run_({"systemctl", "daemon-reload"})) return err;
  return run_({"systemctl", "enable", cfg_.Name + ".service"});
}

lang::error ServiceManager::uninstall() {
  const std::string path = UnitPath();
  if (!util::FileExists(path)) return lang::Errorf("service %s is not installed: %s", cfg_.Name, path);
  // Disabling comes first, while the unit file is still there for systemctl to read.
  if (lang::error err = run_({"systemctl", "disable", cfg_.Name + ".service"})) return err;
  std::error_code ec;
  // remove also returns false without an error when the file is already gone; that counts as
  // removed.
  if (!fs::remove(path, ec) && ec) return lang::Errorf("remove %s: %s", path, ec.message());
  return run_({"systemctl", "daemon-reload"});
}

}  // namespace framework::app
