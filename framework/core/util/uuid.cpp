#include "framework/core/util/uuid.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string_view>

#include "framework/core/lang/clock.h"

namespace framework::core::util {
namespace {

constexpr std::string_view kBase32HexDigits = "0123456789abcdefghijklmnopqrstuv";

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got <= 0) continue;  // EINTR; the source does not run dry
    p += got;
    n -= static_cast<size_t>(got);
  }
}

// Three bytes that stay the same for this machine: a hash of its machine id,
// or of its host name, or random bytes when neither can be read.
std::array<uint8_t, 3> MachineIdentity() {
  std::string source;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, source) && !source.empty()) break;
    source.clear();
  }
  if (source.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) source = host;
  }
  std::array<uint8_t, 3> id{};
  if (source.empty()) {
    RandomBytes(id.data(), id.size());
    return id;
  }
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : source) h = (h ^ c) * 16777619u;
  id = {static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
  return id;
}

struct Generator {
  std::mutex mu;
  std::array<uint8_t, 3> machine = MachineIdentity();
  uint32_t counter = [] {
    uint32_t c = 0;
    RandomBytes(&c, sizeof(c));
    return c;
  }();
};

Generator& TheGenerator() {
  static Generator* g = new Generator;  // never destroyed: ids may be made during exit
  return *g;
}

std::string Encode(const std::array<uint8_t, 12>& raw) {
  std::string out(20, '0');
  uint32_t buffer = 0;
  int bits = 0;
  size_t pos = 0;
  for (uint8_t byte : raw) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out[pos++] = kBase32HexDigits[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  out[pos] = kBase32HexDigits[(buffer << (5 - bits)) & 31];  // the last bit, padded with zeros
  return out;
}

}  // namespace

namespace internal {
std::string NewUUIDAt(int64_t unix_seconds) {
  Generator& g = TheGenerator();
  std::array<uint8_t, 12> raw{};
  const auto pid = static_cast<uint32_t>(getpid());
  uint32_t secs, count;
  {
    // The clock is read under the lock too, so that ids come out in the order
    // of their time and counter together.
    std::lock_guard lock(g.mu);
    if (unix_seconds < 0) {
      unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                         lang::Now().time_since_epoch())
                         .count();
    }
    secs = static_cast<uint32_t>(unix_seconds);
    count = ++g.counter;
  }
  raw[0] = static_cast<uint8_t>(secs >> 24);
  raw[1] = static_cast<uint8_t>(secs >> 16);
  raw[2] = static_cast<uint8_t>(secs >> 8);
  raw[3] = static_cast<uint8_t>(secs);
  raw[4] = g.machine[0];
  raw[5] = g.machine[1];
  raw[6] = g.machine[2];
  raw[7] = static_cast<uint8_t>(pid >> 8);
  raw[8] = static_cast<uint8_t>(pid);
  raw[9] = static_cast<uint8_t>(count >> 16);
  raw[10] = static_cast<uint8_t>(count >> 8);
  raw[11] = static_cast<uint8_t>(count);
  return Encode(raw);
}
}  // namespace internal

std::string GetUUID() { return internal::NewUUIDAt(-1); }

}  // namespace framework::core::util
