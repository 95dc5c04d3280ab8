/*
 * Points std::clog at a buffer that discards, then gives the process logger a console-only
 * configuration at level info, both once per process.
 */
#include "framework/core/logging/init.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>

#include "framework/core/logging/logger/setup.h"

namespace framework::core::logging {

namespace {

// A stream buffer over a logger::Writer (the EmptyLogger discards).
class WriterBuf final : public std::streambuf {
 public:
  explicit WriterBuf(std::shared_ptr<logger::Writer> w) : w_(std::move(w)) {}

 protected:
  // An eof argument carries no character to write; not_eof turns it into a value that still means
  // success.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char ch = traits_type::to_char_type(c);
      w_->Write(std::string_view(&ch, 1));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    w_->Write(std::string_view(s, static_cast<size_t>(n)));
    // The full count is reported whatever the writer does, so the stream never enters a failed
    // state.
    return n;
  }

 private:
  std::shared_ptr<logger::Writer> w_;
};

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The buffer is never freed, because std::clog keeps pointing at it until the process ends.
    static WriterBuf* discard = new WriterBuf(std::make_shared<logger::EmptyLogger>());
    std::clog.rdbuf(discard);
    // The `log` section of an empty environment: console only, level info.
    auto config = std::make_shared<logger::LoggingConfig>();
    config->DisableFileOutput = true;
    config->LogLevel = "info";
    logger::SetLogging(config, "", "");
  });
}

}  // namespace framework::core::logging
