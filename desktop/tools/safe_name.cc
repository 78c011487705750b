/*
 * Turns names into relative paths or folder names by text rules alone, without touching the disk.
 * safe_relative_path settles the shape of a path and join_relative expects its result;
 * is_single_folder_name judges one component, and staging_name derives a second name from a
 * version. Both kinds of slash count as separators on each platform.
 */
#include "desktop/tools/safe_name.h"

#include <vector>

namespace tovik::desktop {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_drive(std::string_view name) { return name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':'; }

}  // namespace

std::optional<std::string> safe_relative_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && is_separator(name.front())) return std::nullopt;
  if (starts_with_drive(name)) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // `<=` gives the empty name and a trailing separator a last, empty part, which is dropped: "a/"
  // splits into "a" and "". With "a/../../b" the first ".." removes "a" and the second finds no
  // part left, so the name is refused.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // "./C:x" joined to a folder on Windows would name a place on drive C.
  if (starts_with_drive(joined)) return std::nullopt;
  return joined;
}

std::filesystem::path join_relative(const std::filesystem::path& folder, std::string_view relative) {
  // Joining an empty path would add a trailing separator to the folder.
  if (relative.empty()) return folder;
  return folder / std::filesystem::path(std::string(relative));
}

bool names_folder(std::string_view name) { return !name.empty() && is_separator(name.back()); }

bool is_single_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is given because the set ends in a NUL byte, where a view built from the literal
  // alone would stop.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string staging_name(std::string_view version) {
  const size_t dot = version.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(version) + ".installing";
  return std::string(version.substr(0, dot)) + ".installing";
}

}  // namespace tovik::desktop
