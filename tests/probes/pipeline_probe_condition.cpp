// pipeline_probe condition 'CONDITION-JSON' [--debug] < values.json
// Builds the condition from the JSON tree, checks it against the JSON object
// on stdin and prints {"result":...,"string":...}. Log lines go to stderr so
// that stdout carries the result only.
#include "tests/probes/pipeline_probe_condition.h"

#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/conditions/conditions.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/json.h"
#include "framework/core/util/mapstr.h"

namespace conditions = framework::core::conditions;
namespace lang = framework::core::lang;
namespace util = framework::core::util;

namespace {

// Formats each framework log record and sends it to std::cerr. RunConditionMode installs one
// before it parses or builds anything.
class ConditionLogToStderr final : public lang::log::Sink {
 public:
  void Write(const lang::log::Record& r) override { std::cerr << lang::log::FormatDefault(r); }
  void Flush() override { std::cerr.flush(); }
};

// The stdin object as a value source, read through dotted paths.
class MapValues final : public conditions::ValuesMap {
 public:
  // Takes the map by value and moves it in, so the adapter owns what GetValue reads.
  explicit MapValues(util::MapStr m) : m_(std::move(m)) {}
  lang::Result<lang::Value> GetValue(std::string_view key) override { return m_.GetValue(key); }

 private:
  util::MapStr m_;
};

int ConditionUsage() {
  std::cout << "usage: pipeline_probe condition 'CONDITION-JSON' [--debug] < values.json\n";
  return 2;
}

}  // namespace

// argc counts only the words after the mode name: 1 is the condition alone, 2 adds --debug, and
// any other second word is a usage error.
int RunConditionMode(int argc, char** argv) {
  if (argc < 1 || argc > 2) return ConditionUsage();
  if (argc == 2 && std::string_view(argv[1]) != "--debug") return ConditionUsage();
  // The sink goes in before debug mode and the Debug level are switched on, so the extra lines
  // already have their destination.
  lang::log::SetSink(std::make_shared<ConditionLogToStderr>());
  lang::SetDebugMode(argc == 2);
  if (argc == 2) lang::log::SetLevel(lang::log::Level::Debug);

  auto tree = lang::json::Parse(argv[0]);
  if (!tree) {
    std::cout << tree.error().Error() << "\n";
    return 1;
  }
  // Stdin is read only after the condition text has parsed, so malformed JSON in the argument is
  // reported without waiting for input.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  util::MapStr values;
  // An error converts to true when it is set, so this branch is the failure path.
  if (lang::error err = util::FromJson(input, values)) {
    std::cout << err.Error() << "\n";
    return 1;
  }

  auto condition = conditions::NewConditionFromValue(*tree);
  if (!condition) {
    std::cout << condition.error().Error() << "\n";
    return 1;
  }
  MapValues source(values);
  bool result = false;
  // Check can throw a Panic instead of returning. Its text is printed like the other errors and
  // the mode ends with 1.
  try {
    result = (*condition)->Check(source);
  } catch (const lang::Panic& p) {
    std::cout << p.what() << "\n";
    return 1;
  }
  lang::Map out{{"result", result}, {"string", (*condition)->String()}};
  std::string text;
  if (lang::error err = lang::json::Write(text, lang::Value(std::move(out)))) {
    std::cout << err.Error() << "\n";
    return 1;
  }
  std::cout << text << "\n";
  return 0;
}
