// File: settings.h
// The audio service's settings, read anew from the configuration on every
// request, so a changed configuration applies to the next one.
//
//   SynthesizeConfig s = getSynthesizeConfig();        // service.audio.synthesize
//   TranscriptionConfig t = getConfig();               // service.audio.transcription
//
// A section that does not unpack raises only with
// configs.panic_on_config_error; otherwise the record is used as filled.
#pragma once

#include <cstdint>
#include <string>

#include "framework/core/lang/record.h"
#include "plugins/enterprise/lib/cosyvoice/protocol.h"

namespace plugins::enterprise::audio {

// The vendor's REST host when the settings name none.
inline constexpr const char* kDefaultTranscriptionEndpoint = "https://dashscope.aliyuncs.com";

struct SynthesizeConfig {
  bool Enabled = true;
  std::string Provider;
  std::string Token;
  std::string Model = "cosyvoice-v2";
  std::string Voice = "loongbella_v2";
  std::string OutputPath;
  std::string OutputFormat = "wav";
  int64_t MaxWordLength = 6000;
  int64_t SampleRate = 16000;
  bool SaveToFile = false;
  // The vendor's WebSocket URL ("ws://" or "wss://").
  std::string Endpoint = lib::cosyvoice::kDefaultWsURL;
};
DECLARE_RECORD(SynthesizeConfig);

struct TranscriptionConfig {
  bool Enabled = false;
  std::string Provider;
  std::string Token;
  std::string TempStorePath;
  std::string TempStoreURLBase;
  // The vendor's REST base URL.
  std::string Endpoint = kDefaultTranscriptionEndpoint;
};
DECLARE_RECORD(TranscriptionConfig);

SynthesizeConfig getSynthesizeConfig();
TranscriptionConfig getConfig();

}  // namespace plugins::enterprise::audio
