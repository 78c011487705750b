/*
 * Checks a developer's package, installs it under the "dev" folder and has the agent launch it.
 * The package is first compared with its own manifest, file by file, and the manifest with the
 * command. Then the agent is started if needed and told to stop the module, the build and its
 * components are installed under the install lock, and the installed entry point is hashed again
 * before the launch request is sent. The first 16 digits of the package digest name the build's
 * folders, so different builds of one module can stand side by side.
 */
#include "desktop/tools/local_test.h"

#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "base/digest.h"
#include "base/json/writer.h"
#include "base/uuid.h"
#include "desktop/tools/agent_process.h"
#include "desktop/tools/components.h"
#include "desktop/tools/file_digest.h"
#include "desktop/tools/install.h"
#include "desktop/tools/install_steps.h"
#include "desktop/tools/product_icon.h"
#include "desktop/tools/safe_name.h"
#include "desktop/tools/tool_package.h"
#include "desktop/tools/tool_records.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr char kLocalTest[] = "local test";

// The last dot decides and the case must match: "a.b.tvpkg" passes, "a.TVPKG" does not. A path
// whose status cannot be read counts as no regular file.
bool names_local_package(const fs::path& package) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(package, ec))) return false;
  const std::string name = package.filename().native();
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "tvpkg") == 0;
}

bool supported_protocol(const Json& manifest) {
  const Json* schema = member(manifest, "schema_version");
  if (!schema || !schema->is_number_integer()) return false;
  // A JSON integer is held as signed or unsigned, so each form is read with its own type. Schema 1
  // and 2 pass in both; 3, or text such as "1", does not.
  const bool known_schema = schema->is_number_unsigned()
                                ? (schema->get<uint64_t>() == 1 || schema->get<uint64_t>() == 2)
                                : (schema->get<int64_t>() == 1 || schema->get<int64_t>() == 2);
  const std::string* protocol = text_member(manifest, "protocol");
  const std::string* architecture = text_member(manifest, "architecture");
  return known_schema && protocol && *protocol == "tovik-agent/1" && architecture && *architecture == "x64";
}

// Hashes the entry piece by piece as it is unpacked, so a large file need not fit in memory.
Result<std::string> entry_digest(const ZipArchive& archive, const ZipEntry& entry) {
  Sha256 hash;
  TOVIK_TRY(archive.read(entry, [&](std::string_view piece) -> Status {
    hash.update(piece);
    return {};
  }));
  return to_hex(hash.finish());
}

// The manifest's member as text, else "发布清单缺少 {member}".
Result<std::string> manifest_text(const Json& manifest, std::string_view key) {
  const std::string* value = text_member(manifest, key);
  if (!value) return manifest_missing(key);
  return *value;
}

Result<std::string> path_text(const fs::path& path) { return json::path_to_json_text(path.native()); }

// The agent's `error` when it is text, else `fallback`.
Error refusal(const Json& reply, std::string_view fallback) {
  const std::string* error = text_member(reply, "error");
  return Error(error ? *error : std::string(fallback));
}

// A missing "ok", or one that is not a boolean, counts as a refusal.
bool replied_ok(const Json& reply) {
  const Json* ok = member(reply, "ok");
  return ok && ok->is_boolean() && ok->get<bool>();
}

// Installs the build into its folder, or keeps the folder when its marker
// names this package already. Under TOOL_INSTALL_LOCK.
Status install_local_build(const AppState& app, const fs::path& package, std::string_view package_sha256,
                           std::string_view module_id, std::string_view version, std::string_view entrypoint,
                           const fs::path& folder) {
  const fs::path marker = folder / kVerifiedFileName;
  // A kept build is not unpacked again; run_local_test still hashes its entry point before the
  // launch.
  if (marker_matches(marker, package_sha256, false)) return {};
  // The staging folder stands beside the build's folder, and the suffix keeps the two names apart:
  // 16 digits for the build, the same 16 with ".installing" for the staging.
  const fs::path staging = folder.parent_path() / (std::string(short_digest(package_sha256)) + ".installing");
  TOVIK_TRY(fresh_folder(staging));
  install_step(app, kLocalTest, "staging");
  TOVIK_TRY(extract_tool_package(package, staging, module_id, version,
                                 [&](const fs::path&) { install_step(app, kLocalTest, "file"); }));
  // The agent starts the entry as a program, and an unpacked file is none.
  std::error_code ec;
  fs::permissions(join_relative(staging, entrypoint), fs::perms::owner_exec, fs::perm_options::add, ec);
  if (ec) return system_error(ec);
  TOVIK_TRY(put_in_place(app, kLocalTest, staging, folder));
  // Without its marker the folder is installed again by the next run.
  TOVIK_TRY(write_plain_file(marker, package_sha256));
  install_step(app, kLocalTest, "marker");
  return {};
}

}  // namespace

