/*
 * Turns version text into three numbers and a list of pre-release identifiers, and puts two such
 * versions in order. The parser peels the text from the right: what follows the first "+" is
 * checked and dropped, what follows the first "-" is kept as the pre-release, and the rest must be
 * exactly three numbers. The comparison relies on the parser having refused numeric identifiers
 * with leading zeros.
 */
#include "desktop/update/semver.h"

#include <algorithm>
#include <charconv>

namespace tovik::desktop {

namespace {

bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "0" passes, "01" does not. A number too large for 64 bits is refused through from_chars's error,
// never wrapped.
bool read_number(std::string_view s, uint64_t& out) {
  if (!is_number(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// With `numbers_strict`, "01" is refused but "0" and "01a" pass; build metadata is checked without
// it.
bool valid_identifier(std::string_view s, bool numbers_strict) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return !(numbers_strict && is_number(s) && s.size() > 1 && s[0] == '0');
}

// Gives at least one part, and keeps empty ones: "1..2" becomes "1", "", "2", so the callers'
// checks refuse it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&] { return Error("invalid version " + std::string(text)); };
  std::string_view rest = text;
  // The "+" must be cut before the "-" is looked for: in "1.4.0+a-b" the dash belongs to the build
  // metadata.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(plus + 1), '.')) {
      if (!valid_identifier(id, false)) return invalid();
    }
    rest = rest.substr(0, plus);
  }
  SemVer out;
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(dash + 1), '.')) {
      if (!valid_identifier(id, true)) return invalid();
      out.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3 || !read_number(core[0], out.major) || !read_number(core[1], out.minor) ||
      !read_number(core[2], out.patch)) {
    return invalid();
  }
  return out;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return std::strong_ordering::equal;
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xn = is_number(x);
    const bool yn = is_number(y);
    if (xn && yn) {
      // Comparing digits as text cannot overflow, however long the identifier: "9" is below "10"
      // by length, "10" below "12" by text.
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so "beta" comes before "beta.2".
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace tovik::desktop
