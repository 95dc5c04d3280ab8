// File: protocol.h
// The speech vendor's task protocol: the client and synthesis settings, the
// wire records of its commands and events, and the three commands.
//
//   auto run = generateRunTaskCmd(id, "cosyvoice-v1", "longxiaochun", "mp3", 16000, 0, 0, 0);
//   auto piece = generateContinueTaskCmd(id, "Hello world");
//   auto done = generateFinishTaskCmd(id);
//
// Plain data and pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace plugins::enterprise::lib::cosyvoice {

namespace lang = ::framework::core::lang;

// The vendor's inference endpoint when the settings name none.
inline constexpr const char* kDefaultWsURL = "wss://dashscope.aliyuncs.com/api-ws/v1/inference";

struct ClientConfig {
  std::string ApiKey;
  std::string WsUrl;
};
DECLARE_RECORD(ClientConfig);
ClientConfig DefaultConfig(std::string apiKey);

struct SynthesizerConfig {
  std::string Model;
  std::string Voice;
  std::string Format;
  int64_t SampleRate = 0;
  int64_t Volume = 0;
  int64_t Rate = 0;
  int64_t Pitch = 0;
};
DECLARE_RECORD(SynthesizerConfig);
// "cosyvoice-v1", "longxiaochun", "mp3", 16000.
SynthesizerConfig DefaultSynthesizerConfig();

// The vendor's failure report; its text is "code: %s, message: %s".
struct Error {
  std::string Code;
  std::string Message;
  std::string Text() const;
};
DECLARE_RECORD(Error);

struct Header {
  std::string Action;
  std::string TaskID;
  std::string Streaming;
  std::string Event;
  lang::Value Attributes;  // null when absent
  cosyvoice::Error Error;
};
DECLARE_RECORD(Header);

struct Params {
  std::string TextType;
  std::string Voice;
  std::string Format;
  int64_t SampleRate = 0;
  int64_t Volume = 0;
  int64_t Rate = 0;
  int64_t Pitch = 0;
};
DECLARE_RECORD(Params);

struct Resource {
  std::string ResourceID;
  std::string ResourceType;
};
DECLARE_RECORD(Resource);

struct Input {
  std::string Text;
};
DECLARE_RECORD(Input);

struct Payload {
  std::string TaskGroup;
  std::string Task;
  std::string Function;
  std::string Model;
  Params Parameters;
  std::optional<std::vector<Resource>> Resources;  // null when absent
  cosyvoice::Input Input;
};
DECLARE_RECORD(Payload);

struct Event {
  cosyvoice::Header Header;
  cosyvoice::Payload Payload;
};
DECLARE_RECORD(Event);

lang::Result<std::string> generateRunTaskCmd(const std::string& taskID, const std::string& model,
                                             const std::string& voice, const std::string& format, int64_t sampleRate,
                                             int64_t volume, int64_t rate, int64_t pitch);
lang::Result<std::string> generateContinueTaskCmd(const std::string& taskID, const std::string& text);
lang::Result<std::string> generateFinishTaskCmd(const std::string& taskID);

}  // namespace plugins::enterprise::lib::cosyvoice
