// bulk_probe: drives the bulk request format and the bulk processor.
//
//   bulk_probe walk PATH            body on stdin; a JSON array of the operations walked:
//                                   {"offset","action","index","type","id","routing","meta","payload"}
//                                   (payload null for a delete)
//   bulk_probe urlmeta PATH         {"index","type"} named by a bulk path
//   bulk_probe update ACTION INDEX TYPE ID
//                                   a meta line on stdin, printed rewritten
//   bulk_probe send ENDPOINT [--basic-auth U:P] [--config JSON]
//                                   body on stdin, sent once with Bulk to cluster "probe" at
//                                   ENDPOINT over a recording queue backend; JSON is a bulk
//                                   processor configuration. Prints
//                                   {"continue","error","status_counts","result","pushes":[{"queue","body"}]},
//                                   a dead letter's body decoded as {"method","uri","headers","body"}.
//
// A failure prints the system's text and exits 1; a usage error exits 2.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/elastic/bulk_buffer.h"
#include "framework/core/elastic/bulk_parser.h"
#include "framework/core/elastic/bulk_processor.h"
#include "framework/core/elastic/bulk_test_support.h"
#include "framework/core/elastic/config.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/binary_codec.h"
#include "framework/lib/briskhttp/request.h"

#include "tests/probes/probe_help.h"
#include "tests/probes/probe_text.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: bulk_probe walk PATH | urlmeta PATH | update ACTION INDEX TYPE ID |\n"
    "       send ENDPOINT [--basic-auth U:P] [--config JSON]\n";

namespace lang = framework::core::lang;
namespace elastic = framework::core::elastic;
namespace brisk = framework::lib::briskhttp;

