// File: version.h
// Semantic version numbers such as 7.10.2 or 8.0.0-rc1+build.5, parsed
// strictly (exactly three numeric components, no leading zeros, pre-release
// and build metadata in the semantic-versioning grammar) and compared by the
// semantic-versioning precedence rules. A trailing "_SNAPSHOT", which
// development builds of the search engine report, is accepted and dropped.
//
//   lang::Result<util::Version> v = util::ParseSemantic(cluster_version);
//   if (!v) return v.error();
//   if (v->Major() >= 8) ...
//   lang::Result<int> c = v->Compare("7.10.0");   // -1, 0 or 1
//
// A Version is an immutable value: the With... operations return new ones.
// Every operation may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

class Version {
 public:
  // The version 0.0.0 (what a default-constructed record member holds).
  Version();

  uint64_t Major() const { return components_.size() > 0 ? components_[0] : 0; }
  uint64_t Minor() const { return components_.size() > 1 ? components_[1] : 0; }
  // The third component; 0 when the version has fewer than three.
  uint64_t Patch() const { return components_.size() > 2 ? components_[2] : 0; }
  // The text after "-" (without it), empty when absent.
  const std::string& PreRelease() const { return preRelease_; }
  // The text after "+" (without it), empty when absent.
  const std::string& BuildMetadata() const { return buildMetadata_; }
  const std::vector<uint64_t>& Components() const { return components_; }

  // New versions with one component or text replaced, the rest copied.
  Version WithMajor(uint64_t major) const;
  Version WithMinor(uint64_t minor) const;
  Version WithPatch(uint64_t patch) const;
  Version WithPreRelease(std::string pre_release) const;
  Version WithBuildMetadata(std::string build_metadata) const;

  // "1.2.3", "1.2.3-rc1", "1.2.3-rc1+b5", "1.2.3+b5".
  std::string String() const;

  // Parses `other` as a semantic version (without dropping "_SNAPSHOT") and
  // compares this version with it: -1 lower, 0 equal, 1 higher. A parse
  // failure is returned as the error (Go's answer there is 0 and the error).
  lang::Result<int> Compare(std::string_view other) const;
  // Whether this version is not lower than `other`.
  bool AtLeast(const Version& other) const;
  // Whether this version is lower than `other`.
  bool LessThan(const Version& other) const;

  // -1, 0 or 1 by semantic-versioning precedence; build metadata never counts.
  static int CompareVersions(const Version& a, const Version& b);

 private:
  friend lang::Result<Version> ParseVersionText(std::string_view text);

  std::vector<uint64_t> components_;
  bool semver_ = true;
  std::string preRelease_;
  std::string buildMetadata_;
};

// Parses a semantic version; a trailing "_SNAPSHOT" is removed once first.
// The errors read:
//   could not parse "x" as version
//   illegal version string "7.10"
//   illegal zero-prefixed version component "01" in "7.01.2"
//   illegal non-numeric version component "<digits>" in "<text>": strconv.ParseUint: parsing "<digits>": value out of range
//   could not parse pre-release/metadata (-) in version "1.2.3-"
lang::Result<Version> ParseSemantic(std::string_view text);

// The same grammar without the "_SNAPSHOT" rule (what Compare parses with).
lang::Result<Version> ParseVersionText(std::string_view text);

// The text form of a version that may be absent: "<nil>" when it is.
std::string String(const std::optional<Version>& v);

}  // namespace framework::core::util
