// File: sse_events.h
// Reads server-sent events (the WHATWG event-stream format) from a response
// body as its bytes arrive: "event:" names an event, "data:" lines are
// joined with line feeds, a blank line ends an event, ":" lines are
// comments. Lines and an event's data are bounded, so a peer cannot make
// the reader hold more than kMaxMessageSize.
#pragma once

#include <optional>
#include <string>

#include "framework/core/lang/error.h"
#include "quillmesh/httputil/lines.h"

namespace modules::assistant::llmchain::mcp {

namespace lang = framework::core::lang;

struct SSEEvent {
  std::string Event;  // "message" when the stream names none
  std::string Data;
};

// One reader over a body it does not own; one thread.
class SSEEventReader {
 public:
  explicit SSEEventReader(quillmesh::httputil::Body& body, size_t maxData);
  // The next event; nullopt at the end of the stream (an event not ended by
  // a blank line is dropped, as the format says). Fails with the body's
  // error or "event stream: line or event too long".
  lang::Result<std::optional<SSEEvent>> Next();

 private:
  quillmesh::httputil::LineReader lines_;
  size_t maxData_;
};

}  // namespace modules::assistant::llmchain::mcp
