/*
 * Answers the stats and diagnostic routes. The two stats handlers take one document from the
 * facade and render it as indented JSON or, through WritePrometheus and PrometheusText, as one
 * line per flattened leaf. The thread route folds equal blocks of a dump together, and the file
 * routes pass the data directory and a name from the request to the status library. RegisterRoutes
 * ties the handlers to their paths, and failures are answered with an error body.
 */
#include "framework/modules/stats/stats_routes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>

#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/flatten.h"
#include "framework/core/util/strings.h"
#include "framework/lib/bytepool/pool.h"
#include "framework/lib/bytepool/stats.h"
#include "framework/lib/status/status.h"
#include "framework/modules/stats/process_figures.h"

namespace framework::modules::stats {

namespace {

namespace api = framework::core::api;
namespace facade = framework::core::stats;
namespace global = framework::core::global;
namespace json = framework::core::lang::json;
namespace util = framework::core::util;
namespace bytepool = framework::lib::bytepool;
namespace status = framework::lib::status;

// 2 * 2^20 = 2097152 bytes of dump text.
constexpr size_t kDumpLimit = 2 << 20;

std::mutex& RenderMutex() {
  static std::mutex mu;
  return mu;
}

// Turns any numeric leaf into a double first, so integers and floats share one notation: 2500000
// prints as 2.5e+06 and 7 as 7. Null gives an empty text, and a string is used as it stands,
// without quotes.
std::string LeafText(const lang::Value& v) {
  if (v.IsString()) return v.AsString();
  if (v.IsNull()) return "";
  if (v.IsNumeric()) {
    double d = v.IsSignedInt() ? static_cast<double>(v.AsInt())
               : v.IsUnsignedInt() ? static_cast<double>(v.AsUint())
                                   : v.AsFloat();
    return lang::Sprintf("%v", d);
  }
  return lang::Sprintf("%v", v);
}

void WritePrometheus(httpserver::ResponseWriter& w, const util::MapStr& stats) {
  auto e = global::Env();
  auto cfg = e->GetSystemConfig();
  std::string text =
      PrometheusText(stats.ToValue(), e->GetAppLowercaseName(), cfg->NodeConfig.IP, cfg->NodeConfig.Name,
                     cfg->NodeConfig.ID);
  // Set before WriteBytes, which sends the response.
  w.Header().Set("Content-Type", "text/plain");
  api::WriteBytes(w, text, 200);
}

// The file named after "/_local/files/". The router matches the decoded
// path, so a nested segment named with "%2F" arrives with its "/"s: the
// delete route takes the rest of the path to reach it.
std::string PathFile(const router::Params& ps) {
  std::string_view file = ps.ByName("file");
  // A catch-all parameter can carry the slash that precedes it; dropping it leaves a name relative
  // to the data directory.
  if (file.starts_with('/')) file.remove_prefix(1);
  return std::string(file);
}

}  // namespace

// Flattens the document to leaf names, then writes name, labels, a space and the value for each.
// The label block is the same for all lines, so it is formatted once.
std::string PrometheusText(const lang::Value& stats, const std::string& type, const std::string& ip,
                           const std::string& name, const std::string& id) {
  lang::Map flat = util::Flatten(stats, false);
  bytepool::BufferPtr buf = bytepool::Get("stats");
  std::string labels = lang::Sprintf(R"({type="%v", ip="%v", name="%v", id="%v"})", type, ip, name, id);
  for (const auto& [leaf, value] : flat) {
    buf->WriteString(util::MetricNameReplacer.Replace(leaf));
    buf->WriteString(labels);
    buf->WriteString(" ");
    buf->WriteString(LeafText(value));
    buf->WriteString("\n");
  }
  // These bytes belong to the pooled buffer, so they are copied into the result before buf goes
  // out of scope.
  auto bytes = buf->Bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Splits the dump at blank lines and counts blocks that are equal once ids and addresses are
// replaced. "goroutine 11 [sleeping]:" and "goroutine 12 [sleeping]:" both become "goroutine _id_
// [sleeping]:" and count as 2.
std::vector<std::pair<std::string, int64_t>> SummariseBlocks(const std::string& dump) {
  // The optional plus takes in offsets too, so "+0x1f" becomes "_address_" as a whole.
  static const std::regex address(R"(\+?0x[\d\w]+)");
  static const std::regex id(R"(^goroutine \d+)");
  std::map<std::string, int64_t> counts;
  size_t start = 0;
  // An empty dump still passes once and gives one empty block; the last block has no blank line
  // after it and ends the loop through the break.
  while (start <= dump.size()) {
    size_t end = dump.find("\n\n", start);
    std::string block = dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
    block = std::regex_replace(block, address, "_address_");
    block = std::regex_replace(block, id, "goroutine _id_", std::regex_constants::format_first_only);
    ++counts[block];
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::vector<std::pair<std::string, int64_t>> out(counts.begin(), counts.end());
  // The map hands the blocks over sorted by text, and the stable sort keeps that order among equal
  // counts, so the output is repeatable.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Only the exact value "prometheus" selects the text form; any other value gives JSON.
void StatsAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  lang::Result<util::MapStr> m = facade::StatsMap();
  if (!m) {
    api::WriteError(w, "stats is nil", 500);
    return;
  }
  if (api::GetParameter(r, "format") == "prometheus") {
    WritePrometheus(w, *m);
    return;
  }
  (void)ps;
  // Lets one JSON rendering run at a time and is held until the response is written. The
  // Prometheus branch has returned before this and does not wait.
  std::lock_guard lock(RenderMutex());
  std::string out;
  if (lang::error err = json::WriteIndent(out, m->ToValue(), "", " ")) {
    api::Error(w, err);
    return;
  }
  api::WriteJSONBytes(w, out, 200);
}

void PrometheusStatsAction(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  lang::Result<util::MapStr> m = facade::StatsMap();
  if (!m) {
    api::WriteError(w, "stats is nil", 500);
    return;
  }
  WritePrometheus(w, *m);
}

void GoroutinesAction(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  std::string dump = ThreadDump();
  // Bounds the work of the regular expressions below. The cut may fall inside a block, which is
  // then counted as a block of its own.
  if (dump.size() > kDumpLimit) dump.resize(kDumpLimit);
  lang::List list;
  for (auto& [block, count] : SummariseBlocks(dump)) {
    lang::Map item;
    item.emplace("goroutine", lang::Value(block));
    item.emplace("count", lang::Value(static_cast<long long>(count)));
    list.emplace_back(std::move(item));
  }
  api::WriteJSON(w, lang::Value(std::move(list)), 200);
}

void BufferItemStatsAction(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  api::WriteJSON(w, lang::Value(bytepool::DumpBufferItemSize()), 200);
}

void ListDirFs(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  // "/_local/files/_list" has no path parameter and reads the query instead; the other route fills
  // ps.
  std::string name = ps.empty() ? api::GetParameter(r, "file") : PathFile(ps);
  std::string data_dir = global::Env()->GetDataDir();
  auto tree = status::ListDiskFs(data_dir, name);
  if (!tree) {
    lang::Map body;
    body.emplace("error", lang::Value(tree.error()->Error()));
    // The error body keeps "disk" as an empty list, so a client finds the same key in both
    // answers.
    body.emplace("disk", lang::Value(lang::List{}));
    api::WriteJSON(w, lang::Value(std::move(body)), 500);
    return;
  }
  lang::Map body;
  body.emplace("disk", util::internal::AsValue(*tree));
  api::WriteJSON(w, lang::Value(std::move(body)), 200);
}

void DeleteDataFile(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params& ps) {
  if (lang::error err = status::DeleteDataFile(global::Env()->GetDataDir(), PathFile(ps))) {
    lang::Map body;
    body.emplace("error", lang::Value(err->Error()));
    api::WriteJSON(w, lang::Value(std::move(body)), 500);
    return;
  }
  api::WriteJSON(w, lang::Value(lang::Map{}), 200);
}

void RegisterRoutes() {
  api::HandleAPIMethod(api::GET, "/stats", StatsAction);
  api::HandleAPIMethod(api::GET, "/stats/prometheus", PrometheusStatsAction);
  api::HandleAPIMethod(api::GET, "/debug/goroutines", GoroutinesAction);
  api::HandleAPIMethod(api::GET, "/debug/pool/bytes", BufferItemStatsAction);
  api::HandleAPIMethod(api::GET, "/_local/files/_list", ListDirFs);
  api::HandleAPIMethod(api::GET, "/_local/files/:file/_list", ListDirFs);
  // The star takes the rest of the path, slashes included, whereas ":file" above matches a single
  // segment.
  api::HandleAPIMethod(api::DELETE, "/_local/files/*file", DeleteDataFile);
}

}  // namespace framework::modules::stats
