// File: location.h
// Time zones for cron expressions (Go's *time.Location): the process's local
// zone, UTC, and zones loaded by name from the system's time-zone database.
//
//   lang::Result<cronsched::Location> tokyo = cronsched::LoadLocation("Asia/Tokyo");
//   int offset = tokyo->OffsetAt(now);   // seconds east of UTC
//
// A Location is a small value that points into the process-wide zone
// database (loaded on first use, never freed); copies may be used from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace date {
class time_zone;
}

namespace framework::core::task::cronsched {

class Location {
 public:
  // UTC.
  Location() = default;

  // The zone of the process: the zone named by the TZ variable when it is
  // set (an empty or unknown name gives UTC, as Go does), else the system's
  // configured zone. Resolved once, on first use.
  static Location Local();
  static Location UTC() { return Location(); }

  // The zone's name: "UTC", "Local" for the process zone, else the name it
  // was loaded by ("Asia/Tokyo").
  const std::string& Name() const { return name_; }

  // The offset from UTC in force at `t`, in seconds east of UTC.
  int OffsetAt(lang::Time t) const;

  // The instant whose wall-clock reading in this zone is `local_seconds`
  // (seconds since 1970-01-01 00:00:00 of the wall clock). A reading that
  // occurs twice (clocks turned back) gives the earlier instant; one that
  // never occurs (clocks turned forward) gives the instant of the change.
  // An instant past either end of what a lang::Time holds gives
  // lang::Time::max() or lang::Time::min().
  lang::Time FromLocalSeconds(int64_t local_seconds) const;

  friend bool operator==(const Location& a, const Location& b) { return a.zone_ == b.zone_ && a.local_ == b.local_; }

 private:
  friend lang::Result<Location> LoadLocation(std::string_view name);
  Location(const date::time_zone* zone, std::string name, bool local);

  const date::time_zone* zone_ = nullptr;  // null: UTC
  std::string name_ = "UTC";
  bool local_ = false;
};

// Go's time.LoadLocation: "" and "UTC" give UTC, "Local" the process zone,
// any other name the zone of that name in the time-zone database, or the
// error "unknown time zone <name>".
lang::Result<Location> LoadLocation(std::string_view name);

}  // namespace framework::core::task::cronsched
