// File: api.h
// The integration routes of the web server: the management API of
// integration records (keeping the allowed-origins cache in step), the
// suggested chat topics of an integration (key-value bucket
// "suggest_topic_integration") and the widget wrapper, a small script made
// from one of two templates that a foreign page includes.
//
//   integration::Register();   // once, at start-up: keys, the widget role's grants,
//                              // the wrapper templates and the routes
//
// The handler's templates and "VER" are fixed when it is made and only read
// afterwards, so any number of request threads use one handler at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/integration.h"
#include "framework/core/api/handler.h"
#include "framework/core/api/router/params.h"
#include "framework/lib/placeholder/template.h"

namespace modules::integration {

namespace api = framework::core::api;
namespace lang = framework::core::lang;
namespace httpserver = framework::lib::httpserver;
namespace router = framework::core::api::router;
namespace placeholder = framework::lib::placeholder;

inline constexpr std::string_view kSuggestTopicBucket = "suggest_topic_integration";
inline constexpr std::string_view kSearchBoxWrapperPath = "widget/searchbox/wrapper.js";
inline constexpr std::string_view kFullscreenWrapperPath = "widget/fullscreen/wrapper.js";
// How many suggested topics a view shows at most.
inline constexpr size_t kMaxSuggestTopics = 3;

class APIHandler : public api::Handler {
 public:
  void create(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void get(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void update(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void delete_(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void search(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void updateSuggestTopic(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void viewSuggestTopic(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void widgetWrapper(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);

  // Absent when the file could not be read or did not parse.
  std::optional<placeholder::Template> searchBoxWrapperTemplate;
  std::optional<placeholder::Template> fullscreenWrapperTemplate;
  // Made once with the handler; the same for the life of the process.
  std::string version;
};

// A handler with both wrapper templates read from `configDir` ("config"
// relative to the working directory when the package initialises). A file
// that cannot be read is logged as an error and leaves its template absent
// (the widget route then fails with "invalid wrapper template"), so an
// installation without widgets still starts; a text that does not parse
// likewise leaves it absent.
std::shared_ptr<APIHandler> NewAPIHandler(const std::string& configDir = "config");

// The widget of type `type` filled with the identifier, version and endpoint
// (trailing "/" removed); values are inserted JSON-escaped, as the wrappers
// place them inside script strings. Throws lang::Panic "invalid wrapper
// template" when the chosen template is absent.
std::string FillWidgetWrapper(const APIHandler& handler, std::string_view type, std::string_view id,
                              std::string_view endpoint);

// What GET /integration/:id answers a caller who may not read the whole
// record (no one signed in, or a guest): the members a widget draws itself
// from (identifier, name, type, enabled, hotkey, options, appearance, the
// modules enabled) and whether guests may use it, as {"guest":{"enabled"}}.
lang::Value WidgetView(const core::Integration& record);

// The stored topics as the view shows them: more than three are shuffled and
// cut to three, fewer come back in stored order.
std::vector<std::string> PickSuggestTopics(std::vector<std::string> topics);

// Registers the permission keys, the widget role's read grants and the routes,
// with a handler made by NewAPIHandler(). Later calls do nothing.
void Register();

}  // namespace modules::integration
