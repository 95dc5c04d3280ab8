// The binary form of a request context: the request record and the response
// record, each behind its 4-byte little-endian length.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/lib/briskhttp/binary_codec.h"
#include "framework/lib/briskhttp/io.h"
#include "framework/lib/briskhttp/request_ctx.h"

namespace framework::lib::briskhttp {

void RequestCtx::Encode(bytepool::ByteBuffer& buf) {
  buf.Reset();
  std::string req = EncodeRequest(Request);
  buf.WriteString(getLengthBytes(req));
  buf.WriteString(req);
  std::string resp = EncodeResponse(Response);
  buf.WriteString(getLengthBytes(resp));
  buf.WriteString(resp);
}

lang::error RequestCtx::Decode(std::string_view record) {
  // A field that starts at the end of the input gives EOF and one cut short
  // unexpected EOF, so a bogus length never makes us allocate more than the
  // input holds.
  internal::recordReader r(record);
  uint32_t reqLen = 0;
  std::string_view raw;
  if (lang::error err = r.length(reqLen, raw)) return err;
  if (reqLen > 0) {
    std::string_view req;
    if (lang::error err = r.take(reqLen, req)) return err;
    DecodeRequest(Request, req);
  }
  uint32_t respLen = 0;
  if (lang::error err = r.length(respLen, raw)) return err;
  if (respLen > 0) {
    std::string_view resp;
    if (lang::error err = r.take(respLen, resp)) return err;
    if (lang::error err = DecodeResponse(Response, resp)) return err;
  }
  return nullptr;
}

}  // namespace framework::lib::briskhttp