namespace {

constexpr int kUsage = 2;

using probes::Failure;
using probes::JSONOf;
using probes::ReadStdin;

lang::Value Text(std::string_view s) { return lang::Value(std::string(s)); }

int Walk(const std::string& path) {
  const std::string body = ReadStdin();
  std::vector<lang::Map> ops;
  elastic::WalkBulkRequests(
      path, body, nullptr,
      [&](std::string_view metaLine, const elastic::ActionMeta& m, int offset) -> lang::error {
        lang::Map op{{"offset", lang::Value(offset)}, {"action", Text(m.Action)}, {"index", Text(m.Index)},
                     {"type", Text(m.Type)},          {"id", Text(m.ID)},          {"routing", Text(m.Routing)},
                     {"meta", Text(metaLine)},        {"payload", lang::Value()}};
        ops.push_back(std::move(op));
        return nullptr;
      },
      [&](std::string_view payload, const elastic::ActionMeta&) {
        ops.back()["payload"] = Text(payload);
      },
      nullptr);
  lang::List list;
  for (lang::Map& op : ops) list.push_back(lang::Value(std::move(op)));
  std::printf("%s\n", JSONOf(lang::Value(std::move(list))).c_str());
  return 0;
}

lang::Value DecodedDeadLetter(std::string_view record) {
  brisk::Request req;
  brisk::DecodeRequest(req, record);
  lang::Map headers;
  req.Header.VisitAll([&](std::string_view name, std::string_view value) { headers[std::string(name)] = Text(value); });
  return lang::Value(lang::Map{{"method", Text(req.Header.Method())},
                               {"uri", Text(req.RequestURI())},
                               {"headers", lang::Value(std::move(headers))},
                               {"body", Text(req.Body())}});
}

int Send(const std::string& endpoint, const std::string& basicAuth, const std::string& configJSON) {
  const std::string body = ReadStdin();
  std::shared_ptr<elastic::testing::RecordingQueues> queues = elastic::testing::InstallRecordingQueues();

  auto cluster = std::make_shared<elastic::ElasticsearchConfig>();
  cluster->ID = cluster->Name = "probe";
  cluster->Enabled = true;
  cluster->Endpoint = endpoint;
  if (!basicAuth.empty()) {
    const size_t colon = basicAuth.find(':');
    if (colon == std::string::npos) return kUsage;
    cluster->BasicAuth = elastic::BasicAuth{basicAuth.substr(0, colon), basicAuth.substr(colon + 1)};
  }
  std::shared_ptr<elastic::ElasticsearchMetadata> meta = elastic::InitMetadata(cluster, true);

  elastic::BulkProcessorConfig config;
  if (!configJSON.empty()) {
    if (lang::error err = lang::json::Decode(configJSON, config)) {
      std::fprintf(stderr, "bad --config: %s\n", err.Error().c_str());
      return kUsage;
    }
  }
  auto host = elastic::internal::URLHost(endpoint);
  if (!host) throw Failure{host.error().Error()};

  elastic::BulkBuffer buffer;
  buffer.Queue = "probe";
  buffer.Write(body);
  // One message identifier per operation, as a filling worker writes them.
  try {
    elastic::WalkBulkRequests(
        "/probe/_bulk", body, nullptr,
        [&](std::string_view, const elastic::ActionMeta&, int offset) -> lang::error {
          buffer.WriteMessageID("msg-" + std::to_string(offset));
          return nullptr;
        },
        [](std::string_view, const elastic::ActionMeta&) {}, nullptr);
  } catch (const lang::Panic&) {
  }

  elastic::BulkProcessor processor("probe", "probe", config);
  elastic::BulkOutcome out = processor.Bulk(lang::Background(), "probe", *meta, *host, &buffer);

  lang::Map counts;
  for (const auto& [status, count] : out.StatusCount) counts[std::to_string(status)] = lang::Value(count);
  lang::List pushes;
  for (const elastic::testing::RecordedPush& p : queues->Pushes()) {
    const bool deadLetter = p.queue.ends_with("_dead_letter_queue");
    pushes.push_back(lang::Value(lang::Map{{"queue", Text(p.queue)},
                                           {"body", deadLetter ? DecodedDeadLetter(p.body) : Text(p.body)}}));
  }
  lang::Value result;
  if (out.Result) {
    auto encoded = lang::json::Encode(*out.Result);
    if (!encoded) throw Failure{encoded.error().Error()};
    auto parsed = lang::json::Parse(*encoded);
    if (!parsed) throw Failure{parsed.error().Error()};
    result = *parsed;
  }
  lang::Map shown{{"continue", lang::Value(out.Continue)},
                  {"error", out.Err ? Text(out.Err.Error()) : lang::Value()},
                  {"status_counts", lang::Value(std::move(counts))},
                  {"result", result},
                  {"pushes", lang::Value(std::move(pushes))}};
  std::printf("%s\n", JSONOf(lang::Value(std::move(shown))).c_str());
  return 0;
}

int Usage() {
  std::fprintf(stderr, kProbeUsage);
  return kUsage;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& cmd = args[0];
  if (cmd == "walk" && args.size() == 2) return Walk(args[1]);
  if (cmd == "urlmeta" && args.size() == 2) {
    elastic::UrlLevelBulkMeta m = elastic::ParseUrlLevelBulkMeta(args[1]);
    std::printf("%s\n", JSONOf(lang::Value(lang::Map{{"index", Text(m.Index)}, {"type", Text(m.Type)}})).c_str());
    return 0;
  }
  if (cmd == "update" && args.size() == 5) {
    std::string line = ReadStdin();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto updated = elastic::UpdateBulkMetadata(args[1], line, args[2], args[3], args[4]);
    if (!updated) throw Failure{updated.error().Error()};
    std::printf("%s\n", updated->c_str());
    return 0;
  }
  if (cmd == "send" && args.size() >= 2) {
    std::string basicAuth, configJSON;
    for (size_t i = 2; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return Usage();
      if (args[i] == "--basic-auth") {
        basicAuth = args[i + 1];
      } else if (args[i] == "--config") {
        configJSON = args[i + 1];
      } else {
        return Usage();
      }
    }
    return Send(args[1], basicAuth, configJSON);
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetLevel(lang::log::Level::Off);  // stdout carries the result only
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return Run(args);
  } catch (const Failure& f) {
    std::printf("%s\n", f.text.c_str());
  } catch (const lang::Panic& p) {
    std::printf("%s\n", p.Text().c_str());
  }
  return 1;
}
