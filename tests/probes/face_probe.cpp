// face_probe: the face detector over one image.
//
//   face_probe --cascade FILE detect IMAGE
//
// Loads the cascade FILE and prints one line per face found in IMAGE,
// "x y w h score" (box corner, size and score). A failure prints the error's
// text and exits 1; a usage error exits 2.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "framework/core/lang/format.h"
#include "plugins/processors/faces/face_detection.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: face_probe --cascade FILE detect IMAGE\n";

namespace {

namespace faces = plugins::processors::faces;
namespace lang = framework::core::lang;

int Usage() {
  std::cerr << kProbeUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc != 5 || std::string_view(argv[1]) != "--cascade" || std::string_view(argv[3]) != "detect") return Usage();
  if (lang::error err = faces::initFaceClassifier(argv[2])) {
    std::printf("%s\n", err.Error().c_str());
    return 1;
  }
  auto found = faces::detectFaces(argv[4]);
  if (!found) {
    std::printf("%s\n", found.error().Error().c_str());
    return 1;
  }
  for (const faces::FaceDetection& f : *found) {
    std::printf("%s\n", lang::Sprintf("%d %d %d %d %v", f.X, f.Y, f.Width, f.Height, f.Score).c_str());
  }
  return 0;
}
