/*
 * Converts message parts between their C++ values and JSON. Writing goes through PartValue, which
 * maps each kind of part to a small form record; PartJSON and MessageContentJSON both build on it,
 * except that a message with a single text part has a shorter form of its own. Reading has two
 * separate paths. ParseMessageContent decodes a whole message into one wide record and fills gaps
 * with empty values, while ParsePart and the per-kind readers take one part and check its fields
 * one by one, with a specific error for each fault. The two paths word their errors differently,
 * so a change to one does not carry over to the other.
 */
#include "quillmesh/llms/content.h"

#include <map>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"

namespace quillmesh::llms {

namespace json = lang::json;

// --- written forms --------------------------------------------------------------
// The outer objects list "type" first; the inner ones are plain maps, whose keys
// the writer sorts.
struct TextForm {
  // Text comes before the type here, unlike in the other forms. PartValue fills the record by
  // position, so swapping the fields would swap the values without a compile error.
  std::string Text;
  std::string Type;
};
DESCRIBE_RECORD(TextForm, NO_BASES, (Text, R"(json:"text")"), (Type, R"(json:"type")"));
struct ImageForm {
  std::string Type;
  // Held as a Value and not as a record, so that the writer can leave out the detail key
  // altogether.
  lang::Value ImageURL;
};
DESCRIBE_RECORD(ImageForm, NO_BASES, (Type, R"(json:"type")"), (ImageURL, R"(json:"image_url")"));
struct BinaryForm {
  std::string Type;
  lang::Value Binary;
};
DESCRIBE_RECORD(BinaryForm, NO_BASES, (Type, R"(json:"type")"), (Binary, R"(json:"binary")"));
struct ToolCallForm {
  std::string Type;
  lang::Value ToolCall;
};
DESCRIBE_RECORD(ToolCallForm, NO_BASES, (Type, R"(json:"type")"), (ToolCall, R"(json:"tool_call")"));
struct ToolResponseForm {
  std::string Type;
  lang::Value ToolResponse;
};
DESCRIBE_RECORD(ToolResponseForm, NO_BASES, (Type, R"(json:"type")"),
                (ToolResponse, R"(json:"tool_response")"));

// The short form for a message whose only part is text; it has no parts key at all.
struct SingleTextMessageForm {
  std::string Role;
  std::string Text;
};
DESCRIBE_RECORD(SingleTextMessageForm, NO_BASES, (Role, R"(json:"role")"), (Text, R"(json:"text")"));
struct PartsMessageForm {
  std::string Role;
  lang::Value Parts;  // a list, or null without parts
};
DESCRIBE_RECORD(PartsMessageForm, NO_BASES, (Role, R"(json:"role")"), (Parts, R"(json:"parts")"));

// --- the message reader's form ----------------------------------------------------
struct ImageURLIn {
  std::string URL;
  std::string Detail;
};
DESCRIBE_RECORD(ImageURLIn, NO_BASES, (URL, R"(json:"url")"), (Detail, R"(json:"detail")"));
struct BinaryIn {
  std::string Data;
  std::string MimeType;
};
DESCRIBE_RECORD(BinaryIn, NO_BASES, (Data, R"(json:"data")"), (MimeType, R"(json:"mime_type")"));
struct ToolCallIn {
  std::string ID;
  std::string Type;
  // Optional, so a call without a function stays distinct from one with an empty name and
  // arguments.
  std::optional<FunctionCall> Function;
};
DESCRIBE_RECORD(ToolCallIn, NO_BASES, (ID, R"(json:"id")"), (Type, R"(json:"type")"),
                (Function, R"(json:"function")"));
struct ToolResponseIn {
  std::string ToolCallID;
  std::string Name;
  std::string Content;
};
DESCRIBE_RECORD(ToolResponseIn, NO_BASES, (ToolCallID, R"(json:"tool_call_id")"), (Name, R"(json:"name")"),
                (Content, R"(json:"content")"));
// One record with room for every kind of part. Type says which member counts; the others keep
// their empty defaults and are ignored by ParseMessageContent.
struct PartIn {
  std::string Type;
  std::string Text;
  ImageURLIn ImageURL;
  BinaryIn Binary;
  std::string ID;
  ToolCallIn ToolCall;
  ToolResponseIn ToolResponse;
};
DESCRIBE_RECORD(PartIn, NO_BASES, (Type, R"(json:"type")"), (Text, R"(json:"text")"),
                (ImageURL, R"(json:"image_url")"), (Binary, R"(json:"binary")"), (ID, R"(json:"id")"),
                (ToolCall, R"(json:"tool_call")"), (ToolResponse, R"(json:"tool_response")"));
// Takes both written forms: the short one fills Text, the long one fills Parts.
struct MessageIn {
  std::string Role;
  std::string Text;
  std::vector<PartIn> Parts;
};
DESCRIBE_RECORD(MessageIn, NO_BASES, (Role, R"(json:"role")"), (Text, R"(json:"text")"),
                (Parts, R"(json:"parts")"));

namespace {

std::string Base64(std::string_view data) {
  std::string out;
  lang::AppendBase64(out, data);
  return out;
}

// Go's base64 decoding error.
lang::error DecodeBase64Text(std::string_view text, std::string& out) {
  // Set by the decoder to the offset of the offending byte, which the error text reports. A null
  // error means success, and callers use the output only in that case.
  size_t bad = 0;
  if (lang::DecodeBase64(text, out, &bad)) return nullptr;
  return lang::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(bad));
}

// Joins several lambdas into one callable whose overloads std::visit chooses between by the type
// held. A new kind of part without a matching lambda in PartValue then fails to compile instead of
// being missed at run time.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The entries are views, so their strings have to live until the call returns. A temporary such as
// the Base64 result in PartValue does, because it lasts to the end of the full expression.
lang::Value StringMap(std::initializer_list<std::pair<const char*, std::string_view>> entries) {
  lang::Map m;
  for (const auto& [k, v] : entries) m.emplace(k, lang::Value(v));
  return lang::Value(std::move(m));
}

}  // namespace

