// Path-addressed values of the request context: GetValue and PutValue.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/low_precision_clock.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/sequence.h"
#include "framework/core/util/uuid.h"
#include "framework/lib/briskhttp/request_auth.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/request_ctx_json.h"

namespace framework::lib::briskhttp {

namespace errors = framework::core::errors;
namespace util = framework::core::util;

namespace {

using Elems = std::vector<std::string_view>;

// Splits at each dot and keeps empty parts: "a..b" gives "a", "" and "b", and an empty key gives
// one empty part. The result therefore has at least one element, which GetValue relies on when it
// reads e[0]. The parts are views into key and must not outlive it.
Elems splitPath(std::string_view key) {
  Elems out;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(key.substr(start));
      return out;
    }
    out.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// Element i, or "" when the path is shorter.
std::string_view elem(const Elems& e, size_t i) { return i < e.size() ? e[i] : std::string_view{}; }

lang::error keyNotFound(std::string_view key) { return errors::New("key not found:" + std::string(key)); }
lang::error invalidJSONKey(std::string_view key) { return errors::New("invalid json key:" + std::string(key)); }

// time.Weekday: an integer whose text form is the English day name.
constexpr std::string_view kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};

// Writes the number for the verb 'd' and the day name for the others; a day outside 0 to 6, such
// as 9, becomes "%!Weekday(9)". The object must point to an int, which weekdayValue provides.
void formatWeekday(std::string& out, const void* object, const lang::FormatSpec& spec) {
  int day = *static_cast<const int*>(object);
  if (spec.verb == 'd') {
    out.append(std::to_string(day));
  } else {
    // The built text is a temporary that lasts until append returns, so the view taken of it stays
    // valid for the copy.
    out.append(day >= 0 && day < 7 ? kDayNames[day] : "%!Weekday(" + std::to_string(day) + ")");
  }
}

// Values keep the address of this descriptor, so it has to have static lifetime.
const lang::NativeType kWeekdayType{"time.Weekday", &formatWeekday};

lang::Value weekdayValue(int day) { return lang::Value::NativeOf(std::make_shared<const int>(day), &kWeekdayType); }

// Each call reads the clock anew, so two keys asked for one after the other can fall on different
// sides of a minute or a day.
std::tm localNow() {
  std::time_t t = std::chrono::system_clock::to_time_t(util::GetLowPrecisionCurrentTime());
  std::tm tm{};
  // localtime_r fills the local tm instead of storage shared by the process, so concurrent
  // requests do not overwrite each other's result.
  localtime_r(&t, &tm);
  return tm;
}

std::string hostname() {
  char buf[256] = {};
  // One byte is held back and stays zero, so the name is terminated even when it fills the rest of
  // the buffer. A failed call gives an empty name.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

// The text form of a value written into the exchange.
std::string textOf(const lang::Value& v) {
  // Null becomes an empty text and a string passes through without added quotes. For a body_json
  // path the text is taken as raw JSON, so a string value has to bring its own quotes.
  if (v.IsNull()) return {};
  if (v.IsString()) return v.AsString();
  return lang::Sprint(v);
}

}  // namespace

// ---- GetValue ----------------------------------------------------------------

namespace {

// What reading a "body_json" path gave: a value, an error, or "not handled"
// (fall back to the parameter map).
struct jsonAnswer {
  lang::Result<lang::Value> result = lang::Value();
  // When set, result carries nothing of use and the caller goes on to the parameter map.
  bool fallback = false;
};

// Callers have already matched the third element, so e holds at least three; what follows it is
// the path inside the body. A key that ends at "body_json" names no member and is refused.
jsonAnswer readJSONValue(std::string_view body, const Elems& e, std::string_view key) {
  if (e.size() == 3) return {std::unexpected(invalidJSONKey(key)), false};
  Elems path(e.begin() + 3, e.end());
  internal::jsonFound f = internal::jsonGet(body, path);
  if (f.err) return {std::unexpected(f.err), false};
  switch (f.type) {
    case internal::jsonType::String:
      // The text is passed on as the reader found it, with escapes such as \" still in place.
      return {lang::Value(f.value), false};
    case internal::jsonType::Number: {
      // Integers are tried first, because a double cannot hold every 64-bit integer exactly. So
      // "5" becomes an Int64, while text that ToInt64 refuses, such as "-1.5e3", is parsed as the
      // double -1500.
      if (auto i = util::ToInt64(f.value)) return {lang::Value::Int64(*i), false};
      double d = 0;
      auto [ptr, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), d);
      // The whole text has to be consumed. A number too large for a double also ends here, because
      // from_chars reports it through ec.
      if (ec != std::errc() || ptr != f.value.data() + f.value.size()) {
        return {std::unexpected(errors::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", f.value)), false};
      }
      return {lang::Value::Float64(d), false};
    }
    case internal::jsonType::Boolean:
      return {lang::Value(f.value == "true"), false};
    case internal::jsonType::Object:
    case internal::jsonType::Array:
    case internal::jsonType::Null: {
      // Indexed by the numeric value of jsonType, so the names must keep the order of that enum;
      // Null, for example, is entry 6.
      static constexpr std::string_view kTypeNames[] = {"non-existent", "string", "number", "object",
                                                        "array", "boolean", "null", "unknown"};
      LOG_ERROR("json type not handled:", key, f.value, kTypeNames[static_cast<int>(f.type)], f.err);
      // Objects, arrays and null have no direct value here, so the lookup continues in the
      // parameter map, where PutValue also stores what was written under the same key.
      return {lang::Value(), true};
    }
    default:
      return {std::unexpected(keyNotFound(key)), false};
  }
}

}  // namespace

// Keys starting with "_" are tried against the built-in names first and computed from the live
// exchange, the clock or the host. A name that matches nothing falls through to the parameter map,
// so a parameter whose own name starts with "_" can still be read.
lang::Result<lang::Value> RequestCtx::GetValue(std::string_view key) {
  if (!key.empty() && key.front() == '_') {
    Elems e = splitPath(key);
    std::string_view e1 = e[0], e2 = elem(e, 1), e3 = elem(e, 2), e4 = elem(e, 3);
    if (e1 == "_ctx" && !e2.empty()) {
      if (e2 == "id") return lang::Value::Uint64(ID());
      if (e2 == "tls") return lang::Value(IsTLS());
      if (e2 == "elapsed") return lang::Value::Int64(GetElapsedTime().Milliseconds());
      if (e2 == "local_ip") return lang::Value(LocalIP());
      if (e2 == "remote_ip") return lang::Value(RemoteIP());
      if (e2 == "local_addr") return lang::Value(LocalAddr()->address);
      if (e2 == "remote_addr") return lang::Value(RemoteAddr()->address);
      // Header and argument names must be exactly the fourth element. A name that contains a dot
      // splits into more parts and is looked up in the parameter map instead.
      bool exactHeader = e.size() == 4 && !e4.empty();
      if (e2 == "request" && !e3.empty()) {
        if (e3 == "uri") return lang::Value(Request.PhantomURI().FullURI());
        if (e3 == "path") return lang::Value(Request.PhantomURI().Path());
        if (e3 == "host") return lang::Value(Request.Host());
        if (e3 == "method") return lang::Value(Request.Header.Method());
        if (e3 == "body") return lang::Value(Request.GetRawBody());
        if (e3 == "body_size" || e3 == "body_length") return lang::Value::Int(Request.GetBodyLength());
        if (e3 == "to_string") return lang::Value(Request.String());
        if (e3 == "header" && exactHeader) return lang::Value(Request.Header.Peek(e4));
        if (e3 == "query_args" && exactHeader) return lang::Value(QueryArgs().Peek(e4));
        if (e3 == "user" || e3 == "username") return lang::Value(ParseBasicAuth(Request).username);
        if (e3 == "password") return lang::Value(ParseBasicAuth(Request).password);
        if (e3 == "body_json") {
          jsonAnswer a = readJSONValue(Request.GetRawBody(), e, key);
          // On a fallback no return happens, and control runs down to the parameter lookup at the
          // end.
          if (!a.fallback) return a.result;
        }
      } else if (e2 == "response" && !e3.empty()) {
        if (e3 == "body") return lang::Value(Response.GetRawBody());
        if (e3 == "body_size" || e3 == "body_length") return lang::Value::Int(Response.GetBodyLength());
        if (e3 == "to_string") return lang::Value(Response.String());
        if (e3 == "header" && exactHeader) return lang::Value(Response.Header.Peek(e4));
        if (e3 == "status" || e3 == "status_code") return lang::Value::Int(Response.StatusCode());
        if (e3 == "content_type") return lang::Value(Response.Header.ContentType());
        if (e3 == "body_json") {
          jsonAnswer a = readJSONValue(Response.GetRawBody(), e, key);
          if (!a.fallback) return a.result;
        }
      }
    } else if (e1 == "_sys" && !e2.empty()) {
      if (e2 == "hostname") return lang::Value(hostname());
      if (e2 == "day_of_now") return lang::Value(localNow().tm_mday);
      if (e2 == "hour_of_now") return lang::Value(localNow().tm_hour);
      if (e2 == "minute_of_now") return lang::Value(localNow().tm_min);
      if (e2 == "second_of_now") return lang::Value(localNow().tm_sec);
      // tm_mon counts from 0, so January gives 1.
      if (e2 == "month_of_now") return lang::Value(localNow().tm_mon + 1);
      if (e2 == "weekday_of_now") return weekdayValue(localNow().tm_wday);
      if (e2 == "unix_timestamp_of_now") {
        auto t = util::GetLowPrecisionCurrentTime().time_since_epoch();
        return lang::Value::Int64(std::chrono::duration_cast<std::chrono::seconds>(t).count());
      }
      if (e2 == "unix_timestamp_milli_of_now") {
        // Milliseconds come from lang::Now, whereas the seconds above use the low precision clock,
        // so the two keys can differ slightly for the same moment.
        auto t = lang::Now().time_since_epoch();
        return lang::Value::Int64(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
      }
    } else if (e1 == "_util" && !e2.empty()) {
      if (e2 == "increment_id") {
        // "_util.increment_id" uses the sequence "default", and "_util.increment_id.orders" uses
        // "orders".
        std::string_view name = e.size() >= 3 ? e3 : std::string_view("default");
        return lang::Value(std::to_string(util::GetIncrementID(name)));
      }
      if (e2 == "generate_uuid") return lang::Value(util::GetUUID());
    }
  }
  // The qualified name selects the base class lookup; a plain GetValue call would enter this
  // method again without end. Its error is replaced by one that names the key.
  auto v = param::Parameters::GetValue(key);
  if (!v) return std::unexpected(keyNotFound(key));
  return v;
}

// ---- PutValue ----------------------------------------------------------------

namespace {

// Writes text as raw JSON at the body_json path of msg (a Request or a
// Response). The body is replaced only when the writer succeeds.
template <class Msg>
lang::error putJSONValue(Msg& msg, const Elems& e, std::string_view key, std::string_view text) {
  if (e.size() == 3) return invalidJSONKey(key);
  Elems path(e.begin() + 3, e.end());
  auto body = internal::jsonSet(msg.GetRawBody(), text, path);
  // On failure msg has not been touched, and PutValue returns the error before it reaches the
  // parameter map.
  if (!body) return body.error();
  msg.SetRawBody(*body);
  return nullptr;
}

}  // namespace

// Keys under "_ctx." change the live request or response. Most of them then go on to the parameter
// map as well, while header and query argument writes return early with a null value. A failed
// write returns its error and stores nothing.
lang::Result<lang::Value> RequestCtx::PutValue(std::string_view key, lang::Value value) {
  if (key.starts_with("_ctx.")) {
    Elems e = splitPath(key);
    std::string_view e2 = elem(e, 1), e3 = elem(e, 2), e4 = elem(e, 3);
    bool exactHeader = e.size() == 4 && !e4.empty();
    if (e2 == "request" && !e3.empty()) {
      // Setters receive the text form, while the parameter map at the end gets the original value
      // with its type.
      std::string text = textOf(value);
      if (e3 == "uri") {
        Request.SetRequestURI(text);
      } else if (e3 == "body") {
        Request.SetBody(text);
      } else if (e3 == "host") {
        Request.SetHost(text);
      } else if (e3 == "path") {
        // The URI is changed on a clone and then set back as a whole. The clone belongs to this
        // code until ReleaseURI, so it must be released after SetURI has read it and not used
        // afterwards.
        URI* u = Request.CloneURI();
        u->SetPath(text);
        Request.SetURI(u);
        ReleaseURI(u);
      } else if (e3 == "method") {
        Request.Header.SetMethod(text);
      } else if (e3 == "header") {
        if (exactHeader) Request.Header.Set(e4, text);
        return lang::Value();
      } else if (e3 == "query_args" && exactHeader) {
        URI* u = Request.CloneURI();
        // Set acts on one name, so the other arguments of the query are carried over by the clone.
        u->QueryArgs().Set(e4, text);
        Request.SetURI(u);
        ReleaseURI(u);
        return lang::Value();
      } else if (e3 == "body_json") {
        if (lang::error err = putJSONValue(Request, e, key, text)) return std::unexpected(err);
      }
    } else if (e2 == "response" && !e3.empty()) {
      std::string text = textOf(value);
      if (e3 == "body") {
        Response.SetBody(text);
      } else if (e3 == "header" && exactHeader) {
        Response.Header.Set(e4, text);
        return lang::Value();
      } else if (e3 == "status") {
        // Accepts the number 404 as well as the text "404", since both arrive as text. Anything
        // that is not an integer returns before the status or the map changes.
        auto code = util::ToInt(text);
        if (!code) return std::unexpected(code.error());
        Response.SetStatusCode(*code);
      } else if (e3 == "body_json") {
        if (lang::error err = putJSONValue(Response, e, key, text)) return std::unexpected(err);
      } else if (e3 == "content_type") {
        Response.Header.SetContentType(text);
      }
    }
  }
  // Reached by ordinary keys and by the "_ctx." writes that did not return above. For a key such
  // as "_ctx.request.body" GetValue still answers from the request itself, not from this stored
  // copy.
  return param::Parameters::PutValue(key, std::move(value));
}

}  // namespace framework::lib::briskhttp
