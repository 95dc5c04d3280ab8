// Fuzz target: Bolt message framing and PackStream decoding of what a
// server sends, then the round trip of every value decoded: encoding it
// and decoding that again must give the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/lib/bolt/message.h"
#include "framework/lib/bolt/packstream.h"

namespace bolt = framework::lib::bolt;

namespace {

void RoundTrip(const bolt::Value& v) {
  std::string again;
  if (bolt::Encode(again, v)) std::abort();
  auto back = bolt::Decode(again);
  if (!back || !(*back == v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input as a run of values.
  bolt::Decoder d(input);
  while (!d.AtEnd()) {
    auto v = d.Next();
    if (!v) break;
    RoundTrip(*v);
  }
  // The input as chunked messages, fed in pieces of 7 bytes.
  bolt::MessageReader reader(1 << 16);
  for (size_t pos = 0; pos < input.size(); pos += 7) {
    if (reader.Feed(input.substr(pos, 7))) break;
    while (auto body = reader.Take()) {
      auto m = bolt::ParseMessage(*body);
      if (!m) continue;
      for (const bolt::Value& f : m->Fields) RoundTrip(f);
    }
  }
  return 0;
}
