// Tool and component packages: zip archives written by hand (so a test can
// plant a bad CRC, a lying size or a NUL in a name) and the manifests that
// describe them. The local server's samples are packed with them at build
// time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::localserver {

struct ZipItem {
  std::string name;  // raw bytes, NULs included
  std::string content;
  bool deflate = true;
  // Faults: a CRC-32 other than the content's, an uncompressed size other
  // than the content's length (written in both headers).
  std::optional<uint32_t> crc{};
  std::optional<uint64_t> declared_size{};
  // The method and flags written in both headers (the data stays as
  // `deflate` says).
  std::optional<uint16_t> method{};
  uint16_t flags = 0;
  // The Unix file mode in the central directory's external attributes.
  uint32_t mode = 0100644;
};

// A zip archive of the items in order (no data descriptors, no zip64).
std::string build_zip(const std::vector<ZipItem>& items);

// Relative path -> content.
using PackageFiles = std::map<std::string, std::string>;

// path -> SHA-256 hex of each file.
nlohmann::json file_digests_of(const PackageFiles& files);

// "tovik-module.json" first, then every file deflated, in path order; the
// manifest's entrypoint carries the mode 0755. `manifest` is written as it
// is given.
std::string tool_package(const nlohmann::json& manifest, const PackageFiles& files);

// A module manifest for these files: schema_version, protocol,
// architecture, module_id, version, entrypoint, files (their digests),
// dependencies when given.
nlohmann::json module_manifest(const std::string& module_id, const std::string& version, const PackageFiles& files,
                               const std::string& entrypoint,
                               const std::optional<nlohmann::json>& dependencies = std::nullopt);

// "tovik-component.json" first, then every file deflated.
std::string component_package(const nlohmann::json& manifest, const PackageFiles& files);

// A component package manifest: component_id, version, architecture
// "x64", files (their digests) and critical_files.
nlohmann::json component_manifest(const std::string& id, const std::string& version, const PackageFiles& files,
                                  const std::vector<std::string>& critical_files);

std::string sha256_of(const std::string& bytes);

}  // namespace tovik::localserver
