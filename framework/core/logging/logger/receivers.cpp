/*
 * Delivers formatted lines to a byte stream or to a push handler. FileReceiver filters by level
 * and passes the text on to its Writer, gathering a batch into one call. WebsocketReceiver
 * shortens the line, applies the level and the configured patterns, and calls its handler with
 * what is left. WildcardMatch decides the pattern checks.
 */
#include "framework/core/logging/logger/receivers.h"

#include "framework/core/lang/console.h"
#include "framework/core/logging/logger/call_site.h"

namespace framework::core::logging::logger {

namespace {

constexpr size_t kMaxPushedLine = 300;

// A pattern other than "" and "*" filters.
bool Filters(const std::string& pattern) { return !pattern.empty() && pattern != "*"; }

}  // namespace

WriteResult Writer::WriteBytesArray(std::span<const std::string_view> parts) {
  WriteResult r;
  for (std::string_view p : parts) {
    const WriteResult w = Write(p);
    r.n += w.n;
    r.err = w.err;
  }
  return r;
}

WriteResult ConsoleWriter::Write(std::string_view p) {
  return lang::WriteConsole(p);
}

WriteResult ConsoleWriter::WriteBytesArray(std::span<const std::string_view> parts) {
  return lang::WriteConsole(parts);
}

void Receiver::ReceiveBatch(std::span<const ReceivedLine> lines) {
  for (const ReceivedLine& l : lines) {
    try {
      (void)ReceiveMessage(l.text, l.record->level, *l.record);
    } catch (...) {
      // A failing receiver loses the line; logging goes on.
    }
  }
}

lang::error FileReceiver::ReceiveMessage(std::string_view message, Level level, const lang::log::Record&) {
  if (level < minLogLevel_ || !writer_) return nullptr;
  return writer_->Write(message).err;
}

void FileReceiver::ReceiveBatch(std::span<const ReceivedLine> lines) {
  if (!writer_) return;
  // Clearing keeps the capacity for the next batch. The views point into the caller's text, so
  // they must not be used after this call.
  parts_.clear();
  for (const ReceivedLine& l : lines) {
    if (l.record->level >= minLogLevel_) parts_.push_back(l.text);
  }
  // A batch with no line at the minimum level does not reach the writer.
  if (!parts_.empty()) (void)writer_->WriteBytesArray(parts_);
}

lang::error FileReceiver::Close() {
  // Writer itself has no Close, so the cast looks for Closer on the actual object. A ConsoleWriter
  // or a null writer yields null and closing succeeds with nothing done.
  if (auto* closer = dynamic_cast<Closer*>(writer_.get())) return closer->Close();
  return nullptr;
}

lang::error WebsocketReceiver::ReceiveMessage(std::string_view message, Level level,
                                              const lang::log::Record& context) {
  std::string line;
  // A line of 300 bytes stays whole; one of 301 becomes 303 bytes with the dots.
  if (message.size() > kMaxPushedLine) {
    line.assign(message.substr(0, kMaxPushedLine));
    line += "...";
  } else {
    line.assign(message);
  }
  // A string_view must not be built from a null pointer, so a missing name becomes empty text.
  const std::string_view func = context.function ? context.function : "";
  const std::string_view short_func = ShortFuncName(func);
  if (config_) {
    if (level < minLogLevel_) return nullptr;
    // The lock ends with this block, before the handler runs, so a slow handler does not hold up
    // writers of the configuration.
    std::shared_lock lock(*config_mu_);
    if (Filters(config_->FileFilterPattern) &&
        !WildcardMatch(config_->FileFilterPattern, FileBaseName(context.file ? context.file : ""))) {
      return nullptr;
    }
    if (Filters(config_->FuncFilterPattern) && !WildcardMatch(config_->FuncFilterPattern, short_func)) {
      return nullptr;
    }
    // The pattern sees the cut line, so text past byte 300 takes no part in the match.
    if (Filters(config_->MessageFilterPattern) && !WildcardMatch(config_->MessageFilterPattern, line)) {
      return nullptr;
    }
  }
  if (handleMessageFunc_) handleMessageFunc_(line, level, context);
  return nullptr;
}

std::shared_ptr<FileReceiver> NewFileReceiver(std::shared_ptr<Writer> writer, Level minLogLevel) {
  return std::make_shared<FileReceiver>(std::move(writer), minLogLevel);
}

std::shared_ptr<ConsoleWriter> NewConsoleWriter() { return std::make_shared<ConsoleWriter>(); }

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // Greedy matching with backtracking to the last "*": linear in practice.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison; otherwise a "*" in the text would use it
    // up as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries behind it. With "*.cpp" and
      // "a.c.cpp", the try at the first dot fails at the second, and the star grows until it
      // covers "a.c".
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the text is used up, only trailing stars may remain: "ab" does not match "a", but "a*"
  // does.
  return p == pattern.size();
}

}  // namespace framework::core::logging::logger
