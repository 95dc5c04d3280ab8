// File: stats_routes.h
// The API routes of the module "simple_stats": the stats document as JSON
// and Prometheus text, the thread summary, the byte-pool dump, and the
// listing and deletion of files below the data directory. Handlers run on
// request threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "framework/core/api/router/params.h"
#include "framework/core/lang/value.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::modules::stats {

namespace lang = framework::core::lang;
namespace httpserver = framework::lib::httpserver;
namespace router = framework::core::api::router;

// Registers the seven routes on the API server.
void RegisterRoutes();

void StatsAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void PrometheusStatsAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void GoroutinesAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void BufferItemStatsAction(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
// The folder from the query parameter `file`, or from the path element
// `file` when the route has one.
void ListDirFs(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void DeleteDataFile(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);

// One Prometheus line per leaf of `stats` with the label block filled from
// type, ip, name and id.
std::string PrometheusText(const lang::Value& stats, const std::string& type, const std::string& ip,
                           const std::string& name, const std::string& id);
// The blocks of a thread dump with addresses and ids normalised, counted,
// largest count first.
std::vector<std::pair<std::string, int64_t>> SummariseBlocks(const std::string& dump);

}  // namespace framework::modules::stats