// A digest shorter than 16 characters comes back whole. Two packages that share these digits share
// a folder, but the marker holds the full digest, so installing the second replaces the first.
std::string_view short_digest(std::string_view package_sha256) { return package_sha256.substr(0, 16); }

fs::path local_test_folder(const fs::path& root, std::string_view module_id, std::string_view package_sha256) {
  return root / "dev" / "tools" / fs::path(std::string(module_id)) /
         fs::path(std::string(short_digest(package_sha256)));
}

fs::path local_test_marker(const fs::path& root, std::string_view module_id, std::string_view package_sha256) {
  return local_test_folder(root, module_id, package_sha256) / kVerifiedFileName;
}

// Kept outside the "tools" branch, so replacing a build's folder leaves its data alone. The digest
// is part of the path, so a changed package starts with a data folder of its own.
fs::path local_test_data_folder(const fs::path& root, std::string_view module_id, std::string_view package_sha256) {
  return root / "dev" / "data" / fs::path(std::string(module_id)) / fs::path(std::string(short_digest(package_sha256)));
}

Result<Json> inspect_local_test_package(const fs::path& package, std::string_view package_sha256) {
  if (!names_local_package(package)) return Error(kLocalTestNotPackage);
  auto digest = sha256_file_hex(package);
  TOVIK_TRY(digest);
  // Compared before the archive is opened, so a file other than the one the command names is not
  // parsed at all.
  if (*digest != package_sha256) return Error(kLocalTestDigestMismatch);

  auto archive = ZipArchive::open(package);
  TOVIK_TRY(archive);
  auto manifest = read_tool_module_manifest(*archive);
  TOVIK_TRY(manifest);
  if (!supported_protocol(*manifest)) return Error(kLocalTestUnsupported);
  const Json* files = member(*manifest, "files");
  if (!files || !files->is_object()) return Error(kToolNoFileDigests);

  std::set<std::string> archived;
  for (const ZipEntry& entry : archive->entries()) {
    // Folder entries have no content to hash, and the manifest cannot list its own digest, so both
    // stay out of the comparison.
    if (!entry.name.ends_with('/') && entry.name != kToolModuleManifestName) archived.insert(entry.name);
  }
  std::set<std::string> listed;
  for (const auto& [key, value] : files->items()) listed.insert(key);
  // The sets must be equal both ways. With a and b in the archive, a list of only a fails because
  // b would go unchecked, and a list of a, b and c fails because c is absent.
  if (archived != listed) return Error(kLocalTestFilesIncomplete);

  // The object keeps its keys in ascending byte order.
  for (const auto& [key, value] : files->items()) {
    const ZipEntry* entry = archive->find(key);
    if (!entry) return Error(kLocalTestFilesIncomplete);
    if (!safe_relative_path(key)) return Error(kToolUnsafePath);
    auto content = entry_digest(*archive, *entry);
    TOVIK_TRY(content);
    // A digest that is not text is treated like a wrong one, and the error names the file.
    if (!value.is_string() || value.get<std::string>() != *content) {
      return Error(kLocalTestFileMismatchPrefix + key);
    }
  }
  auto entrypoint = manifest_entrypoint(*manifest);
  TOVIK_TRY(entrypoint);
  // The entry point must be one of the keys just checked; run_local_test relies on this for its
  // path and its expected digest.
  if (!files->contains(*entrypoint)) return Error(kLocalTestNoEntrypoint);
  return std::move(*manifest);
}