std::string BinaryContent::String() const {
  // For example, MIME type "image/png" with the bytes "hi" gives "data:image/png;base64,aGk=".
  std::string out = "data:" + MIMEType + ";base64,";
  lang::AppendBase64(out, Data);
  return out;
}

std::string_view PartTypeName(const ContentPart& part) {
  // The visitor sees a const reference, so the type is decayed before its static name is read.
  // Each kind in the variant has to define kGoType.
  return std::visit([](const auto& p) { return std::decay_t<decltype(p)>::kGoType; }, part);
}

MessageContent TextParts(std::string_view role, std::initializer_list<std::string_view> texts) {
  // No texts gives a message without parts, which callers can fill afterwards.
  MessageContent m{std::string(role), {}, {}};
  for (std::string_view t : texts) m.Parts.push_back(TextContent{std::string(t)});
  return m;
}

MessageContent TextParts(std::string_view role, const std::vector<std::string>& texts) {
  MessageContent m{std::string(role), {}, {}};
  for (const std::string& t : texts) m.Parts.push_back(TextContent{t});
  return m;
}

ContentPart TextPart(std::string_view text) { return TextContent{std::string(text)}; }
ContentPart ImageURLPart(std::string_view url) { return ImageURLContent{std::string(url), {}}; }
ContentPart BinaryPart(std::string_view mime_type, std::string_view data) {
  return BinaryContent{std::string(mime_type), std::string(data)};
}

// --- writing ----------------------------------------------------------------------

lang::Value PartValue(const ContentPart& part) {
  return std::visit(
      Overload{
          [](const TextContent& p) { return lang::FromRecord(TextForm{p.Text, "text"}); },
          [](const ImageURLContent& p) {
            lang::Map inner{{"url", lang::Value(p.URL)}};
            // An empty detail is left out rather than written as "", and ParseImageURLContent
            // reads the missing key back as empty.
            if (!p.Detail.empty()) inner.emplace("detail", lang::Value(p.Detail));
            return lang::FromRecord(ImageForm{"image_url", lang::Value(std::move(inner))});
          },
          [](const BinaryContent& p) {
            // The bytes are held raw in memory and become base64 only here, because a JSON string
            // cannot carry arbitrary bytes.
            return lang::FromRecord(
                BinaryForm{"binary", StringMap({{"data", Base64(p.Data)}, {"mime_type", p.MIMEType}})});
          },
          [](const ToolCall& p) {
            lang::Map inner{{"id", lang::Value(p.ID)}, {"type", lang::Value(p.Type)}};
            // The function key is written even without a call, with null as its value.
            inner.emplace("function", p.FunctionCall ? lang::FromRecord(*p.FunctionCall) : lang::Value());
            return lang::FromRecord(ToolCallForm{"tool_call", lang::Value(std::move(inner))});
          },
          [](const ToolCallResponse& p) {
            return lang::FromRecord(ToolResponseForm{
                "tool_response",
                StringMap({{"content", p.Content}, {"name", p.Name}, {"tool_call_id", p.ToolCallID}})});
          },
      },
      part);
}

