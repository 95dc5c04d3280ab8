// File: mariadb_test_server.h
// A throw-away MariaDB server for tests, started by
// tests/peers/sql/start_mariadb.sh (its own data directory, socket and free
// loopback port, general log on, user/password/database "ruvo"); the
// destructor stops it and removes its directory.
//
//   MariaDBTestServer db;
//   if (std::string why = db.Start(); !why.empty()) {
//     // Not installed: skipped, or a failure under CI=true.
//     RUVO_REQUIRE_PEER(!db.Missing()) << why;
//     FAIL() << why;                           // installed but not serving
//   }
//   std::string dsn = db.DSN();       // mysql://ruvo:ruvo@127.0.0.1:PORT/ruvo
//   std::string log = db.Log();       // the general query log
//
// Test code only; one server per object.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace plugins::connectors::common::sql::testing {

class MariaDBTestServer {
 public:
  MariaDBTestServer() = default;
  MariaDBTestServer(const MariaDBTestServer&) = delete;
  MariaDBTestServer& operator=(const MariaDBTestServer&) = delete;
  ~MariaDBTestServer() { Stop(); }

  // Empty on success, else why the server could not be had.
  std::string Start() {
    if (std::system("command -v mariadb-install-db >/dev/null 2>&1") != 0) {
      missing_ = true;
      return "mariadb-install-db not found (install mariadb-server)";
    }
    const std::string script = std::string(RUVO_SOURCE_DIR) + "/tests/peers/sql/start_mariadb.sh";
    FILE* out = ::popen((script + " 2>&1").c_str(), "r");
    if (out == nullptr) return "cannot run " + script;
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
    const int rc = ::pclose(out);
    if (rc != 0) return "start_mariadb.sh failed: " + text;
    // export MARIADB_PORT=... MARIADB_LOG=... MARIADB_PID=... MARIADB_DIR=...
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) vars_[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (vars_["MARIADB_PORT"].empty() || vars_["MARIADB_PID"].empty()) return "unexpected output: " + text;
    return "";
  }

  void Stop() {
    if (!vars_["MARIADB_PID"].empty()) {
      const pid_t pid = static_cast<pid_t>(std::stol(vars_["MARIADB_PID"]));
      ::kill(pid, SIGKILL);
      // The server is not our child; wait until it is gone before removing its files.
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(50 * 1000);
      vars_["MARIADB_PID"].clear();
    }
    if (!vars_["MARIADB_DIR"].empty()) {
      std::error_code ec;
      std::filesystem::remove_all(vars_["MARIADB_DIR"], ec);
      vars_["MARIADB_DIR"].clear();
    }
  }

  // Whether Start failed because the server is not installed.
  bool Missing() const { return missing_; }
  std::string Port() const { return vars_.at("MARIADB_PORT"); }
  std::string Socket() const { return vars_.at("MARIADB_SOCKET"); }
  std::string DSN(const std::string& password = "ruvo") const {
    return "mysql://ruvo:" + password + "@127.0.0.1:" + Port() + "/ruvo";
  }
  std::string Log() const {
    std::ifstream in(vars_.at("MARIADB_LOG"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::map<std::string, std::string> vars_;
  bool missing_ = false;
};

}  // namespace plugins::connectors::common::sql::testing
