// File: probe_help.h
// How every probe answers a request for help: "--help" (or "-h") as its
// first argument prints the usage it shows on a usage error, on stdout, and
// ends with exit code 0.
//
//   int main(int argc, char** argv) {
//     if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
#pragma once

#include <cstdio>
#include <string_view>

namespace probes {

inline bool HelpAsked(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view first = argv[1];
  return first == "--help" || first == "-h";
}

// Writes `usage` (a final line feed added when it lacks one); returns the exit code 0.
inline int PrintHelp(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  if (usage.empty() || usage.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace probes
