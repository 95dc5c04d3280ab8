// common_probe: the server's shared helpers from the command line.
//
//   common_probe path NAME...                GetFullPathForCategories of the names
//   common_probe docid DS ITEM               GetDocID
//   common_probe rewrite-query FILTER_JSON   the query on stdin with the filter added
//   common_probe icon-url ENDPOINT ICON      AutoGetFullIconURL with that endpoint
//   common_probe sniff FILE                  the sniffed content type of the file
//
// A failure prints its text and exits 1; a usage error exits 2.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/settings.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/files.h"
#include "framework/core/util/mime_sniff.h"
#include "modules/common/hierarchy.h"
#include "modules/common/icons.h"
#include "modules/common/query_filter.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: common_probe path NAME... | docid DS ITEM | rewrite-query FILTER_JSON | "
    "icon-url ENDPOINT ICON | sniff FILE\n";

namespace {

namespace lang = framework::core::lang;
namespace common = modules::common;

int Usage() {
  std::cerr << kProbeUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "path") {
    std::cout << common::GetFullPathForCategories(args) << "\n";
    return 0;
  }
  if (cmd == "docid" && args.size() == 2) {
    std::cout << common::GetDocID(args[0], args[1]) << "\n";
    return 0;
  }
  if (cmd == "rewrite-query" && args.size() == 1) {
    auto filter = lang::json::Parse(args[0]);
    if (!filter) {
      std::cout << filter.error()->Error() << "\n";
      return 1;
    }
    std::string query((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    while (!query.empty() && (query.back() == '\n' || query.back() == '\r')) query.pop_back();
    auto out = common::RewriteQueryWithFilter(query, *filter);
    if (!out) {
      std::cout << out.error()->Error() << "\n";
      return 1;
    }
    std::cout << *out << "\n";
    return 0;
  }
  if (cmd == "icon-url" && args.size() == 2) {
    core::Config settings;
    settings.ServerInfo.emplace();
    settings.ServerInfo->Endpoint = args[0];
    std::cout << common::AutoGetFullIconURL(settings, args[1]) << "\n";
    return 0;
  }
  if (cmd == "sniff" && args.size() == 1) {
    auto data = framework::core::util::FileGetContent(args[0]);
    if (!data) {
      std::cout << data.error()->Error() << "\n";
      return 1;
    }
    std::cout << framework::core::util::DetectContentType(*data) << "\n";
    return 0;
  }
  return Usage();
}
