// File: driver_test_support.h
// What the drivers' tests share: reading a whole result, and a loopback
// listener that accepts connections but never answers (a server that hangs
// before its greeting). Test code only (uses GoogleTest assertions).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::common::sql::testing {

// Every row of the query as values; failures are test failures.
inline std::vector<lang::List> AllRows(DB& db, std::string_view query, const lang::List& args = {}) {
  std::vector<lang::List> out;
  auto rows = db.Query(lang::Background(), query, args);
  EXPECT_TRUE(rows.has_value()) << query << ": " << (rows ? "" : rows.error().Error());
  if (!rows) return out;
  while ((*rows)->Next()) {
    auto row = (*rows)->Scan();
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().Error());
    if (row) out.push_back(*row);
  }
  EXPECT_FALSE((*rows)->Err()) << (*rows)->Err().Error();
  return out;
}

class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() { ::close(fd_); }
  // 0 when the listener could not be set up.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace plugins::connectors::common::sql::testing
