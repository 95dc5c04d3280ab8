// The request context's file operations, served by the static file handler.
#include "framework/lib/briskhttp/fs.h"
#include "framework/lib/briskhttp/request_ctx.h"

namespace framework::lib::briskhttp {

void RequestCtx::SendFile(std::string_view path) { ServeFile(this, path); }

void RequestCtx::SendFileBytes(std::string_view path) { ServeFileBytes(this, path); }

}  // namespace framework::lib::briskhttp
