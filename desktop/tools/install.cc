/*
 * Turns a signed release envelope into a tool folder ready to launch, and returns the paths and
 * digests that describe it. The manifest is read once its signature holds, names are checked
 * before anything is written, and the components come before the tool itself. A folder whose
 * marker carries the right digest ends the work early; otherwise the package passes through the
 * cache, a hash check, a staging folder and a rename. A failing step returns its error at once, so
 * the marker after it is not written.
 */
#include "desktop/tools/install.h"

#include <mutex>
#include <string>
#include <system_error>

#include "desktop/tools/components.h"
#include "desktop/tools/download_progress.h"
#include "desktop/tools/file_digest.h"
#include "desktop/tools/install_steps.h"
#include "desktop/tools/package_download.h"
#include "desktop/tools/package_seed.h"
#include "desktop/tools/release_signature.h"
#include "desktop/tools/safe_name.h"
#include "desktop/tools/tool_package.h"
#include "platform/file_ops.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

namespace {

constexpr char kTool[] = "tool";

// Sends the package size as both the done and the total count, so these phases show as full: a
// package of 500 bytes reports 500 of 500.
void emit_tool_phase(const AppState& app, std::string_view module_id, std::string_view phase, uint64_t size) {
  emit_download_progress(app, module_id, size, size, phase, 0, 0, "tool", "", 0, 0);
}

}  // namespace

Result<InstalledTool> install_tool_release(AppState& app, std::string_view module_id, const ReleaseEnvelope& release) {
  std::lock_guard lock(app.tools.install_lock);
  // Comes first because every later step takes its paths, digests and addresses from this
  // manifest.
  TOVIK_TRY(verify_release_signature(release.manifest, release.signature, app.deployment.release_public_key));
  auto manifest = read_release_manifest(release.manifest);
  TOVIK_TRY(manifest);
  const auto entrypoint = safe_relative_path(manifest->entrypoint);
  if (!entrypoint) return Error(kToolUnsafePath);
  const std::string& version = release.version;
  // Checked before anything is written, the components included: the id
  // and version become folder names, and a version named like its own
  // staging folder would delete itself.
  if (!is_single_folder_name(module_id) || !is_single_folder_name(version) || staging_name(version) == version) {
    return Error(kToolFolderNameInvalid);
  }

  auto components = ensure_tool_components(app, module_id, release.manifest);
  TOVIK_TRY(components);

  const fs::path root = app.storage.location.current();
  const fs::path tool_folder = root / "tools" / fs::path(std::string(module_id));
  const fs::path version_folder = tool_folder / fs::path(version);
  const fs::path marker = version_folder / kVerifiedFileName;
  // Filled in before the reuse check, so a kept folder and a new install return the same record.
  // The component list is moved into it and must not be read from its old variable afterwards.
  InstalledTool installed{std::string(module_id),
                          version,
                          join_relative(version_folder, *entrypoint),
                          manifest->executable_sha256,
                          manifest->package_sha256,
                          std::move(*components),
                          manifest->single_instance};

  if (marker_matches(marker, manifest->package_sha256, false)) {
    // The companion record is written again even when the files are kept, so it follows the
    // manifest of this release.
    TOVIK_TRY(write_tool_dependencies(version_folder, release.manifest));
    return installed;
  }

  std::error_code ec;
  fs::create_directories(root / "packages", ec);
  if (ec) return system_error(ec);
  // Module id "demo" with version "1.2.0" gives packages/demo-1.2.0.tvpkg.
  const std::string file_name = std::string(module_id) + "-" + version + ".tvpkg";
  const fs::path package = root / "packages" / fs::path(file_name);
  TOVIK_TRY(seed_package_from_resources(app, kToolPackagesKind, file_name, manifest->package_sha256, package));
  TOVIK_TRY(download_package(app, module_id, manifest->package_url, manifest->package_size, package, ProgressLabels{}));
  install_step(app, kTool, "package");
  emit_tool_phase(app, module_id, "verify", manifest->package_size);
  // Hashes the file in the cache, so a seeded package and a downloaded one pass the same check.
  auto digest = sha256_file_hex(package);
  TOVIK_TRY(digest);
  // The bad file is deleted so that the next attempt does not start from it; the mismatch is
  // reported even if the deletion fails.
  if (*digest != manifest->package_sha256) {
    (void)platform::remove_file(package);
    return Error(kToolPackageDigestMismatch);
  }

  // Staging sits beside the version folder under the same tool folder, so putting it in place is a
  // plain rename and not a copy.
  const fs::path staging = tool_folder / fs::path(staging_name(version));
  TOVIK_TRY(fresh_folder(staging));
  install_step(app, kTool, "staging");
  emit_tool_phase(app, module_id, "install", manifest->package_size);
  TOVIK_TRY(extract_tool_package(package, staging, module_id, version,
                                 [&](const fs::path&) { install_step(app, kTool, "file"); }));
  // The agent starts the entry as a program, and an unpacked file is none.
  std::error_code exec_ec;
  fs::permissions(join_relative(staging, *entrypoint), fs::perms::owner_exec, fs::perm_options::add, exec_ec);
  if (exec_ec) return system_error(exec_ec);
  install_step(app, kTool, "verified");
  TOVIK_TRY(put_in_place(app, kTool, staging, version_folder));
  // The record before the marker: a marked folder is a complete one.
  TOVIK_TRY(write_tool_dependencies(version_folder, release.manifest));
  install_step(app, kTool, "record");
  // The marker's text is the package digest, which the reuse check above compares on the next
  // call.
  TOVIK_TRY(write_plain_file(marker, manifest->package_sha256));
  install_step(app, kTool, "marker");
  return installed;
}

}  // namespace tovik::desktop
