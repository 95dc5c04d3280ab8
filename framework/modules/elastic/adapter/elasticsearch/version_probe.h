// File: version_probe.h
// The two ways to the engine that do not go through an adapter's Request:
// the root probe, which asks the engine for its version and distribution
// (client construction and the adapters' lazy GetVersion use it), and the
// timed request on a caller's fast HTTP objects, which continues a scroll.
//
//   lang::Result<elastic::ClusterInformation> info = elasticsearch::ClusterVersion(meta);
//   if (info) use(info->Version.Number);   // "8.11.1"; distribution "elasticsearch" when unsaid
//
// All three may run on many threads at once; RequestTimeout uses only the
// caller's APIContext, which one thread owns for the duration of the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/elastic/cluster_records.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/search_model.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/util/http/request.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace elastic = ::framework::core::elastic;
namespace errors = ::framework::core::errors;
namespace lang = ::framework::core::lang;
namespace util = ::framework::core::util;

// GET of the bare root of the active host with the cluster's credentials,
// bounded by the configuration's RequestTimeout seconds (set to 5 in that
// configuration when it is 0 or less). Status 200: the decoded root answer,
// its distribution "elasticsearch" when empty; another status: an error
// whose text is the reply body; transport and decoding errors as they are.
lang::Result<elastic::ClusterInformation> ClusterVersion(const std::shared_ptr<elastic::ElasticsearchMetadata>& meta);

// The probe's version number, its major number (the integer before the
// first "."; 0 for an empty number) and distribution, or the probe's error.
// A number whose major part is no integer throws lang::Panic.
struct MajorVersion {
  std::string Number;
  int Major = 0;
  std::string Distribution;
};
lang::Result<MajorVersion> GetMajorVersion(const std::shared_ptr<elastic::ElasticsearchMetadata>& meta);

// One request on the caller's client, request and response objects: the
// body gzip-compressed (level 1) when the cluster's RequestCompress is on and
// the request does not declare a gzip body already, gzip answers asked for
// then too, the cluster's credentials, the traffic throttle before and
// after, and the answer decoded unless the caller asked for gzip itself.
// The status is not judged. Throws lang::Panic when compression fails.
lang::Result<util::http::Result> RequestTimeout(elastic::APIContext& ctx, std::string_view method,
                                                std::string_view url, std::string_view body,
                                                elastic::ElasticsearchMetadata& meta, lang::Duration limit);

}  // namespace framework::modules::elastic::adapter::elasticsearch
