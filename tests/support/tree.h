// Trees of test files: building them and reading them back whole.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tovik::test {

// Relative path ("/"-separated) to content; a path ending in "/" is an empty
// folder.
using TreeLayout = std::map<std::string, std::string>;

void write_tree(const std::filesystem::path& root, const TreeLayout& layout);

// Every regular file below the root (links not followed): relative path to
// SHA-256 hex.
std::map<std::string, std::string> file_digests(const std::filesystem::path& root);

// Everything below the root, byte for byte: files with content and
// permission bits, folders, links with their targets.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// A tree of mixed sizes, some nested and some not ASCII, with an empty
// folder: the kind of content the migration must carry unchanged.
TreeLayout mixed_tree(const std::string& seed);

}  // namespace tovik::test