lang::Result<std::string> PartJSON(const ContentPart& part) {
  // The text is built in a local string, so a failed write never hands partial JSON to the caller.
  std::string out;
  if (lang::error e = json::Write(out, PartValue(part))) return lang::Fail(e);
  return out;
}

lang::Result<std::string> MessageContentJSON(const MessageContent& m) {
  // One text "hi" from "human" gives {"role":"human","text":"hi"}. Two texts, or a single image,
  // take the parts form below.
  if (m.Parts.size() == 1 && std::holds_alternative<TextContent>(m.Parts[0])) {
    return json::Encode(SingleTextMessageForm{m.Role, std::get<TextContent>(m.Parts[0]).Text});
  }
  // Stays null when there are no parts, so the output has "parts":null and not an empty list.
  lang::Value parts;
  if (!m.Parts.empty()) {
    lang::List list;
    list.reserve(m.Parts.size());
    for (const ContentPart& p : m.Parts) list.push_back(PartValue(p));
    parts = lang::Value(std::move(list));
  }
  return json::Encode(PartsMessageForm{m.Role, std::move(parts)});
}

// --- reading a message --------------------------------------------------------------

lang::Result<MessageContent> ParseMessageContent(std::string_view text) {
  MessageIn in;
  if (lang::error e = json::Decode(text, in)) return lang::Fail(e);
  MessageContent m;
  m.Role = in.Role;
  // The loop variable is a mutable reference because the strings are moved out of the decoded
  // record, which is not used again.
  for (PartIn& p : in.Parts) {
    // A part without a type counts as text. ParseTextContent is stricter and rejects it.
    if (p.Type.empty() || p.Type == "text") {
      m.Parts.push_back(TextContent{std::move(p.Text)});
    } else if (p.Type == "image_url") {
      m.Parts.push_back(ImageURLContent{std::move(p.ImageURL.URL), std::move(p.ImageURL.Detail)});
    } else if (p.Type == "binary") {
      std::string data;
      // One undecodable part fails the whole message; parts already read are dropped with it.
      if (lang::error e = DecodeBase64Text(p.Binary.Data, data)) {
        return lang::Fail(lang::Errorf("failed to decode binary data: %w", e));
      }
      m.Parts.push_back(BinaryContent{std::move(p.Binary.MimeType), std::move(data)});
    } else if (p.Type == "tool_call") {
      m.Parts.push_back(ToolCall{std::move(p.ToolCall.ID), std::move(p.ToolCall.Type), std::move(p.ToolCall.Function)});
    } else if (p.Type == "tool_response") {
      m.Parts.push_back(ToolCallResponse{std::move(p.ToolResponse.ToolCallID), std::move(p.ToolResponse.Name),
                                         std::move(p.ToolResponse.Content)});
    } else {
      return lang::Fail(lang::Errorf("unknown content type: '%s'", p.Type));
    }
  }
  // The top-level text counts only when no parts were given, so a document with both keeps its
  // parts and ignores the text. An empty text adds no part.
  if (m.Parts.empty() && !in.Text.empty()) m.Parts.push_back(TextContent{std::move(in.Text)});
  return m;
}

// --- reading one part ---------------------------------------------------------------

