// Time zones through the date library over the system's tz database.
#include "framework/core/task/cronsched/location.h"

#include <date/tz.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>

#include "framework/core/lang/format.h"

namespace framework::core::task::cronsched {

namespace {

// Turns the library's exception for an unknown zone into null, leaving the meaning to the caller:
// an error in LoadLocation, UTC in ResolveLocalZone.
const date::time_zone* FindZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The zone Go's time package would use as Local.
const date::time_zone* ResolveLocalZone() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name(tz);
    // Strips an optional colon and then the zone directory, in that order:
    // ":/usr/share/zoneinfo/Asia/Tokyo" becomes "Asia/Tokyo".
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
    if (name.starts_with(kZoneDir)) name.remove_prefix(kZoneDir.size());
    if (name.empty() || name == "UTC") return nullptr;
    return FindZone(name);  // unknown: UTC
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Location::Location(const date::time_zone* zone, std::string name, bool local)
    : zone_(zone), name_(std::move(name)), local_(local) {}

Location Location::Local() {
  // A function-local static is initialised once, even with several threads calling, so later
  // changes to TZ have no effect.
  static const Location local(ResolveLocalZone(), "Local", true);
  return local;
}

int Location::OffsetAt(lang::Time t) const {
  if (!zone_) return 0;
  // Rounds down rather than toward zero, so half a second before 1970 belongs to second -1.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return static_cast<int>(zone_->get_info(date::sys_seconds(secs.time_since_epoch())).offset.count());
}

lang::Time Location::FromLocalSeconds(int64_t local_seconds) const {
  int64_t secs = local_seconds;
  if (zone_) {
    const date::local_seconds lt{std::chrono::seconds(local_seconds)};
    // choose::earliest settles readings that occur twice; without a choice the conversion throws
    // for them.
    secs = zone_->to_sys(lt, date::choose::earliest).time_since_epoch().count();
  }
  // The whole seconds a lang::Time (64-bit nanoseconds) holds.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  constexpr int64_t kMinSeconds = std::numeric_limits<int64_t>::min() / 1000000000;
  // Clamping must come before the conversion to nanoseconds, which would overflow beyond
  // 9223372036 seconds.
  if (secs > kMaxSeconds) return lang::Time::max();
  if (secs < kMinSeconds) return lang::Time::min();
  return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::seconds(secs)));
}

lang::Result<Location> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return Location();
  if (name == "Local") return Location::Local();
  const date::time_zone* zone = FindZone(name);
  // Unlike an unknown TZ value, an unknown name here is an error and does not fall back to UTC.
  if (!zone) return lang::Fail(lang::NewError(lang::Sprintf("unknown time zone %s", name)));
  return Location(zone, std::string(name), false);
}

}  // namespace framework::core::task::cronsched
