/*
 * Builds the hint suffixes for error messages. The functions collect sentences, some depending on
 * environment variables read at the time of the call, and Suffix gives them their common form.
 */
#include "pressleaf/internal/hints/hints.h"

#include <cstdlib>
#include <filesystem>

namespace pressleaf::hints {

namespace {

// Unset and empty variables both give "", so the callers treat them alike.
std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

bool inContainerOrCI() {
  // The values are not interpreted: CI=false counts as a CI job too.
  for (std::string_view name : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "JENKINS_URL"}) {
    if (!env(name).empty()) return true;
  }
  std::error_code ec;
  // With ec a failed check counts as false instead of throwing while an error message is being
  // built.
  return std::filesystem::exists("/.dockerenv", ec);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out.append(i ? sep : "").append(parts[i]);
  return out;
}

}  // namespace

std::string Suffix(const std::vector<std::string>& sentences) {
  if (sentences.empty()) return "";
  return "\n  hint: " + join(sentences, "; ");
}

std::string ForBrowserConnect() {
  std::vector<std::string> sentences;
  // Only the exact value "1" silences this sentence; "true" does not.
  if (inContainerOrCI() && env(kNoSandboxEnv) != "1") {
    sentences.push_back("in Docker or CI, set " + std::string(kNoSandboxEnv) + "=1 to run the browser without its sandbox");
  }
  if (env(kBrowserEnv).empty()) {
    sentences.push_back("set " + std::string(kBrowserEnv) + " to the path of a Chrome or Chromium executable");
  }
  return Suffix(sentences);
}

std::string ForTimeout() { return Suffix({"for large documents, use --timeout flag"}); }

std::string ForStyleNotFound(const std::vector<std::string>& available) {
  if (available.empty()) return "";
  return Suffix({"available: " + join(available, ", ")});
}

}  // namespace pressleaf::hints
