/*
 * Checks component packages and installed component folders against a manifest, and unpacks a
 * package into a staging folder. The digest check and the launch entry draw on the same parsed
 * list of critical files, so the same rules hold for both. Unpacking compares the package's own
 * manifest with the caller's before it writes, then checks the staged files and ends with the
 * critical ones. The first mismatch ends the work with an error and leaves the staging folder as
 * it stands.
 */
#include "desktop/tools/component_package.h"

#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/tools/file_digest.h"
#include "desktop/tools/safe_name.h"
#include "desktop/tools/tool_records.h"
#include "desktop/tools/zip_reader.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

namespace {

// The name stays as the manifest spells it, for the digest lookup, the error text and the launch
// entry; only the relative form is joined to a folder.
struct CriticalFile {
  std::string name;
  std::string relative;  // safe, normalised
  std::string digest;
};

// The manifest's critical files with their digests, checked in order.
Result<std::vector<CriticalFile>> critical_files(const Json& manifest) {
  const Json* list = member(manifest, "critical_files");
  if (!list || !list->is_array()) return Error(kNoCriticalFileList);
  const Json* files = member(manifest, "files");
  std::vector<CriticalFile> out;
  for (const Json& item : *list) {
    if (!item.is_string()) return Error(kBadCriticalFileName);
    const std::string& name = item.get_ref<const std::string&>();
    auto relative = safe_relative_path(name);
    if (!relative) return Error(kBadCriticalFileName);
    // The lookup uses the name as listed, so the key in `files` must match that spelling and not
    // the normalised path.
    const std::string* digest = files ? text_member(*files, name) : nullptr;
    if (!digest) return Error(kCriticalFileDigestMissing);
    out.push_back({name, std::move(*relative), *digest});
  }
  return out;
}

Result<Json> read_package_manifest(const ZipArchive& archive) {
  auto text = archive.read_whole(kComponentPackageManifestName);
  TOVIK_TRY(text);
  return json::parse(*text);
}

bool names_component(const Json& document, std::string_view id, std::string_view version) {
  const std::string* got_id = text_member(document, "component_id");
  const std::string* got_version = text_member(document, "version");
  return got_id && *got_id == id && got_version && *got_version == version;
}

// A member absent from both sides counts as equal, since two null pointers compare equal; absent
// from just one side, it counts as different.
bool same_member(const Json& a, const Json& b, std::string_view key) {
  const Json* x = member(a, key);
  const Json* y = member(b, key);
  return x && y ? *x == *y : x == y;
}

}  // namespace

Status verify_critical_files(const fs::path& folder, const Json& manifest) {
  auto list = critical_files(manifest);
  TOVIK_TRY(list);
  for (const CriticalFile& file : *list) {
    // The file is hashed from disk on each call, so a change made after installation is noticed
    // here.
    auto digest = sha256_file_hex(join_relative(folder, file.relative));
    TOVIK_TRY(digest);
    if (*digest != file.digest) return Error(kCriticalFileDamagedPrefix + file.name);
  }
  return {};
}

Result<Json> component_launch_entry(const fs::path& folder, const Json& manifest) {
  auto list = critical_files(manifest);
  TOVIK_TRY(list);
  Json files = Json::object();
  // Keyed by name, so a critical file listed twice gives one entry.
  for (const CriticalFile& file : *list) files[file.name] = file.digest;
  const std::string* id = text_member(manifest, "component_id");
  if (!id) return manifest_missing("component_id");
  const std::string* version = text_member(manifest, "version");
  if (!version) return manifest_missing("version");
  auto path = json::path_to_json_text(folder.native());
  TOVIK_TRY(path);
  return Json{{"component_id", *id}, {"version", *version}, {"path", *path}, {"files", std::move(files)}};
}

Result<Json> read_component_package_manifest(const fs::path& package, std::string_view id, std::string_view version) {
  auto archive = ZipArchive::open(package);
  TOVIK_TRY(archive);
  auto document = read_package_manifest(*archive);
  TOVIK_TRY(document);
  const std::string* architecture = text_member(*document, "architecture");
  const Json* files = member(*document, "files");
  const Json* critical = member(*document, "critical_files");
  if (!names_component(*document, id, version) || !architecture || *architecture != "x64" || !files ||
      !files->is_object() || !critical || !critical->is_array()) {
    return Error(kComponentPackageManifestInvalid);
  }
  return std::move(*document);
}

Status extract_component_package(const fs::path& package, const fs::path& staging, std::string_view id,
                                 std::string_view version, const Json& manifest, const ExtractedFileHook& on_file) {
  auto archive = ZipArchive::open(package);
  TOVIK_TRY(archive);
  auto document = read_package_manifest(*archive);
  TOVIK_TRY(document);
  // The digests used for the staged files come from the package itself; being equal to the
  // caller's manifest is what ties them to the release.
  if (!names_component(*document, id, version) || !same_member(*document, manifest, "files") ||
      !same_member(*document, manifest, "critical_files")) {
    return Error(kComponentPackageDisagrees);
  }
  TOVIK_TRY(extract_package_entries(
      *archive, staging, {kComponentPackageManifestName, kComponentUnsafePath, kComponentPackageDigestMismatch},
      on_file));
  const Json* files = member(*document, "files");
  // Still needed after the comparison above, which also passes when both manifests lack `files`.
  if (!files || !files->is_object()) return Error(kComponentNoFileDigests);
  TOVIK_TRY(verify_staged_files(staging, *files, kComponentFileMismatchPrefix));
  return verify_critical_files(staging, manifest);
}

Status write_component_manifest(const fs::path& folder, const Json& manifest) {
  return storage::write_file_atomic(folder / kComponentManifestFileName, json::canonical(manifest));
}

}  // namespace tovik::desktop
