// connector_probe: the connector framework's text-driven rules.
//
//   connector_probe dedup PATH...                           the paths the local folder connector scans, one a line
//   connector_probe due --last TEXT|none --interval TEXT --now RFC3339
//                                                           "due" or "not due" by the dispatcher's rule
//   connector_probe hierarchy PATH ROOT                     the categories JSON and the category of PATH below ROOT
//
// A failure prints its text and exits 1; a usage error exits 2.
#include <iostream>
#include <string>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"
#include "modules/common/hierarchy.h"
#include "plugins/connectors/local_fs/local_fs.h"
#include "plugins/processors/dispatcher/dispatcher.h"

namespace {

namespace lang = framework::core::lang;
namespace local_fs = plugins::connectors::local_fs;
namespace dispatcher = plugins::processors::dispatcher;

int Usage() {
  std::cerr << "usage: connector_probe dedup PATH... | due --last TEXT|none --interval TEXT --now RFC3339 | "
               "hierarchy PATH ROOT\n";
  return 2;
}

int Due(const std::vector<std::string>& args) {
  std::string last, interval, now;
  bool haveLast = false, haveInterval = false, haveNow = false;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--last") {
      last = args[i + 1] == "none" ? "" : args[i + 1];
      haveLast = true;
    } else if (args[i] == "--interval") {
      interval = args[i + 1];
      haveInterval = true;
    } else if (args[i] == "--now") {
      now = args[i + 1];
      haveNow = true;
    } else {
      return Usage();
    }
  }
  if (args.size() % 2 != 0 || !haveLast || !haveInterval || !haveNow) return Usage();
  lang::Result<lang::Time> at = lang::ParseTime(lang::kRFC3339, now);
  if (!at) {
    std::cout << at.error().Error() << "\n";
    return 1;
  }
  std::cout << (dispatcher::CheckDue(last, interval, *at).Due ? "due" : "not due") << "\n";
  return 0;
}

int Hierarchy(const std::string& path, const std::string& root) {
  std::vector<std::string> categories = local_fs::buildParentCategoryArray(path, root);
  lang::List list;
  for (const std::string& c : categories) list.emplace_back(c);
  std::string json;
  if (lang::error err = lang::json::Write(json, lang::Value(std::move(list)))) {
    std::cout << err.Error() << "\n";
    return 1;
  }
  std::cout << json << "\n"
            << (categories.empty() ? local_fs::internal::DirName(path)
                                   : modules::common::GetFullPathForCategories(categories))
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "dedup") {
    for (const std::string& p : local_fs::deduplicatePaths(args)) std::cout << p << "\n";
    return 0;
  }
  if (cmd == "due") return Due(args);
  if (cmd == "hierarchy" && args.size() == 2) return Hierarchy(args[0], args[1]);
  return Usage();
}
