/*
 * Checks and normalises the data of a DNS record according to its type, and describes the record's
 * JSON fields.
 */
#include "framework/lib/tencentcloud/dns_record.h"

#include <arpa/inet.h>

#include "framework/core/lang/format.h"

namespace framework::lib::tencentcloud {

DESCRIBE_RECORD(Record, NO_BASES,
  (Name, R"(json:"name")"),
  (TTL, R"(json:"ttl")"),
  (Type, R"(json:"type")"),
  (Data, R"(json:"data")"));

namespace {

// Parses the text to binary and prints it again, so different spellings become equal:
// "2001:DB8:0:0::1" gives "2001:db8::1".
lang::Result<std::string> CanonicalAddress(int family, const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(family, text.c_str(), buf) != 1 || !inet_ntop(family, buf, out, sizeof(out))) {
    return lang::Fail(lang::NewError(lang::Sprintf("invalid IP address: %q", text)));
  }
  return std::string(out);
}

}  // namespace

lang::Result<Record> ParseRecord(Record r) {
  if (r.Type == "A" || r.Type == "AAAA") {
    lang::Result<std::string> addr = CanonicalAddress(r.Type == "A" ? AF_INET : AF_INET6, r.Data);
    if (!addr) return lang::Fail(addr.error());
    r.Data = *addr;
  } else if (r.Type == "TXT" && r.Data.size() >= 2 && r.Data.front() == '"' && r.Data.back() == '"') {
    // The size check above keeps a lone quote, which is both front and back, from being cut.
    r.Data = r.Data.substr(1, r.Data.size() - 2);
  }
  return r;
}

}  // namespace framework::lib::tencentcloud
