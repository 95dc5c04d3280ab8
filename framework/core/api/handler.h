// File: handler.h
// Handler: the base every handler type of the system embeds; its methods
// are the package's writers and readers (writers.h, readers.h), plus a few
// of its own. Method: the HTTP method type of the web route table.
//
//   struct UserAPI : api::Handler {
//     void Get(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
//       WriteGetOKJSON(w, std::string(ps.ByName("id")), user);
//     }
//   };
//
// Handler carries no state; any number of request threads use one at once.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/api/readers.h"
#include "framework/core/api/writers.h"

namespace framework::core::api {

// An HTTP method name in upper case.
class Method {
 public:
  Method() = default;
  Method(std::string name) : name_(std::move(name)) {}  // NOLINT: a method is its name
  Method(std::string_view name) : name_(name) {}        // NOLINT
  Method(const char* name) : name_(name) {}             // NOLINT
  const std::string& name() const { return name_; }
  // "GET", "PUT", "HEAD", "POST" or "DELETE"; "N/A" for every other method.
  std::string_view String() const;
  friend auto operator<=>(const Method&, const Method&) = default;

 private:
  std::string name_;
};

inline const Method GET{"GET"};
inline const Method PUT{"PUT"};
inline const Method POST{"POST"};
inline const Method DELETE{"DELETE"};
inline const Method HEAD{"HEAD"};
inline const Method OPTIONS{"OPTIONS"};
inline const Method PATCH{"PATCH"};

struct Handler {
  void WriteHeader(httpserver::ResponseWriter& w, int status) const { api::WriteHeader(w, status); }
  void WriteJSONHeader(httpserver::ResponseWriter& w) const { api::WriteJSONHeader(w); }
  // "Content-Type: text/plain".
  void WriteTextHeader(httpserver::ResponseWriter& w) const { w.Header().Set("Content-Type", "text/plain"); }
  // "Content-Type: application/javascript".
  void WriteJavascriptHeader(httpserver::ResponseWriter& w) const {
    w.Header().Set("Content-Type", "application/javascript");
  }
  template <class T>
  void WriteJSON(httpserver::ResponseWriter& w, const T& value, int status) const {
    api::WriteJSON(w, value, status);
  }
  template <class T>
  void WriteOKJSON(httpserver::ResponseWriter& w, const T& value) const {
    api::WriteOKJSON(w, value);
  }
  template <class T>
  void WriteJSONListResult(httpserver::ResponseWriter& w, int64_t total, const T& value, int status) const {
    api::WriteJSONListResult(w, total, value, status);
  }
  void WriteJSONBytes(httpserver::ResponseWriter& w, std::string_view bytes, int status) const {
    api::WriteJSONBytes(w, bytes, status);
  }
  void WriteBytes(httpserver::ResponseWriter& w, std::string_view bytes, int status) const {
    api::WriteBytes(w, bytes, status);
  }
  briskhttp::IOResult Write(httpserver::ResponseWriter& w, std::string_view bytes) const { return api::Write(w, bytes); }
  void MustWrite(httpserver::ResponseWriter& w, std::string_view bytes) const { api::MustWrite(w, bytes); }
  void WriteError(httpserver::ResponseWriter& w, std::string_view message, int status) const {
    api::WriteError(w, message, status);
  }
  void WriteErrorObject(httpserver::ResponseWriter& w, const lang::error& err, int status) const {
    api::WriteErrorObject(w, err, status);
  }
  void WriteErrorObject(httpserver::ResponseWriter& w, const lang::Value& value, int status) const {
    api::WriteErrorObject(w, value, status);
  }
  void Error400(httpserver::ResponseWriter& w, std::string_view message) const { api::WriteError(w, message, 400); }
  void Error404(httpserver::ResponseWriter& w) const { api::Error404(w); }
  void Error500(httpserver::ResponseWriter& w, std::string_view message) const { api::Error500(w, message); }
  void ErrorInternalServer(httpserver::ResponseWriter& w, std::string_view message) const {
    api::WriteError(w, message, 500);
  }
  void Error(httpserver::ResponseWriter& w, const lang::error& err) const { api::Error(w, err); }
  void Flush(httpserver::ResponseWriter& w) const { api::Flush(w); }
  void WriteAckJSON(httpserver::ResponseWriter& w, bool ok, int status,
                    const util::MapStr& extra = util::MapStr()) const {
    api::WriteAckJSON(w, ok, status, extra);
  }
  void WriteAckOKJSON(httpserver::ResponseWriter& w) const { api::WriteAckOKJSON(w); }
  void WriteAckWithMessage(httpserver::ResponseWriter& w, bool ok, int status, std::string_view message) const {
    api::WriteAckWithMessage(w, ok, status, message);
  }
  void WriteCreatedOKJSON(httpserver::ResponseWriter& w, const lang::Value& id) const {
    api::WriteCreatedOKJSON(w, id);
  }
  void WriteUpdatedOKJSON(httpserver::ResponseWriter& w, const lang::Value& id) const {
    api::WriteUpdatedOKJSON(w, id);
  }
  void WriteDeletedOKJSON(httpserver::ResponseWriter& w, const lang::Value& id) const {
    api::WriteDeletedOKJSON(w, id);
  }
  void WriteOpRecordNotFoundJSON(httpserver::ResponseWriter& w, const lang::Value& id) const {
    api::WriteOpRecordNotFoundJSON(w, id);
  }
  template <class T>
  void WriteGetOKJSON(httpserver::ResponseWriter& w, const lang::Value& id, const T& source) const {
    api::WriteGetOKJSON(w, id, source);
  }
  void WriteGetMissingJSON(httpserver::ResponseWriter& w, std::string_view id) const {
    api::WriteGetMissingJSON(w, id);
  }
  void Redirect(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view url) const {
    api::Redirect(w, r, url);
  }

