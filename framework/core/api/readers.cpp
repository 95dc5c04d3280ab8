/*
 * Reads what handlers need from a request (query parameters, headers, the body) and checks decoded
 * records against their "validate" tags. The optional readers fall back to a default, while the
 * demanding ones throw a Panic carrying status 400, which the recovery layer turns into a JSON
 * error reply. Body readers return a Result instead, so the caller decides how to answer.
 * Validation translates each tag into the configuration library's syntax, runs its rules, descends
 * into nested records and reports the failures together.
 */
#include "framework/core/api/readers.h"

#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/http/read_body.h"
#include "framework/core/util/numbers.h"
#include "framework/lib/cfgtree/validators.h"
#include "framework/lib/httpserver/body.h"

namespace framework::core::api {

namespace cfgtree = framework::lib::cfgtree;

namespace {

// True for an empty text as well.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// ---- the "email" rule, added to the configuration library's validators ----

bool IsAtext(char c) {
  // Compares ASCII ranges directly, so the locale plays no part and bytes outside ASCII are
  // refused.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

// A dot-atom local part and a host name of at least two labels.
bool IsEmail(std::string_view s) {
  const size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at > 64 || at + 1 >= s.size()) return false;
  const std::string_view local = s.substr(0, at);
  const std::string_view domain = s.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (char c : local) {
    if (c != '.' && !IsAtext(c)) return false;
  }
  if (domain.size() > 253) return false;
  size_t labels = 0;
  // The bound includes the end so that a trailing dot is caught: in "a.b." the third round starts
  // at 4, the size, and finds an empty label. "b.de" gives "b" and "de", then start becomes 5 and
  // the loop ends with two labels.
  for (size_t start = 0; start <= domain.size();) {
    const size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    labels++;
    start = dot + 1;
  }
  return labels >= 2;
}

lang::error ValidateEmail(const cfgtree::validatorValue& v, std::string_view) {
  // A missing value is no failure of this rule.
  if (v.type == nullptr || v.object == nullptr) return nullptr;
  std::string_view text;
  if (v.type->repr == lang::Repr::String) {
    text = *static_cast<const std::string*>(v.object);
  } else if (v.type->repr == lang::Repr::Value) {
    const auto& x = *static_cast<const lang::Value*>(v.object);
    // A dynamic value may hold anything: null passes like an absent one, while a number or an
    // object is refused.
    if (!x.IsString()) return x.IsNull() ? nullptr : lang::NewError("invalid email address");
    text = x.AsString();
  } else {
    return nullptr;
  }
  // An empty text is left to "required".
  if (text.empty() || IsEmail(text)) return nullptr;
  return lang::NewError("invalid email address");
}

void RegisterInputValidators() {
  static std::once_flag once;
  // Another package may have registered "email" first; that one is kept.
  std::call_once(once, [] { (void)cfgtree::RegisterValidator("email", ValidateEmail); });
}

// "required|min:1" in the configuration library's syntax ("required,min=1").
std::string ToLibrarySyntax(std::string_view tag) {
  // "required|min:1" is cut into "required" and "min:1"; the colon becomes "=", and the parts are
  // joined with a comma. A rule that already has "=" keeps its colons, and empty rules are
  // dropped.
  std::string out;
  size_t start = 0;
  while (start <= tag.size()) {
    size_t end = tag.find_first_of("|,", start);
    if (end == std::string_view::npos) end = tag.size();
    std::string rule(tag.substr(start, end - start));
    if (const size_t colon = rule.find(':'); colon != std::string::npos && rule.find('=') == std::string::npos) {
      rule[colon] = '=';
    }
    if (!rule.empty()) {
      if (!out.empty()) out.push_back(',');
      out.append(rule);
    }
    start = end + 1;
  }
  return out;
}

// Appends one text for each failing field, in field order, and calls itself for nested records, so
// a single pass gathers the failures of the whole tree.
void ValidateRecord(void* object, const lang::RecordInfo& info, std::vector<std::string>& failures) {
  for (const lang::FlatField& ff : info.Flat()) {
    const lang::FieldInfo& f = *ff.field;
    void* member = ff.Address(object);
    const lang::TypeInfo* type = &f.Type();
    const std::string_view tag = f.tags.Get("validate");
    // Failures use the JSON name where there is one, because that is the name the client sent.
    std::string name = f.go_name;
    if (const lang::TagValue* json = f.tags.Lookup("json"); json && !json->name.empty() && json->name != "-") {
      name = json->name;
    }
    if (!tag.empty()) {
      auto rules = cfgtree::parseValidatorTags(ToLibrarySyntax(tag));
      if (!rules) {
        // A tag naming no known rule is the code's mistake, not the client's.
        throw lang::Panic(rules.error());
      }
      if (lang::error err = cfgtree::runValidators(cfgtree::validatorValue{member, type, false}, *rules)) {
        failures.push_back(lang::Sprintf("%v accessing '%v'", err, name));
        // A field that fails its own rules is not searched any deeper.
        continue;
      }
    }
    // Nested records (present pointers followed) are checked too.
    while (type->pointer && type->present != nullptr) {
      // A null pointer ends the walk with type still on the pointer, which is how the condition
      // after the loop knows to skip the record.
      if (!type->present(member)) break;
      member = type->ensure(member);
      type = type->elem;
    }
    if (type->repr == lang::Repr::Record && type->record != nullptr && !(type->pointer && !type->present(member))) {
      ValidateRecord(member, *type->record, failures);
    }
  }
}

}  // namespace

std::string GetParameter(const httpserver::Request& r, std::string_view name) {
  return std::string(r.URL.Query().Get(name));
}

std::string GetParameterOrDefault(const httpserver::Request& r, std::string_view name, std::string_view defaultValue) {
  std::string v = GetParameter(r, name);
  return v.empty() ? std::string(defaultValue) : v;
}

std::string MustGetParameter(httpserver::ResponseWriter&, const httpserver::Request& r, std::string_view name) {
  std::string v = GetParameter(r, name);
  // An empty value counts as missing. For a parameter q the recovery layer replies with the reason
  // "missing parameter q" and status 400.
  if (v.empty()) throw lang::Panic(errors::NewWithHTTPCode(400, "missing parameter " + std::string(name)));
  return v;
}

int GetIntOrDefault(const httpserver::Request& r, std::string_view name, int defaultValue) {
  const std::string v = GetParameter(r, name);
  if (v.empty()) return defaultValue;
  lang::Result<int64_t> n = util::ToInt(v);
  // Text that does not parse as a number gives the default, not an error.
  if (!n) return defaultValue;
  return static_cast<int>(*n);
}

bool GetBoolOrDefault(const httpserver::Request& r, std::string_view name, bool defaultValue) {
  const std::string v = GetParameter(r, name);
  if (lang::EqualFoldASCII(v, "true")) return true;
  if (lang::EqualFoldASCII(v, "false")) return false;
  // Anything but the two words, such as "1" or "yes", gives the default.
  return defaultValue;
}

std::string GetHeader(const httpserver::Request& r, std::string_view name, std::string_view defaultValue) {
  std::string_view v = r.Header.Get(name);
  // A header of nothing but white space gives the default; any other value is returned untrimmed.
  if (IsBlank(v)) return std::string(defaultValue);
  return std::string(v);
}

// Uses up the body: it is read to the end and closed whether or not the read succeeded. A request
// without a body gives an empty text.
lang::Result<std::string> ReadWholeBody(httpserver::Request& r) {
  if (!r.Body) return std::string();
  lang::Result<std::string> body = httpserver::ReadAll(*r.Body);
  (void)r.Body->Close();
  // Only the size limit is turned into a 413; other read errors go back as they came.
  if (!body && lang::As<httpserver::MaxBytesError>(body.error())) {
    return lang::Fail(errors::ErrorWithHTTPCode(body.error(), 413, "request body too large"));
  }
  return body;
}

namespace {

// How a Go type of the decoder's text reads to a client.
std::string KindOfGoType(std::string_view type) {
  if (type == "string") return "text";
  if (type == "bool") return "true or false";
  // Tested before the dot below, so "[]api.Item" is an array and not an object.
  if (type.starts_with("[]") || type.starts_with('[')) return "an array";
  if (type.starts_with("map[") || type.starts_with("struct") || type.find('.') != std::string_view::npos) {
    return "an object";
  }
  if (type.starts_with("int") || type.starts_with("uint") || type.starts_with("float")) {
    return type.starts_with("float") ? "a number" : "a whole number";
  }
  return "a value of another kind";
}

// The JSON kind the decoder met ("string", "number 1.5", "object", ...).
std::string KindMet(std::string_view what) {
  if (what == "string") return "text";
  if (what == "bool") return "true or false";
  // Matched by its beginning, because the number itself may follow the word.
  if (what.starts_with("number")) return "a number";
  if (what == "object") return "an object";
  if (what == "array") return "an array";
  return std::string(what);
}

}  // namespace

// Rewords the decoder's message for a client. "json: cannot unmarshal string into Go struct field
// Record.user.age of type int" becomes: invalid JSON body: field "user.age" takes a whole number,
// not text. A message of another form is kept, less a leading "json: ".
lang::error InvalidJSONBody(const lang::error& decodeErr) {
  std::string reason = decodeErr ? decodeErr.Error() : std::string("unknown error");
  constexpr std::string_view kUnmarshal = "json: cannot unmarshal ";
  if (std::string_view text = reason; text.starts_with(kUnmarshal)) {
    text.remove_prefix(kUnmarshal.size());
    constexpr std::string_view kField = " into Go struct field ";
    constexpr std::string_view kValue = " into Go value of type ";
    constexpr std::string_view kOfType = " of type ";
    if (size_t at = text.find(kField); at != std::string_view::npos) {
      const std::string_view what = text.substr(0, at);
      std::string_view rest = text.substr(at + kField.size());
      // Searches from the end, since the type stands last in the message.
      const size_t of = rest.rfind(kOfType);
      if (of != std::string_view::npos) {
        std::string_view path = rest.substr(0, of);
        // "Record.member.inner": the record's own name is the decoder's.
        if (const size_t dot = path.find('.'); dot != std::string_view::npos) path.remove_prefix(dot + 1);
        // The views passed here point into reason itself; this works because the new text is
        // complete before it is assigned.
        reason = lang::Sprintf("field %q takes %s, not %s", path, KindOfGoType(rest.substr(of + kOfType.size())),
                               KindMet(what));
      }
    } else if (size_t at2 = text.find(kValue); at2 != std::string_view::npos) {
      // An array sent where a map is expected reads "the body must be an object, not an array".
      reason = lang::Sprintf("the body must be %s, not %s", KindOfGoType(text.substr(at2 + kValue.size())),
                             KindMet(text.substr(0, at2)));
    }
  } else if (reason.starts_with("json: ")) {
    reason.erase(0, 6);
  }
  return errors::NewWithHTTPCode(400, "invalid JSON body: " + reason);
}

lang::Result<util::MapStr> GetJSON(httpserver::Request& r) {
  lang::Result<std::string> body = ReadWholeBody(r);
  if (!body) return lang::Fail(body.error());
  // Gets its own error code, so callers can tell an empty body from malformed JSON.
  if (body->empty()) {
    // A coded error with no cause: its text is the URL and ": <nil>".
    return lang::Fail(errors::internal::NewCoded(nullptr, errors::CodeJSONBodyEmpty, 0, lang::Value(), r.URL.String()));
  }
  util::MapStr out;
  // The decoder's error is returned as it is; InvalidJSONBody is not applied here.
  if (lang::error err = lang::json::Decode(*body, out)) return lang::Fail(err);
  return out;
}

lang::Result<std::string> GetRawBody(httpserver::Request& r) { return util::http::ReadBody(r); }

namespace internal {

// Returns normally when the object passes or its type is not a record; otherwise it throws one
// Panic with the failures, one to a line.
void mustValidate(const void* object, const lang::TypeInfo& type) {
  // Has to come before any tag is parsed, or a tag with "email" could name an unknown rule and
  // raise the Panic meant for faulty tags.
  RegisterInputValidators();
  if (type.record == nullptr) return;
  std::vector<std::string> failures;
  ValidateRecord(const_cast<void*>(object), *type.record, failures);
  if (failures.empty()) return;
  std::string text;
  for (const std::string& f : failures) {
    if (!text.empty()) text.push_back('\n');
    text.append(f);
  }
  // The client's input is at fault: 400.
  throw lang::Panic(errors::NewWithHTTPCode(400, text));
}

}  // namespace internal

}  // namespace framework::core::api