Result<Json> run_local_test(AppState& app, const DevelopmentRun& run, const AgentLinkSettings& link) {
  auto manifest = inspect_local_test_package(fs::path(run.package), run.package_sha256);
  TOVIK_TRY(manifest);
  auto module_id = manifest_text(*manifest, "module_id");
  TOVIK_TRY(module_id);
  auto version = manifest_text(*manifest, "version");
  TOVIK_TRY(version);
  // The command's id and version must be those of the package, since the manifest's values go on
  // to name the folder and fill the launch request.
  if (*module_id != run.module_id || *version != run.version) return Error(kLocalTestCommandMismatch);
  // The id names a folder; the digest, checked above, is hexadecimal text.
  if (!is_single_folder_name(*module_id)) return Error(kToolFolderNameInvalid);

  TOVIK_TRY(ensure_agent_running(app.server, link));
  // Sent before the install, which may delete the very folder that an earlier test of this build
  // is running from. A refusal ends the run with nothing installed.
  auto stopped = agent_request(stop_request(*module_id, true), link);
  TOVIK_TRY(stopped);
  if (!replied_ok(*stopped)) return refusal(*stopped, kOrdinaryToolRunning);

  auto entrypoint = manifest_entrypoint(*manifest);
  TOVIK_TRY(entrypoint);
  // A key of `files`, so the safe-name rule let it through.
  const std::string entry_path = safe_relative_path(*entrypoint).value_or("");
  // Declared outside the locked block because the hash check and the launch request need them
  // after the lock is released.
  fs::path folder;
  std::vector<Json> components;
  {
    // Covers the file work only; the agent's launch reply is awaited without the lock, so other
    // installs are not held up by it.
    std::lock_guard lock(app.tools.install_lock);
    folder = local_test_folder(app.storage.location.current(), *module_id, run.package_sha256);
    TOVIK_TRY(install_local_build(app, run.package, run.package_sha256, *module_id, *version, entry_path, folder));
    // Written on every run, for a kept build too, so an earlier run that stopped right after the
    // marker does not leave the folder without its record.
    TOVIK_TRY(write_tool_dependencies(folder, *manifest));
    auto ensured = ensure_tool_components(app, *module_id, *manifest);
    TOVIK_TRY(ensured);
    components = std::move(*ensured);
  }

  // The inspection has already made sure that "files" is an object with this key; what is still
  // open here is whether the value is text.
  const Json* expected = member((*manifest)["files"], *entrypoint);
  if (!expected || !expected->is_string()) return Error(kLocalTestNoEntrypointDigest);
  const fs::path executable = join_relative(folder, entry_path);
  auto installed_digest = sha256_file_hex(executable);
  // An unreadable file and a changed one give the same error. For a kept build this is the check
  // that notices an entry point altered since it was installed.
  if (!installed_digest || *installed_digest != expected->get<std::string>()) {
    return Error(kLocalTestEntrypointMismatch);
  }

  const fs::path data = local_test_data_folder(app.storage.location.current(), *module_id, run.package_sha256);
  TOVIK_TRY(storage::create_private_folders(data));

  // Local tests have no icon of their own.
  auto icon = ensure_product_icon_file(app);
  TOVIK_TRY(icon);
  auto icon_text = path_text(*icon);
  TOVIK_TRY(icon_text);
  auto executable_text = path_text(executable);
  TOVIK_TRY(executable_text);
  auto data_text = path_text(data);
  TOVIK_TRY(data_text);
  protocol::Launch launch;
  // A new id for each run, so repeated tests of one build are separate launches.
  launch.launch_id = uuid_v4();
  launch.module_id = *module_id;
  launch.version = *version;
  launch.executable = *executable_text;
  // The manifest's digest, which the installed file was just found to match.
  launch.executable_sha256 = expected->get<std::string>();
  const Json* single = member(*manifest, "single_instance");
  // A missing value, or one that is not a boolean, means a single instance; only an explicit false
  // turns it off.
  launch.single_instance = single && single->is_boolean() ? single->get<bool>() : true;
  launch.development = true;
  launch.data_directory = *data_text;
  launch.icon_path = *icon_text;
  Json request = launch_request(launch);
  // The component records are added to the finished JSON, since the launch record filled in above
  // does not carry them.
  request["components"] = Json(components);
  auto reply = agent_request(request, link);
  TOVIK_TRY(reply);
  if (!replied_ok(*reply)) return refusal(*reply, kLocalTestLaunchFailed);
  const Json* pid = member(*reply, "pid");
  // An accepted launch without a "pid" still succeeds; the reply then holds null in its place.
  return Json{{"module_id", *module_id},
              {"ok", true},
              {"package_sha256", run.package_sha256},
              {"pid", pid ? *pid : Json(nullptr)},
              {"version", *version}};
}

}  // namespace tovik::desktop
