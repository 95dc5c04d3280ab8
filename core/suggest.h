// File: suggest.h
// The replies of the search box's helpers: suggestions while the user types
// (SuggestResponse of Suggestion), recommendations configured per tag
// (RecommendResponse of RecommendEntityCard) and the request body of the
// recommend route (RecommendRequest).
//
//   core::SuggestResponse reply;
//   reply.Query = "rep";
//   core::Suggestion s;
//   s.SuggestionText = "Report";
//   reply.Suggestions.push_back(s);
//
// A suggestion's payload is any JSON value; field-name suggestions put the
// field's metadata record there. Plain values owned by their holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace core {

namespace lang = framework::core::lang;

struct Suggestion {
  std::string SuggestionText;
  std::string HighlightedSuggestion;
  double Score = 0;
  std::string Icon;
  std::string Source;
  int64_t Time = 0;
  int64_t LastAccessTime = 0;
  std::vector<Link> Breadcrumbs;
  lang::Value Context;
  int64_t EstimateNumberOfHits = 0;
  lang::Value Payload;
  std::string URL;
};
DECLARE_RECORD(Suggestion);

struct SuggestResponse {
  std::string Query;
  std::vector<Suggestion> RecentSearches;
  std::vector<Suggestion> Suggestions;
  std::optional<Link> Banner;
};
DECLARE_RECORD(SuggestResponse);

struct RecommendRequest {
  std::vector<std::string> RecentInteractions;
  std::string Context;
  std::vector<std::string> Filters;
  int NumRecommendations = 0;
};
DECLARE_RECORD(RecommendRequest);

struct RecommendEntityCard {
  std::string Title;
  std::string Description;
  double Score = 0;
  std::string Icon;
  std::optional<Link> Banner;
  std::string URL;
  std::string Category;
  std::vector<Link> Breadcrumbs;
  lang::Value Context;
};
DECLARE_RECORD(RecommendEntityCard);

struct RecommendResponse {
  std::vector<RecommendEntityCard> Recommendations;
  int64_t Total = 0;
};
DECLARE_RECORD(RecommendResponse);

}  // namespace core
