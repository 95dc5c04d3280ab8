/*
 * Gives the search helpers' replies and the recommend request their JSON keys. The tags name no
 * configuration key, unlike those of the settings records, and Link, used for breadcrumbs and
 * banners, brings its own description from there.
 */
#include "core/suggest.h"

#include "framework/core/lang/record_macro.h"

namespace core {

// SuggestionText is written as "suggestion" and has no omitempty, so it is there even when empty.
// A Score or time of 0 is left out, so a client can't tell it from one never set.
DESCRIBE_RECORD(Suggestion, NO_BASES,
  (SuggestionText,        R"(json:"suggestion")"),
  (HighlightedSuggestion, R"(json:"highlighted_suggestion,omitempty")"),
  (Score,                 R"(json:"score,omitempty")"),
  (Icon,                  R"(json:"icon,omitempty")"),
  (Source,                R"(json:"source,omitempty")"),
  (Time,                  R"(json:"time,omitempty")"),
  (LastAccessTime,        R"(json:"last_access_time,omitempty")"),
  (Breadcrumbs,           R"(json:"breadcrumbs,omitempty")"),
  (Context,               R"(json:"context,omitempty")"),
  (EstimateNumberOfHits,  R"(json:"estimate_number_of_hits,omitempty")"),
  (Payload,               R"(json:"payload,omitempty")"),
  (URL,                   R"(json:"url,omitempty")"));

DESCRIBE_RECORD(SuggestResponse, NO_BASES,
  (Query,          R"(json:"query,omitempty")"),
  (RecentSearches, R"(json:"recent_searches,omitempty")"),
  (Suggestions,    R"(json:"suggestions,omitempty")"),
  (Banner,         R"(json:"banner,omitempty")"));

// A body without num_recommendations leaves the struct's default of 0, which thus also means "not
// given".
DESCRIBE_RECORD(RecommendRequest, NO_BASES,
  (RecentInteractions, R"(json:"recent_interactions,omitempty")"),
  (Context,            R"(json:"context,omitempty")"),
  (Filters,            R"(json:"filters,omitempty")"),
  (NumRecommendations, R"(json:"num_recommendations,omitempty")"));

// Title and URL lack omitempty, so a card carries both keys whatever their values.
DESCRIBE_RECORD(RecommendEntityCard, NO_BASES,
  (Title,       R"(json:"title")"),
  (Description, R"(json:"description,omitempty")"),
  (Score,       R"(json:"score,omitempty")"),
  (Icon,        R"(json:"icon,omitempty")"),
  (Banner,      R"(json:"banner,omitempty")"),
  (URL,         R"(json:"url")"),
  (Category,    R"(json:"category,omitempty")"),
  (Breadcrumbs, R"(json:"breadcrumbs,omitempty")"),
  (Context,     R"(json:"context,omitempty")"));

DESCRIBE_RECORD(RecommendResponse, NO_BASES,
  (Recommendations, R"(json:"recommendations,omitempty")"),
  (Total,           R"(json:"total,omitempty")"));

}  // namespace core
