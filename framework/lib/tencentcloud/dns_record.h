// File: dns_record.h
// Record: one DNS record as the certificate code hands it to a record
// provider and gets it back: a name relative to the zone ("@" for the apex),
// a time to live, a type and the data text.
//
//   tencentcloud::Record txt{"_acme-challenge", lang::Duration::Seconds(60), "TXT", digest};
//   auto typed = tencentcloud::ParseRecord(listed);   // checks A/AAAA data
#pragma once

#include <string>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace framework::lib::tencentcloud {

namespace lang = framework::core::lang;

struct Record {
  std::string Name;
  lang::Duration TTL;  // zero: none given
  std::string Type;
  std::string Data;
};
DECLARE_RECORD(Record);

// The typed form of a record: address data (A, AAAA) must be an address of
// that family and is written in its canonical form; TXT data is its text
// with one pair of surrounding quotes removed; other types keep their data.
// A malformed address fails with "invalid IP address: %q".
lang::Result<Record> ParseRecord(Record r);

}  // namespace framework::lib::tencentcloud