namespace {

// A part read by itself is first decoded into a map of any values, so a
// document that is no object fails with the decoder's type error.
lang::Result<lang::Value> ParseObject(std::string_view text) {
  // Decoded into an ordinary map first, then copied into the map type that a Value holds.
  std::map<std::string, lang::Value> m;
  if (lang::error e = json::Decode(text, m)) return lang::Fail(e);
  return lang::Value(lang::Map(m.begin(), m.end()));
}

// Gives null both for a missing key and for a value that is not a string, so callers report the
// two cases alike. The pointer leads into obj and is valid only while obj lives; the readers below
// copy the string before their parsed object goes away.
const std::string* StringAt(const lang::Value& obj, std::string_view key) {
  const lang::Value* v = obj.Find(key);
  return v && v->IsString() ? &v->AsString() : nullptr;
}

// %v of a member that may be absent ("<nil>").
lang::Value Member(const lang::Value& obj, std::string_view key) {
  const lang::Value* v = obj.Find(key);
  return v ? *v : lang::Value();
}

}  // namespace

lang::Result<TextContent> ParseTextContent(std::string_view text) {
  // The target map holds strings only, so a member of another JSON type fails in the decoder,
  // before the type check.
  std::map<std::string, std::string> m;
  if (lang::error e = json::Decode(text, m)) return lang::Fail(e);
  auto type = m.find("type");
  if (type == m.end() || type->second != "text") {
    return lang::Fail(lang::Errorf("invalid type for TextContent: %v", type == m.end() ? "" : type->second));
  }
  // Indexing the map inserts an empty string for a missing key, so a part without text is accepted
  // and reads as empty text.
  return TextContent{m["text"]};
}

lang::Result<ImageURLContent> ParseImageURLContent(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return lang::Fail(obj.error());
  if (!StringAt(*obj, "type")) return lang::Fail(lang::NewError("missing \"type\" field in ImageURLContent"));
  const lang::Value* image = obj->Find("image_url");
  // Checked before the lookups inside it, so a string or a list under image_url gets this error
  // and not the one about url.
  if (!image || !image->IsPlainMap()) return lang::Fail(lang::NewError("invalid image_url field in ImageURLContent"));
  const std::string* url = StringAt(*image, "url");
  if (!url) return lang::Fail(lang::NewError("invalid url field in ImageURLContent"));
  // Optional, unlike the url: a missing detail, or one that is not a string, becomes empty.
  const std::string* detail = StringAt(*image, "detail");
  return ImageURLContent{*url, detail ? *detail : std::string()};
}

lang::Result<BinaryContent> ParseBinaryContent(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return lang::Fail(obj.error());
  const std::string* type = StringAt(*obj, "type");
  if (!type || *type != "binary") {
    // Member supplies the value actually found, whatever its type, or nil when the key is absent,
    // so the message can show it.
    return lang::Fail(lang::Errorf("invalid type for BinaryContent: %v", Member(*obj, "type")));
  }
  const lang::Value* binary = obj->Find("binary");
  if (!binary || !binary->IsPlainMap()) return lang::Fail(lang::NewError("invalid binary field in BinaryContent"));
  // Both inner fields are required strings, and mime_type is checked first, so its error wins when
  // both are bad.
  const std::string* mime = StringAt(*binary, "mime_type");
  if (!mime) return lang::Fail(lang::NewError("invalid mime_type field in BinaryContent"));
  const std::string* data = StringAt(*binary, "data");
  if (!data) return lang::Fail(lang::NewError("invalid data field in BinaryContent"));
  std::string bytes;
  // Wraps the decoder's error, which keeps the offset of the bad byte in the final message.
  if (lang::error e = DecodeBase64Text(*data, bytes)) {
    return lang::Fail(lang::Errorf("error decoding base64 data: %w", e));
  }
  return BinaryContent{*mime, std::move(bytes)};
}

