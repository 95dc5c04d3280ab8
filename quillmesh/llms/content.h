// File: content.h
// The messages sent to a model: a role and an ordered list of content parts
// (text, image URL, binary data, tool call, tool result), with the JSON form
// of a message and of each part written and read by itself.
//
//   llms::MessageContent m = llms::TextParts(llms::ChatMessageTypeHuman, "hi");
//   m.Parts.push_back(llms::ImageURLPart("https://example.com/cat.png"));
//   auto text = llms::MessageContentJSON(m);     // {"role":"human","parts":[...]}
//   auto back = llms::ParseMessageContent(*text);
//
// Everything here is a plain value owned by its caller; nothing keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace quillmesh::llms {

namespace lang = framework::core::lang;

// The role of a message.
using ChatMessageType = std::string;
inline constexpr std::string_view ChatMessageTypeAI = "ai";
inline constexpr std::string_view ChatMessageTypeHuman = "human";
inline constexpr std::string_view ChatMessageTypeSystem = "system";
inline constexpr std::string_view ChatMessageTypeGeneric = "generic";
inline constexpr std::string_view ChatMessageTypeFunction = "function";
inline constexpr std::string_view ChatMessageTypeTool = "tool";

// A function the model asked to call; Arguments holds JSON text.
struct FunctionCall {
  std::string Name;
  std::string Arguments;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};
DECLARE_RECORD(FunctionCall);

struct TextContent {
  static constexpr std::string_view kGoType = "llms.TextContent";
  std::string Text;
  // The text form: the text itself.
  std::string String() const { return Text; }
  friend bool operator==(const TextContent&, const TextContent&) = default;
};
DECLARE_RECORD(TextContent);

struct ImageURLContent {
  static constexpr std::string_view kGoType = "llms.ImageURLContent";
  std::string URL;     // a web address or a data URL
  std::string Detail;  // empty: the model's default
  // The text form: the URL.
  std::string String() const { return URL; }
  friend bool operator==(const ImageURLContent&, const ImageURLContent&) = default;
};
DECLARE_RECORD(ImageURLContent);

struct BinaryContent {
  static constexpr std::string_view kGoType = "llms.BinaryContent";
  std::string MIMEType;
  std::string Data;  // raw bytes
  // The text form: "data:<MIME type>;base64,<data in standard base64>".
  std::string String() const;
  friend bool operator==(const BinaryContent&, const BinaryContent&) = default;
};
DECLARE_RECORD(BinaryContent);

// A tool call requested by the model, kept in an assistant message.
struct ToolCall {
  static constexpr std::string_view kGoType = "llms.ToolCall";
  std::string ID;
  std::string Type;  // "function" for function tools
  std::optional<llms::FunctionCall> FunctionCall;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
DECLARE_RECORD(ToolCall);

// The answer to one tool call.
struct ToolCallResponse {
  static constexpr std::string_view kGoType = "llms.ToolCallResponse";
  std::string ToolCallID;
  std::string Name;
  std::string Content;
  friend bool operator==(const ToolCallResponse&, const ToolCallResponse&) = default;
};
DECLARE_RECORD(ToolCallResponse);

// The closed set of part kinds.
using ContentPart = std::variant<TextContent, ImageURLContent, BinaryContent, ToolCall, ToolCallResponse>;

// The kind's name qualified by its package, as %T prints it ("llms.TextContent").
std::string_view PartTypeName(const ContentPart& part);

// One message sent to a model.
struct MessageContent {
  ChatMessageType Role;
  std::vector<ContentPart> Parts;
  // Reasoning a model produced with an earlier assistant turn; never in JSON.
  std::string ReasoningContent;
  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

// A message of `role` with one TextContent per text, in order.
MessageContent TextParts(std::string_view role, std::initializer_list<std::string_view> texts = {});
MessageContent TextParts(std::string_view role, const std::vector<std::string>& texts);
ContentPart TextPart(std::string_view text);
ContentPart ImageURLPart(std::string_view url);
ContentPart BinaryPart(std::string_view mime_type, std::string_view data);

// --- JSON forms ---------------------------------------------------------------

// A message: {"role","text"} for a single text part, else {"role","parts":[...]}
// ("parts" null without parts). ReasoningContent is never written.
lang::Result<std::string> MessageContentJSON(const MessageContent& m);
// Reads a message; a malformed document fails with the JSON reader's error,
// a part of an unknown type with "unknown content type: '<type>'".
lang::Result<MessageContent> ParseMessageContent(std::string_view json);

// The part's own JSON form ({"text":..,"type":"text"}, {"type":"image_url",...}, ...).
lang::Result<std::string> PartJSON(const ContentPart& part);
// The same form as a Value, for embedding in larger documents.
lang::Value PartValue(const ContentPart& part);
// Reads one part of the kind named by `kind` ("TextContent", "ImageURLContent",
// "BinaryContent", "ToolCall", "ToolCallResponse"), with each kind's checks.
lang::Result<ContentPart> ParsePart(std::string_view kind, std::string_view json);
// The same for a known kind.
lang::Result<TextContent> ParseTextContent(std::string_view json);
lang::Result<ImageURLContent> ParseImageURLContent(std::string_view json);
lang::Result<BinaryContent> ParseBinaryContent(std::string_view json);
lang::Result<ToolCall> ParseToolCall(std::string_view json);
lang::Result<ToolCallResponse> ParseToolCallResponse(std::string_view json);

}  // namespace quillmesh::llms
