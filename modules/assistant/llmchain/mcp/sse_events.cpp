/*
 * Turns a body's lines into events, gathering fields in one local event until a blank line hands
 * it out. An event cut off by an error or the end of the stream is lost with that local.
 */
#include "modules/assistant/llmchain/mcp/sse_events.h"

#include <string_view>

namespace modules::assistant::llmchain::mcp {

// The 64 extra bytes leave a line room for its field name and colon beside the value.
SSEEventReader::SSEEventReader(quillmesh::httputil::Body& body, size_t maxData)
    : lines_(body, maxData + 64), maxData_(maxData) {}

lang::Result<std::optional<SSEEvent>> SSEEventReader::Next() {
  SSEEvent ev;
  bool hasData = false;
  while (true) {
    auto line = lines_.Next();
    if (!line) {
      if (line.error() == quillmesh::httputil::ErrLineTooLong()) {
        return lang::Fail(lang::NewError("event stream: line or event too long"));
      }
      return lang::Fail(line.error());
    }
    if (!*line) return std::optional<SSEEvent>();
    std::string_view l = **line;
    if (l.empty()) {
      if (!hasData) {  // nothing to dispatch; the name resets
        ev.Event.clear();
        continue;
      }
      if (ev.Event.empty()) ev.Event = "message";
      return std::optional<SSEEvent>(std::move(ev));
    }
    if (l.front() == ':') continue;
    // A line without a colon is a field name with an empty value.
    std::string_view field = l, value;
    if (size_t colon = l.find(':'); colon != std::string_view::npos) {
      field = l.substr(0, colon);
      value = l.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
      ev.Event.assign(value);
    } else if (field == "data") {
      // Counts a line feed even for the first value: with a limit of 16, a lone value of 15 bytes
      // passes and 16 fails.
      if (ev.Data.size() + value.size() + 1 > maxData_) {
        return lang::Fail(lang::NewError("event stream: line or event too long"));
      }
      if (hasData) ev.Data.push_back('\n');
      ev.Data.append(value);
      hasData = true;
    }
    // "id" and "retry" are of no use to a client that does not reconnect.
  }
}

}  // namespace modules::assistant::llmchain::mcp