lang::Result<ToolCall> ParseToolCall(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return lang::Fail(obj.error());
  if (!StringAt(*obj, "type")) return lang::Fail(lang::NewError("missing \"type\" field in ToolCall"));
  const lang::Value* call = obj->Find("tool_call");
  if (!call || !call->IsPlainMap()) return lang::Fail(lang::NewError("invalid tool_call field in ToolCall"));
  // Here type is the type of the call itself, inside tool_call, while the one checked above
  // belongs to the outer object. Only the inner one is kept.
  const std::string* id = StringAt(*call, "id");
  if (!id) return lang::Fail(lang::NewError("invalid id field in ToolCall"));
  const std::string* type = StringAt(*call, "type");
  if (!type) return lang::Fail(lang::NewError("invalid type field in ToolCall"));
  // The function call is set from the start, so a missing or null function gives an empty one
  // rather than none. The decode below also relies on this, since it writes through the optional.
  ToolCall out{*id, *type, FunctionCall{}};
  if (const lang::Value* fn = call->Find("function"); fn && !fn->IsNull()) {
    // The function object goes through the record reader, as Go re-encodes and
    // decodes it.
    std::string fn_json;
    lang::error e = json::Write(fn_json, *fn);
    // Runs only if the write succeeded; either failure ends in the same wrapped error.
    if (!e) e = json::Decode(fn_json, *out.FunctionCall);
    if (e) return lang::Fail(lang::Errorf("error unmarshalling function call: %w", e));
  }
  return out;
}

lang::Result<ToolCallResponse> ParseToolCallResponse(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return lang::Fail(obj.error());
  const std::string* type = StringAt(*obj, "type");
  if (!type || *type != "tool_response") {
    return lang::Fail(lang::Errorf("invalid type for ToolCallResponse: %v", Member(*obj, "type")));
  }
  const lang::Value* resp = obj->Find("tool_response");
  if (!resp || !resp->IsPlainMap()) {
    return lang::Fail(lang::NewError("invalid tool_response field in ToolCallResponse"));
  }
  ToolCallResponse out;
  // Pairs each required key with its destination in out and its error. The loop goes in this
  // order, so the first bad field decides which error is returned; an empty string passes, as only
  // the presence of a string is checked.
  const struct {
    const char* key;
    std::string* dst;
    const char* fault;
  } fields[] = {
      {"tool_call_id", &out.ToolCallID, "invalid tool_call_id field in ToolCallResponse"},
      {"name", &out.Name, "invalid name field in ToolCallResponse"},
      {"content", &out.Content, "invalid content field in ToolCallResponse"},
  };
  for (const auto& f : fields) {
    const std::string* s = StringAt(*resp, f.key);
    if (!s) return lang::Fail(lang::NewError(f.fault));
    *f.dst = *s;
  }
  return out;
}

lang::Result<ContentPart> ParsePart(std::string_view kind, std::string_view text) {
  // Widens a result for one kind into a result for any kind, passing an error on unchanged.
  auto lift = [](auto r) -> lang::Result<ContentPart> {
    if (!r) return lang::Fail(r.error());
    return ContentPart(std::move(*r));
  };
  // The kinds are bare names, without the "llms." that PartTypeName puts in front, so
  // "llms.TextContent" ends in the error below.
  if (kind == "TextContent") return lift(ParseTextContent(text));
  if (kind == "ImageURLContent") return lift(ParseImageURLContent(text));
  if (kind == "BinaryContent") return lift(ParseBinaryContent(text));
  if (kind == "ToolCall") return lift(ParseToolCall(text));
  if (kind == "ToolCallResponse") return lift(ParseToolCallResponse(text));
  return lang::Fail(lang::Errorf("unknown content part kind %q", kind));
}

// The JSON names matter here: this record is written by PartValue and read by both reading paths,
// so a renamed key changes them together.
DESCRIBE_RECORD(FunctionCall, NO_BASES, (Name, R"(json:"name")"), (Arguments, R"(json:"arguments")"));

// This record and those below carry no JSON names, because the JSON of a part comes from the form
// records that PartValue fills.
DESCRIBE_RECORD(TextContent, NO_BASES, (Text, ""));

DESCRIBE_RECORD(ImageURLContent, NO_BASES, (URL, ""), (Detail, ""));

DESCRIBE_RECORD(BinaryContent, NO_BASES, (MIMEType, ""), (Data, ""));

DESCRIBE_RECORD(ToolCall, NO_BASES, (ID, ""), (Type, ""), (FunctionCall, ""));

DESCRIBE_RECORD(ToolCallResponse, NO_BASES, (ToolCallID, ""), (Name, ""), (Content, ""));

}  // namespace quillmesh::llms
