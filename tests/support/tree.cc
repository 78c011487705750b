/*
 * Creates files and folders under a root from a map of paths to content, and reads a tree back as
 * a map for comparison. Both readers key entries by "/"-separated paths relative to their root, so
 * the results for two trees in different places can be compared directly. Filesystem errors
 * surface as exceptions.
 */
#include "tests/support/tree.h"

#include <stdexcept>

#include "storage/file_digest.h"
#include "tests/support/temp_dir.h"

namespace tovik::test {

namespace fs = std::filesystem;

void write_tree(const fs::path& root, const TreeLayout& layout) {
  for (const auto& [relative, content] : layout) {
    const fs::path path = root / relative;
    if (!relative.empty() && relative.back() == '/') {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    write_file(path, content);
  }
}

std::map<std::string, std::string> file_digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map here, while snapshot throws for one.
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // is_regular_file follows links, so a link to a file needs the second test to be left out.
    if (!it->is_regular_file() || it->is_symlink()) continue;
    auto digest = storage::sha256_file_hex(it->path());
    if (!digest) throw std::runtime_error("cannot hash " + it->path().string());
    out[it->path().lexically_relative(root).generic_string()] = *digest;
  }
  return out;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    // The status is that of the link itself, so a link to a folder is recorded as a link.
    const auto status = fs::symlink_status(it->path());
    // The mode is written in decimal: 0644 becomes "420", 0755 becomes "493".
    const std::string mode = std::to_string(static_cast<int>(status.permissions()));
    if (fs::is_symlink(status)) {
      out[relative] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      out[relative] = "folder " + mode;
    } else if (fs::is_regular_file(status)) {
      out[relative] = "file " + mode + " " + read_file(it->path());
    } else {
      out[relative] = "other";
    }
  }
  return out;
}

TreeLayout mixed_tree(const std::string& seed) {
  std::string big;
  big.reserve((1 << 20) + 7);
  // The counter makes the text grow even for an empty seed. Whole pieces are appended, so the size
  // can end slightly above 1048583.
  for (size_t i = 0; big.size() < (1 << 20) + 7; ++i) big += seed + std::to_string(i);
  return {
      {"components/dotnet/8.0/host.dll", seed + " host"},
      {"components/dotnet/8.0/empty.txt", ""},
      {"tools/m1/1.0/tool", big},
      {"tools/m1/1.0/配置.json", "{\"name\":\"" + seed + "\"}"},
      {"tools/m2/", ""},
      {"packages/m1-1.0.tvpkg", big.substr(0, 65537)},
      {"data/m1/save.dat", seed + " save"},
      {"data/m1/nested/deeper/x", "x"},
      {"dev/approvals.json", "[]"},
      {"desktop-update-cache/setup.exe", seed + " setup"},
  };
}

}  // namespace tovik::test
