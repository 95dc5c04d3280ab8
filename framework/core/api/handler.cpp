#include "framework/core/api/handler.h"

namespace framework::core::api {

std::string_view Method::String() const {
  if (name_ == "GET" || name_ == "PUT" || name_ == "HEAD" || name_ == "POST" || name_ == "DELETE") return name_;
  return "N/A";
}

std::string Handler::Get(httpserver::Request& r, std::string_view name, std::string_view defaultValue) const {
  if (!r.Form) (void)r.ParseForm();
  if (!r.Form || r.Form->empty()) return std::string(defaultValue);
  return std::string(r.Form->Get(name));
}

}  // namespace framework::core::api
