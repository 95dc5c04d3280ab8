// File: pg_test_server.h
// A throw-away PostgreSQL server for tests: a new cluster in a temporary
// directory on a free loopback port, started with pg_ctl and every
// statement logged, stopped and removed by the destructor. Run as root, the
// server's commands run as the "postgres" user (the server refuses root).
//
//   PgTestServer pg;
//   if (std::string why = pg.Start(); !why.empty()) {
//     // Not installed: skipped, or a failure under CI=true.
//     RUVO_REQUIRE_PEER(!pg.Missing()) << why;
//     FAIL() << why;                           // installed but not serving
//   }
//   std::string dsn = pg.DSN();                  // user "ruvo", password "secret"
//   std::string log = pg.Log();                  // the server's statement log
//
// Test code only; one server per object.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <sstream>
#include <string>

namespace plugins::connectors::common::sql::testing {

class PgTestServer {
 public:
  static constexpr const char* kUser = "ruvo";
  static constexpr const char* kPassword = "secret";

  PgTestServer() = default;
  PgTestServer(const PgTestServer&) = delete;
  PgTestServer& operator=(const PgTestServer&) = delete;
  ~PgTestServer() { Stop(); }

  // Empty on success, else why the server could not be had.
  std::string Start() {
    const std::string bin = FindBin();
    if (bin.empty()) {
      missing_ = true;
      return "PostgreSQL server binaries not found (install postgresql)";
    }
    char tmpl[] = "/tmp/ruvo-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    dir_ = tmpl;
    const std::string data = dir_ + "/data";
    std::filesystem::create_directory(data);
    { std::ofstream(dir_ + "/pw") << kPassword << "\n"; }
    as_user_ = "";
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) return "running as root and no postgres user to run the server as";
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 || ::chown(data.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
          ::chown((dir_ + "/pw").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        return "chown of the test directory failed";
      }
      as_user_ = "runuser -u postgres -- ";
    }
    {
      // The server's user may not enter the test's working directory.
      cd_ = "cd " + dir_ + " && ";
    }
    if (Run(as_user_ + bin + "/initdb -D " + data + " -U " + kUser + " --pwfile=" + dir_ +
            "/pw -A scram-sha-256 -E UTF8 --locale=C --no-sync >" + dir_ + "/initdb.out 2>&1") != 0) {
      return "initdb failed: " + Read(dir_ + "/initdb.out");
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      const std::string opts = "-p " + std::to_string(port_) + " -k " + dir_ +
                               " -c listen_addresses=127.0.0.1 -c log_statement=all -c fsync=off";
      if (Run(as_user_ + bin + "/pg_ctl -D " + data + " -l " + dir_ + "/server.log -w -t 60 -o '" + opts +
              "' start >" + dir_ + "/pg_ctl.out 2>&1") == 0) {
        bin_ = bin;
        return "";
      }
    }
    return "pg_ctl start failed: " + Read(dir_ + "/pg_ctl.out") + Read(dir_ + "/server.log");
  }

  void Stop() {
    if (!bin_.empty()) {
      Run(as_user_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
      bin_.clear();
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // Whether Start failed because the server is not installed.
  bool Missing() const { return missing_; }
  int port() const { return port_; }
  std::string DSN(const std::string& password = kPassword) const {
    return "postgres://" + std::string(kUser) + ":" + password + "@127.0.0.1:" + std::to_string(port_) +
           "/postgres?sslmode=disable";
  }
  // The server's log so far (statements included).
  std::string Log() const { return Read(dir_ + "/server.log"); }

 private:
  int Run(const std::string& command) const { return std::system((cd_ + command).c_str()); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string FindBin() {
    glob_t g{};
    std::string found;
    if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
      found = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path();
    }
    ::globfree(&g);
    return found;
  }

  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  std::string dir_;
  std::string bin_;
  std::string as_user_;
  std::string cd_;
  int port_ = 0;
  bool missing_ = false;
};

}  // namespace plugins::connectors::common::sql::testing
