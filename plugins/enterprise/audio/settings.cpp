/*
 * Reads the two audio sections of the configuration into records. Both getters go through Read,
 * which starts from the defaults in the struct and lets the configuration overwrite them.
 */
#include "plugins/enterprise/audio/settings.h"

#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/panic.h"

namespace plugins::enterprise::audio {

namespace env = ::framework::core::env;
namespace global = ::framework::core::global;
namespace lang = ::framework::core::lang;

DESCRIBE_RECORD(SynthesizeConfig, NO_BASES,
  (Enabled,       R"(config:"enabled")"),
  (Provider,      R"(config:"provider")"),
  (Token,         R"(config:"token")"),
  (Model,         R"(config:"model")"),
  (Voice,         R"(config:"voice")"),
  (OutputPath,    R"(config:"output_path")"),
  (OutputFormat,  R"(config:"output_format")"),
  (MaxWordLength, R"(config:"max_word_length")"),
  (SampleRate,    R"(config:"sample_rate")"),
  (SaveToFile,    R"(config:"save_to_file")"),
  (Endpoint,      R"(config:"endpoint")"));
DESCRIBE_RECORD(TranscriptionConfig, NO_BASES,
  (Enabled,          R"(config:"enabled")"),
  (Provider,         R"(config:"provider")"),
  (Token,            R"(config:"token")"),
  (TempStorePath,    R"(config:"temp_store_path")"),
  (TempStoreURLBase, R"(config:"temp_store_url_base")"),
  (Endpoint,         R"(config:"endpoint")"));

namespace {

template <class T>
T Read(const char* section) {
  // The member initializers supply the defaults, so a setting that is not filled in keeps its
  // value, for example a SampleRate of 16000.
  T cfg;
  lang::Result<bool> found = env::ParseConfig(section, &cfg);
  if (!found && global::Env()->GetSystemConfig()->Configs.PanicOnConfigError) throw lang::Panic(found.error());
  return cfg;
}

}  // namespace

SynthesizeConfig getSynthesizeConfig() {
  SynthesizeConfig cfg = Read<SynthesizeConfig>("service.audio.synthesize");
  // synthesize casts this to size_t for substr: 0 would leave no text to speak, and -1 would
  // become a huge limit. Both turn into 6000 here, while 1 is kept.
  if (cfg.MaxWordLength < 1) cfg.MaxWordLength = 6000;
  return cfg;
}

TranscriptionConfig getConfig() { return Read<TranscriptionConfig>("service.audio.transcription"); }

}  // namespace plugins::enterprise::audio
