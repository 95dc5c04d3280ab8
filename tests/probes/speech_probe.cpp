// speech_probe: what the audio service reads aloud of a text.
//
//   speech_probe filter TEXT     the cleaned text, one line
//   speech_probe groups TEXT     the cleaned text cut after punctuation and
//                                grouped to 32 characters, one group a line
//
// A usage error exits 2.
#include <cstdio>
#include <string>

#include "plugins/enterprise/audio/text_filter.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: speech_probe filter|groups TEXT\n";

namespace audio = plugins::enterprise::audio;

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc != 3) {
    std::fprintf(stderr, kProbeUsage);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "filter") {
    std::printf("%s\n", audio::FilterForSynthesize(argv[2]).c_str());
    return 0;
  }
  if (cmd == "groups") {
    for (const std::string& g : audio::groupParts(audio::splitByPunctuation(argv[2]), 32)) std::printf("%s\n", g.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: speech_probe filter|groups TEXT\n");
  return 2;
}
