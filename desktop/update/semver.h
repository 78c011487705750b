// Semantic versions (semver.org 2.0.0) and their order of precedence, by
// which the updater tells whether an offered release is newer.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovik::desktop {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  // Build metadata is read and ignored: it has no precedence.
};

// "1.4.0", "1.4.0-beta.2", "1.4.0+build.7". Errors: "invalid version TEXT".
Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a version with a pre-release below the
// same one without; identifiers compared numerically when both are
// numbers, else as ASCII text, numbers below text, fewer below more.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tovik::desktop
