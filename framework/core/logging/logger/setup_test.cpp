/*
 * Exercises the real process-wide logger: each test configures it, logs, and then compares the log
 * file in a temporary directory or the captured standard output. Records are queued, so output is
 * complete only after a flush, which CaptureStdout does before it gives standard output back. The
 * logger outlives the individual tests, so the fixture silences it and closes the rotating writers
 * after each one.
 */
#include "framework/core/logging/logger/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "framework/core/lang/panic.h"
#include "framework/core/rotate/rotate_writer.h"
#include "framework/core/util/testing/temp_dir.h"

namespace lang = framework::core::lang;
namespace logger = framework::core::logging::logger;
namespace fs = std::filesystem;

namespace {

using framework::core::util::testing::ReadFile;
using framework::core::util::testing::TempDir;

// What `fn` and the logger print to standard output meanwhile.
template <class F>
std::string CaptureStdout(F&& fn) {
  // A writable array, since mkstemp puts the generated name into it; the same name is used below
  // to read and delete the file.
  char tmpl[] = "/tmp/logger_stdout_XXXXXX";
  const int fd = ::mkstemp(tmpl);
  // Keeps the real standard output for restoring later. The stdio buffer is flushed before the
  // switch, or text printed earlier would end up in the capture.
  const int saved = ::dup(STDOUT_FILENO);
  ::fflush(stdout);
  ::dup2(fd, STDOUT_FILENO);
  fn();
  // Must come before standard output is restored: lines still queued would otherwise go to the
  // real one and be missing from the result.
  logger::Flush();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::string out = ReadFile(tmpl);
  ::unlink(tmpl);
  return out;
}

std::shared_ptr<logger::LoggingConfig> Config(std::string level, bool file = true) {
  auto cfg = std::make_shared<logger::LoggingConfig>();
  cfg->LogLevel = std::move(level);
  // The setting is inverted: `file` true means that output is not disabled.
  cfg->DisableFileOutput = !file;
  return cfg;
}

// A record with an injected call site and time, queued like a log call.
void SubmitAt(lang::log::Level level, lang::Time t, std::string message) {
  lang::log::Record r;
  r.level = level;
  r.time = t;
  // A full path on purpose: the default format is expected to print just "task.cpp:88".
  r.file = "/src/ruvo/task/task.cpp";
  r.line = 88;
  r.function = "Run";
  r.message = std::move(message);
  lang::log::Submit(std::move(r));
}

// Silences everything once a test is done with the shared logger.
class SetLoggingTest : public ::testing::Test {
 protected:
  // The logger is replaced by one without a file first, so that no receiver is left to write when
  // the rotating writers are closed; a later write would reopen the file.
  void TearDown() override {
    logger::SetLogging(Config("off", false), "", "");
    logger::Flush();
    framework::core::rotate::Close();
  }
};

TEST_F(SetLoggingTest, DefaultLineInTheLogFile) {
  TempDir dir;
  CaptureStdout([&] {
    logger::SetLogging(Config("info"), "ruvo", dir.path());
    // The wanted wall-clock time, first treated as if it were UTC. Subtracting the local offset
    // gives the instant that prints as 14:03:09 in any zone: at two hours ahead, 7200 seconds come
    // off and the instant is 12:03:09 UTC.
    const lang::Time guess = std::chrono::sys_days(std::chrono::year(2025) / 5 / 7) + std::chrono::hours(14) +
                             std::chrono::minutes(3) + std::chrono::seconds(9);
    const lang::Time local = guess - std::chrono::seconds(lang::LocalUtcOffset(guess));
    SubmitAt(lang::log::Level::Error, local, "msg");
  });
  EXPECT_EQ(logger::LogFilePath(), dir.Path("ruvo.log"));
  EXPECT_EQ(ReadFile(dir.Path("ruvo.log")), "[05-07 14:03:09] [ERR] [task.cpp:88] msg\n");
}

// Each message is named after what the level in force at its call should do with it. A line is
// often followed at once by another SetLogging, so the test also shows that lines queued for the
// old logger are still delivered.
TEST_F(SetLoggingTest, NewLevelTakesEffectWithoutRestart) {
  TempDir dir;
  const std::string out = CaptureStdout([&] {
    logger::SetLogging(Config("info"), "ruvo", dir.path());
    LOG_DEBUG("hidden debug");
    LOG_INFO("shown info");
    logger::SetLogging(Config("DEBUG"), "ruvo", dir.path());  // posted again: same file
    LOG_DEBUG("shown debug");
    logger::SetLogging(Config("verbose"), "ruvo", dir.path());  // not a level name: trace
    LOG_TRACE("shown trace");
    logger::SetLogging(Config("error"), "ruvo", dir.path());
    LOG_WARN("hidden warn");
    LOG_ERRORF("shown %s", "error");
  });
  const std::string file = ReadFile(dir.Path("ruvo.log"));
  for (const char* shown : {"shown info", "shown debug", "shown trace", "shown error"}) {
    EXPECT_NE(file.find(shown), std::string::npos) << shown;
    EXPECT_NE(out.find(shown), std::string::npos) << shown;  // the console too
  }
  for (const char* hidden : {"hidden debug", "hidden warn"}) {
    EXPECT_EQ(file.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
  }
  // Four set-ups with the same name and directory share one file; none of them leaves a second
  // file or a backup.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The positions in the messages count from zero. In "%Msg % " the second percent sign is at 5, so
// the character lacking a formatter is at 6; in "%Date(01" the parenthesis is at 5.
TEST_F(SetLoggingTest, FormatErrorsArePrintedAndTheBuiltInFormatServes) {
  struct Row {
    const char* format;
    const char* printed;
  } rows[] = {
      {"%Msg%", "format error: % cannot be last symbol\n"},
      {"%Msg % ", "format error: lack of formatter after % at 6\n"},
      {"%Bogus", "format error: unrecognized formatter at 1: Bogus\n"},
      {"%Date(01", "Unmatched parenthesis or invalid parameter at 5: (01\n"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    auto cfg = Config("info");
    cfg->LogFormat = row.format;
    const std::string out = CaptureStdout([&] {
      logger::SetLogging(cfg, "app", dir.path());
      LOG_INFO("after a bad format");
    });
    // SetLogging prints the format error itself, before the test logs anything, so it has to be
    // the first output.
    EXPECT_TRUE(out.starts_with(row.printed)) << row.format << ": " << out;
    const std::string file = ReadFile(dir.Path("app.log"));
    // The built-in format adds a time and a line number that vary, so only the fixed start and end
    // are compared.
    EXPECT_TRUE(file.starts_with("[")) << row.format << ": " << file;
    EXPECT_TRUE(file.ends_with("] after a bad format\n")) << row.format << ": " << file;
  }
}

TEST_F(SetLoggingTest, BareMessageFormat) {
  TempDir dir;
  auto cfg = Config("info");
  cfg->LogFormat = "%Msg";
  CaptureStdout([&] {
    logger::SetLogging(cfg, "app", dir.path());
    LOG_INFO("a", 1, 2, "b");
    LOG_INFO("c");
  });
  // Without "%n" nothing separates the records, so "c" follows directly. Within the first message
  // a space appears only between the two numbers, not next to a string.
  EXPECT_EQ(ReadFile(dir.Path("app.log")), "a1 2bc");
}

TEST_F(SetLoggingTest, FileOutputDisabledMakesNoFile) {
  TempDir dir;
  const std::string out = CaptureStdout([&] {
    logger::SetLogging(Config("info", false), "ruvo", dir.path());
    LOG_INFO("console only");
  });
  EXPECT_NE(out.find("console only"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The path is cleared too, so a caller can tell that there is no file to read.
  EXPECT_EQ(logger::LogFilePath(), "");
}

// The rows cover a directory without a trailing slash, an empty directory, which gives a path
// relative to the working directory, and an empty name, which becomes "app" with the slash not
// doubled.
TEST_F(SetLoggingTest, LogFilePaths) {
  struct Row {
    const char* name;
    const char* dir;
    const char* want;
  } rows[] = {
      {"ruvo", "/var/log/ruvo", "/var/log/ruvo/ruvo.log"},
      {"ruvo", "", "./log/ruvo.log"},
      {"", "/var/log/ruvo/", "/var/log/ruvo/app.log"},
  };
  for (const Row& row : rows) {
    // Level off: nothing is written, so no file is made.
    logger::SetLogging(Config("off"), row.name, row.dir);
    EXPECT_EQ(logger::LogFilePath(), row.want) << row.name << " in " << row.dir;
  }
}

TEST_F(SetLoggingTest, KeepsTheRecordAndFillsItsDefaults) {
  auto cfg = std::make_shared<logger::LoggingConfig>();
  cfg->DisableFileOutput = true;
  cfg->MessageFilterPattern = "";
  CaptureStdout([&] { logger::SetLogging(cfg, "", ""); });
  // Compares addresses: the logger must keep this very object, since the defaults are expected to
  // appear in it.
  EXPECT_EQ(logger::GetLoggingConfig().get(), cfg.get());
  EXPECT_EQ(cfg->LogLevel, "info");
  EXPECT_EQ(cfg->PushLogLevel, "info");
  EXPECT_EQ(cfg->FuncFilterPattern, "*");
  EXPECT_EQ(cfg->FileFilterPattern, "*");
  EXPECT_EQ(cfg->MessageFilterPattern, "");
  // The built-in format is used without being written back, unlike the levels and the two
  // patterns.
  EXPECT_EQ(cfg->LogFormat, "");
}

TEST_F(SetLoggingTest, AbsentRecordPanics) {
  try {
    // The null check comes before any state is touched, so the logger in force stays as it was.
    logger::SetLogging(nullptr, "app", "");
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "empty logging config");
  }
}

TEST_F(SetLoggingTest, RealtimePushUsesTheHandlerRegisteredBeforeSetup) {
  // Guards `pushed`, since the handler may run on a different thread from the test.
  std::mutex mu;
  std::vector<std::string> pushed;
  logger::RegisterWebsocketHandler([&](const std::string& line, logger::Level, const lang::log::Record&) {
    std::lock_guard lock(mu);
    pushed.push_back(line);
  });
  auto cfg = Config("info", false);
  cfg->RealtimePushEnabled = true;
  cfg->PushLogLevel = "warn";
  cfg->LogFormat = "%LEV %Msg";
  cfg->MessageFilterPattern = "*timeout*";
  // Of the four lines, "info timeout" is below the push level and "warn other" misses the pattern,
  // so two are pushed. They carry no newline because the format has no "%n".
  CaptureStdout([&] {
    logger::SetLogging(cfg, "", "");
    LOG_INFO("info timeout");
    LOG_WARN("warn timeout");
    LOG_WARN("warn other");
    LOG_ERROR("error timeout");
  });
  // The registered handler refers to the locals `mu` and `pushed`. Left in place, a later set-up
  // with push enabled would copy a handler whose targets are gone.
  logger::RegisterWebsocketHandler(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(pushed, (std::vector<std::string>{"WRN warn timeout", "ERR error timeout"}));
}

TEST_F(SetLoggingTest, ReplacingTheLoggerWhileOthersLogLosesNoLine) {
  TempDir dir;
  constexpr int kThreads = 4, kLines = 5000;
  auto cfg = Config("info", true);
  cfg->LogFormat = "%Msg%n";
  CaptureStdout([&] {
    logger::SetLogging(cfg, "app", dir.path());
    {
      // The inner scope matters: leaving it joins the threads, so every line has been submitted
      // before CaptureStdout flushes.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
          for (int i = 0; i < kLines; ++i) LOG_INFOF("t%d-%d", t, i);
        });
      }
      for (int i = 0; i < 20; ++i) {
        auto again = Config("info", true);
        // Each replacement needs the bare format as well. With the built-in one, lines would start
        // with "[" and fail the check on the first character.
        again->LogFormat = "%Msg%n";
        logger::SetLogging(again, "app", dir.path());
      }
    }
  });
  std::ifstream in(dir.Path("app.log"));
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    // Catches lines that are broken or run together at their start; an empty line fails too, as
    // its first character reads as the terminator.
    ASSERT_EQ(line[0], 't') << line;
    ++lines;
  }
  // 4 threads times 5000 lines make 20000. At no more than 8 bytes each, as in "t3-4999" plus
  // newline, that is about 160 KB, far below the 100 MiB limit, so a single file holds them all.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
