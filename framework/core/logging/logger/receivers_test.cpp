/*
 * Drives the receivers and the Logger directly, with no global set-up: records are built by hand,
 * passed in, and the output is compared with exact text. A recording writer takes the place of a
 * file, so a test can inspect the bytes, the grouping into batches and the closes, and can inject
 * a write error. The websocket tests collect lines through a capturing callback instead. The
 * Logger tests place receivers that fail or throw between working ones, to show that a failure
 * costs the others nothing.
 */
#include "framework/core/logging/logger/receivers.h"

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>
#include <vector>

#include "framework/core/logging/logger/logger.h"

namespace lang = framework::core::lang;
namespace logger = framework::core::logging::logger;
using logger::Level;

namespace {

// Gives a test both views of the output: the running text and, for batches, how the lines were
// grouped into calls. Tests keep their own shared pointer to it, so they can still read it after
// the receiver has closed.
class RecordingWriter final : public logger::Writer, public logger::Closer {
 public:
  logger::WriteResult Write(std::string_view p) override {
    written += p;
    // Reports the full length together with the error, and the text is already stored by then. A
    // failing write therefore still shows up in `written`.
    return {p.size(), fail};
  }
  logger::WriteResult WriteBytesArray(std::span<const std::string_view> parts) override {
    // Copies the parts into strings, because the views need not stay valid after the call.
    calls.emplace_back(parts.begin(), parts.end());
    return logger::Writer::WriteBytesArray(parts);
  }
  lang::error Close() override {
    ++closes;
    return nullptr;
  }
  std::string written;
  std::vector<std::vector<std::string>> calls;  // the parts of each WriteBytesArray
  // Null means success. Once set, it comes back from each later Write, while Close goes on
  // reporting success.
  lang::error fail;
  int closes = 0;
};

// Builds the record that goes with a line. The message stays unset here; the Logger tests fill it
// in, while the receiver tests pass their text separately.
lang::log::Record Site(const char* file, const char* func, Level level = Level::Info) {
  lang::log::Record r;
  r.level = level;
  r.file = file;
  r.function = func;
  r.line = 7;
  return r;
}

TEST(FileReceiver, WritesLinesAtOrAboveItsLevel) {
  auto w = std::make_shared<RecordingWriter>();
  logger::FileReceiver r(w, Level::Info);
  // The three records carry the default level Info, so the result rests on the level argument:
  // this line is dropped although its record says Info.
  EXPECT_FALSE(r.ReceiveMessage("debug\n", Level::Debug, Site("a.cpp", "f")));
  EXPECT_FALSE(r.ReceiveMessage("info\n", Level::Info, Site("a.cpp", "f")));
  EXPECT_FALSE(r.ReceiveMessage("error\n", Level::Error, Site("a.cpp", "f")));
  EXPECT_EQ(w->written, "info\nerror\n");
  w->fail = lang::NewError("disk full");
  lang::error err = r.ReceiveMessage("x\n", Level::Warn, Site("a.cpp", "f"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "disk full");
  EXPECT_FALSE(r.Close());
  EXPECT_EQ(w->closes, 1);
  // With no writer there is nothing to write to or close, and neither counts as an error. Level
  // Error passes the Trace threshold, so it isn't the level filter that makes the call succeed.
  logger::FileReceiver no_writer(nullptr, Level::Trace);
  EXPECT_FALSE(no_writer.ReceiveMessage("x", Level::Error, Site("a.cpp", "f")));
  EXPECT_FALSE(no_writer.Close());
}

TEST(FileReceiver, ConsoleAndEmptyWriters) {
  EXPECT_EQ(logger::NewConsoleWriter()->String(), "Console writer");
  logger::EmptyLogger empty;
  // Seven bytes go in and zero are reported, without an error. A caller that compares the count
  // with the length can't treat this as a failed write.
  logger::WriteResult r = empty.Write("dropped");
  EXPECT_EQ(r.n, 0);
  EXPECT_FALSE(r.err);
}

// An empty `want` means the handler must not run at all. The rows with empty file and function
// patterns show that an empty pattern filters nothing in the receiver, although WildcardMatch
// itself matches "" with empty text only. The record's file is a full path and its function a
// qualified name: "task*.cpp" and "R*n" can match only if they are compared with "task_runner.cpp"
// and "Run".
TEST(WebsocketReceiver, CutsAndFiltersPushedLines) {
  struct Row {
    const char* name;
    std::string file_pattern, func_pattern, message_pattern;
    Level min = Level::Info;
    Level level = Level::Info;
    std::string line;
    std::vector<std::string> want;
  } rows[] = {
      {"400 bytes are cut to 300 and ...", "*", "*", "", Level::Info, Level::Info, std::string(400, 'a'),
       {std::string(300, 'a') + "..."}},
      {"300 bytes stay", "*", "*", "", Level::Info, Level::Info, std::string(300, 'b'), {std::string(300, 'b')}},
      {"message pattern matches", "", "", "*timeout*", Level::Info, Level::Info, "read timeout on node",
       {"read timeout on node"}},
      {"message pattern misses", "", "", "*timeout*", Level::Info, Level::Info, "read failed", {}},
      {"below the push level", "*", "*", "", Level::Warn, Level::Info, "x", {}},
      {"file pattern on the base name", "task*.cpp", "*", "", Level::Info, Level::Info, "x", {"x"}},
      {"file pattern misses", "api*.cpp", "*", "", Level::Info, Level::Info, "x", {}},
      {"function pattern on the short name", "*", "Ru?", "", Level::Info, Level::Info, "x", {}},
      {"function pattern matches", "*", "R*n", "", Level::Info, Level::Info, "x", {"x"}},
  };
  // Declared outside the loop so that it outlives the receivers, which are given its address.
  std::shared_mutex mu;
  for (const Row& row : rows) {
    auto cfg = std::make_shared<logger::LoggingConfig>();
    cfg->FileFilterPattern = row.file_pattern;
    cfg->FuncFilterPattern = row.func_pattern;
    cfg->MessageFilterPattern = row.message_pattern;
    std::vector<std::string> got;
    logger::WebsocketReceiver r(cfg, &mu, row.min, [&](const std::string& line, Level, const lang::log::Record&) {
      got.push_back(line);
    });
    // A filtered line is not a failure, so this holds for rows that push and rows that don't.
    EXPECT_FALSE(r.ReceiveMessage(row.line, row.level, Site("/src/task/task_runner.cpp", "task.(*T).Run")))
        << row.name;
    EXPECT_EQ(got, row.want) << row.name;
  }
}

TEST(WebsocketReceiver, WithoutRecordOrHandler) {
  std::shared_mutex mu;
  std::vector<std::string> got;
  // Without a configuration the level isn't applied either: a Trace line passes a receiver made
  // for Error.
  logger::WebsocketReceiver no_record(nullptr, &mu, Level::Error,
                                      [&](const std::string& line, Level, const lang::log::Record&) {
                                        got.push_back(line);
                                      });
  EXPECT_FALSE(no_record.ReceiveMessage("pushed", Level::Trace, Site("a.cpp", "f")));
  EXPECT_EQ(got, std::vector<std::string>{"pushed"});
  // The level would let this line through, so the call gets as far as the absent handler and still
  // returns no error.
  logger::WebsocketReceiver no_handler(std::make_shared<logger::LoggingConfig>(), &mu, Level::Trace, nullptr);
  EXPECT_FALSE(no_handler.ReceiveMessage("dropped", Level::Error, Site("a.cpp", "f")));
}

// Only `*` is special and may stand for nothing, so "*timeout*" matches the bare word; `?` matches
// just itself. The pattern must cover the whole text, hence "abc" misses "abcd". For "a*a" on
// "aaa" the star has to take the middle letter and leave the last one for the pattern's final "a".
TEST(WildcardMatch, Patterns) {
  struct Row {
    const char* pattern;
    const char* text;
    bool want;
  } rows[] = {
      {"*", "", true},          {"*", "anything", true},      {"", "", true},
      {"", "x", false},         {"abc", "abc", true},         {"abc", "abcd", false},
      {"*timeout*", "timeout", true}, {"*timeout*", "a timeout b", true}, {"*timeout*", "time out", false},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},     {"a*a", "aaa", true},
      {"?", "?", true},         {"?", "a", false},            {"**x", "yx", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(logger::WildcardMatch(row.pattern, row.text), row.want) << row.pattern << " ~ " << row.text;
  }
}

// Fails by exception rather than by a returned error, the second way in which a receiver can go
// wrong.
class ThrowingReceiver final : public logger::Receiver {
 public:
  lang::error ReceiveMessage(std::string_view, Level, const lang::log::Record&) override {
    throw std::runtime_error("receiver failed");
  }
};

// The first writer returns an error on each write and the second receiver throws, yet the third
// must still get its line. "one" is Info, so the Warn receiver skips it; "two" is Error and
// reaches both writers.
TEST(Logger, HandsEveryLineToEveryReceiverInOrderDespiteFailures) {
  auto f = logger::Formatter::New("%LEV %Msg%n");
  ASSERT_TRUE(f);
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  a->fail = lang::NewError("ignored");
  logger::Logger l(*f, {{"a", logger::NewFileReceiver(a, Level::Trace)},
                        {"broken", std::make_shared<ThrowingReceiver>()},
                        {"b", logger::NewFileReceiver(b, Level::Warn)}});
  lang::log::Record r = Site("a.cpp", "f", Level::Info);
  r.message = "one";
  l.Write(r);
  r.level = Level::Error;
  r.message = "two";
  l.Write(r);
  EXPECT_EQ(a->written, "INF one\nERR two\n");
  EXPECT_EQ(b->written, "ERR two\n");
  // The injected error affects writes only, so closing succeeds, and the throwing receiver between
  // the two writers doesn't keep the second from being closed.
  EXPECT_FALSE(l.Close());
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
}

}  // namespace

namespace {

// Keeps the lines it is given and throws on the line "ERR bad\n".
class PickyReceiver final : public logger::Receiver {
 public:
  // Overrides only the single-line call, so a batch has to reach this receiver line by line.
  lang::error ReceiveMessage(std::string_view message, Level, const lang::log::Record&) override {
    if (message == "ERR bad\n") throw std::runtime_error("receiver failed");
    lines.emplace_back(message);
    return nullptr;
  }
  std::vector<std::string> lines;
};

TEST(Logger, ABatchReachesEachFileWriterInOneCall) {
  auto f = logger::Formatter::New("%LEV %Msg%n");
  ASSERT_TRUE(f);
  auto all = std::make_shared<RecordingWriter>();
  auto warn = std::make_shared<RecordingWriter>();
  auto picky = std::make_shared<PickyReceiver>();
  logger::Logger l(*f, {{"all", logger::NewFileReceiver(all, Level::Trace)},
                        {"broken", std::make_shared<ThrowingReceiver>()},
                        {"picky", picky},
                        {"warn", logger::NewFileReceiver(warn, Level::Warn)}});
  const std::pair<Level, const char*> rows[] = {
      {Level::Info, "one"}, {Level::Error, "bad"}, {Level::Debug, "two"}, {Level::Warn, "three"}};
  std::vector<lang::log::Record> records;
  for (const auto& [level, message] : rows) {
    records.push_back(Site("a.cpp", "f", level));
    records.back().message = message;
  }
  // The pointers are taken only after `records` is complete. Taken during the first loop, they
  // could dangle once push_back moves the vector's storage.
  std::vector<const lang::log::Record*> batch;
  for (const auto& r : records) batch.push_back(&r);
  l.WriteBatch(batch);
  using Parts = std::vector<std::vector<std::string>>;
  // One inner list is one call: the Trace writer gets all four lines together, the Warn writer
  // gets its two in a single call, in batch order.
  EXPECT_EQ(all->calls, (Parts{{"INF one\n", "ERR bad\n", "DBG two\n", "WRN three\n"}}));
  EXPECT_EQ(warn->calls, (Parts{{"ERR bad\n", "WRN three\n"}}));
  // The exception on the second line loses that line alone; the third and fourth still arrive.
  EXPECT_EQ(picky->lines, (std::vector<std::string>{"INF one\n", "DBG two\n", "WRN three\n"}));
  // Nothing at the writer's level: no call at all.
  batch.resize(1);
  // The batch now holds just the Info record "one". The Warn writer stays at one call, while the
  // Trace writer goes from one to two.
  l.WriteBatch(batch);
  EXPECT_EQ(warn->calls.size(), 1u);
  EXPECT_EQ(all->calls.size(), 2u);
}

}  // namespace