  std::string GetParameter(const httpserver::Request& r, std::string_view name) const {
    return api::GetParameter(r, name);
  }
  std::string GetParameterOrDefault(const httpserver::Request& r, std::string_view name,
                                    std::string_view defaultValue) const {
    return api::GetParameterOrDefault(r, name, defaultValue);
  }
  std::string MustGetParameter(httpserver::ResponseWriter& w, const httpserver::Request& r,
                               std::string_view name) const {
    return api::MustGetParameter(w, r, name);
  }
  int GetIntOrDefault(const httpserver::Request& r, std::string_view name, int defaultValue) const {
    return api::GetIntOrDefault(r, name, defaultValue);
  }
  bool GetBoolOrDefault(const httpserver::Request& r, std::string_view name, bool defaultValue) const {
    return api::GetBoolOrDefault(r, name, defaultValue);
  }
  std::string GetHeader(const httpserver::Request& r, std::string_view name, std::string_view defaultValue) const {
    return api::GetHeader(r, name, defaultValue);
  }
  lang::Result<util::MapStr> GetJSON(httpserver::Request& r) const { return api::GetJSON(r); }
  template <class T>
  lang::error DecodeJSON(httpserver::Request& r, T& target) const {
    return api::DecodeJSON(r, target);
  }
  template <class T>
  void MustDecodeJSON(httpserver::Request& r, T& target) const {
    api::MustDecodeJSON(r, target);
  }
  lang::Result<std::string> GetRawBody(httpserver::Request& r) const { return api::GetRawBody(r); }
  template <lang::DescribedRecord T>
  void MustValidateInput(httpserver::ResponseWriter& w, const T& value) const {
    api::MustValidateInput(w, value);
  }
  // The request's form (query and form body, parsed once): the default when
  // it holds no values at all, else the first value of the name ("" when
  // absent).
  std::string Get(httpserver::Request& r, std::string_view name, std::string_view defaultValue) const;
};

}  // namespace framework::core::api
