/*
 * Rewrites JSON replies so that sensitive members are masked or dropped before the body is sent.
 * ApplyFilter settles the field set and the mode when it wraps a route, then returns a handler
 * that runs `next` against a buffering writer, masks the collected body and sends it.
 * MaskJSONObject parses, walks and re-encodes the text. Headers and an explicit status go straight
 * to the real writer; the body alone is held back.
 */
#include "framework/core/security/mask_filter.h"

#include "framework/core/lang/json.h"
#include "framework/core/security/cors_filter.h"

namespace framework::core::security {

namespace httpserver = framework::lib::httpserver;
namespace briskhttp = framework::lib::briskhttp;

namespace {

// Edits land in the parsed document itself, through MutableMap, although `object` is const. A
// matching member is replaced whole and not descended into: {"token":{"a":1}} becomes
// {"token":"***"}.
void MaskValue(const lang::Value& object, const std::set<std::string, std::less<>>& fields, bool remove) {
  lang::Map& members = object.MutableMap();
  for (auto it = members.begin(); it != members.end();) {
    if (fields.contains(it->first)) {
      if (remove) {
        // erase answers the next member, so the ++it at the end of the loop must be skipped or
        // that member would go unchecked.
        it = members.erase(it);
        continue;
      }
      it->second = lang::Value("***");
    } else if (it->second.IsMapLike()) {
      MaskValue(it->second, fields, remove);
    } else if (it->second.IsList()) {
      for (const lang::Value& element : it->second.AsList())
        if (element.IsMapLike()) MaskValue(element, fields, remove);
    }
    ++it;
  }
}

// Buffers the body; a status is passed on at once.
class responseInterceptor final : public httpserver::ResponseWriter {
 public:
  explicit responseInterceptor(httpserver::ResponseWriter& inner) : inner_(inner) {}
  httpserver::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override {
    // Zero means no status yet; the first one wins and later ones are dropped.
    if (status_ != 0) return;
    status_ = code;
    inner_.WriteHeader(code);
  }
  briskhttp::IOResult Write(std::string_view p) override {
    body.append(p);
    // Reports the full length, so the handler sees no short write although nothing has been sent.
    return {p.size(), nullptr};
  }
  // Does nothing, because the body cannot go out before it has been masked as a whole.
  void Flush() override {}

  std::string body;
  int status() const { return status_; }

 private:
  httpserver::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace

const std::set<std::string, std::less<>>& DefaultSensitiveFields() {
  static const std::set<std::string, std::less<>> fields = {"password", "token", "secret", "access_token",
                                                            "refresh_token"};
  return fields;
}

bool MaskJSONObject(std::string& body, const std::set<std::string, std::less<>>& fields, bool remove) {
  auto parsed = lang::json::Parse(body);
  if (!parsed || !parsed->IsMapLike()) return false;
  MaskValue(*parsed, fields, remove);
  std::string out;
  // A set result is an error. The text is built in `out`, so `body` is still intact here.
  if (lang::json::Write(out, *parsed)) return false;
  body = std::move(out);
  return true;
}

api::router::Handle JSONMaskFilter::ApplyFilter(std::string_view method, std::string_view path,
                                                const api::HandlerOptions* options, api::router::Handle next) {
  if (!FeatureFilterApplies(method, path, options,
                            {"feature_sensitive_fields", "feature_sensitive_fields_remove_sensitive_field"}))
    return next;
  const bool remove = options->Feature("feature_sensitive_fields_remove_sensitive_field");
  // A copy, so this route's extra keys do not end up in the shared defaults.
  auto fields = DefaultSensitiveFields();
  if (!options->Labels.IsNil()) {
    const lang::Value* extra = options->Labels.Find("feature_sensitive_fields_extra_keys");
    if (extra != nullptr && extra->IsMapLike())
      for (const auto& [name, on] : extra->AsMap())
        if (on.IsBool() && on.AsBool()) fields.insert(name);
  }
  return [next = std::move(next), remove, fields = std::move(fields)](
             httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
    responseInterceptor buffered(w);
    next(buffered, r, ps);
    MaskJSONObject(buffered.body, fields, remove);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(buffered.status() == 0 ? 200 : buffered.status());
    w.Write(buffered.body);
  };
}

}  // namespace framework::core::security
