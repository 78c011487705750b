/*
 * Makes the shared components a tool depends on present on disk and returns a launch entry for
 * each. A component whose record, marker and critical files agree is reused without a request.
 * Otherwise a manifest comes from the built-in table or the platform, and the package is obtained,
 * checked, unpacked into staging and moved into place. The marker is written last and reuse
 * depends on it, so an install that stopped earlier is gone through again. Staging and package
 * paths are fixed per component and version, which is why callers must hold the install lock.
 */
#include "desktop/tools/components.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/json/record.h"
#include "base/text.h"
#include "desktop/services/catalog.h"
#include "desktop/tools/component_package.h"
#include "desktop/tools/download_progress.h"
#include "desktop/tools/file_digest.h"
#include "desktop/tools/install_steps.h"
#include "desktop/tools/package_download.h"
#include "desktop/tools/package_seed.h"
#include "desktop/tools/release_signature.h"
#include "desktop/tools/safe_name.h"
#include "desktop/tools/tool_records.h"
#include "platform/file_ops.h"
#include "platform/paths.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

namespace {

struct Place {
  fs::path folder;   // components/<id>/<version>
  fs::path staging;  // components/<id>/<stem>.installing
  fs::path package;  // component-packages/<id>-<version>.tvcomp
};

// The recorded manifest, when it still describes this installation.
std::optional<Json> recorded_manifest(const Place& place, std::string_view id, std::string_view version) {
  auto text = platform::read_file(place.folder / kComponentManifestFileName);
  if (!text) return std::nullopt;
  auto stored = json::parse(*text);
  if (!stored) return std::nullopt;
  const std::string* got_id = text_member(*stored, "component_id");
  const std::string* got_version = text_member(*stored, "version");
  const std::string* architecture = text_member(*stored, "architecture");
  const std::string* digest = text_member(*stored, "package_sha256");
  if (!got_id || *got_id != id || !got_version || *got_version != version || !architecture || *architecture != "x64" ||
      !digest) {
    return std::nullopt;
  }
  // The marker has to agree with the digest in the record, so a record alone, as left by an
  // install stopped between the two writes, is not enough.
  if (!marker_matches(place.folder / kVerifiedFileName, *digest, true)) return std::nullopt;
  // A failed check gives no manifest instead of an error, so ensure_component goes on to reinstall
  // a damaged component.
  if (!verify_critical_files(place.folder, *stored)) return std::nullopt;
  return std::move(*stored);
}

// The base address of component releases: TOVIK_DESKTOP_SERVER, read anew
// for each request, else the deployment's.
std::string release_server(const AppState& app) {
  auto value = platform::get_env("TOVIK_DESKTOP_SERVER");
  // A value that is not valid UTF-8 is passed over in favour of the deployment's address, not
  // reported.
  if (value && is_valid_utf8(*value)) return *value;
  return app.deployment.server;
}

// Returns the manifest only after its signature has verified against the deployment's public key,
// so the package digest the caller later insists on is covered by that signature.
Result<Json> platform_manifest(AppState& app, std::string_view id, std::string_view version) {
  net::HttpRequest request;
  request.url = release_server(app) + "/api/v1/launcher/components/" + std::string(id) + "/" + std::string(version);
  auto response = app.http->send(request);
  TOVIK_TRY(response);
  // Only statuses from 400 to 599 become errors here; the body of any other response goes to the
  // decoder, which has to find an envelope in it.
  if (response->status >= 400 && response->status <= 599) {
    return Error("HTTP status " + std::to_string(response->status) + " for url (" + request.url + ")");
  }
  auto envelope = json::decode<ComponentEnvelope>(response->body);
  TOVIK_TRY(envelope);
  TOVIK_TRY(verify_release_signature(envelope->manifest, envelope->signature, app.deployment.release_public_key));
  return std::move(envelope->manifest);
}

// Seeds or downloads the package and checks its digest; a package of
// another digest is deleted.
Status obtain_package(AppState& app, std::string_view module_id, const Place& place, const std::string& url,
                      const std::string& digest, uint64_t size, const ProgressLabels& labels, bool announce) {
  std::error_code ec;
  fs::create_directories(place.package.parent_path(), ec);
  if (ec) return system_error(ec);
  // Seed and download share one target path, and the digest check below applies to the file there,
  // whichever of them supplied it.
  TOVIK_TRY(seed_package_from_resources(app, kComponentPackagesKind, place.package.filename().string(), digest,
                                        place.package));
  TOVIK_TRY(download_package(app, module_id, url, size, place.package, labels));
  // The built-in path obtains the package twice, first without announcing, so the verify event
  // goes out at most once per component.
  if (announce) {
    emit_download_progress(app, module_id, size, size, "verify", 0, 0, labels.resource_type, labels.resource_name,
                           labels.resource_index, labels.resource_total);
  }
  auto actual = sha256_file_hex(place.package);
  TOVIK_TRY(actual);
  // A wrong copy left behind would sit at the path where the next attempt looks for its package.
  if (*actual != digest) {
    (void)platform::remove_file(place.package);
    return Error(kComponentPackageDigestMismatch);
  }
  return {};
}

// A built-in release has its manifest inside the package, so the package is obtained first and
// checked against the table's digest before the manifest is read. The three package members are
// then set from the table, replacing any the package carries, which lets ensure_component treat
// the result like a platform manifest.
Result<Json> builtin_manifest(AppState& app, std::string_view module_id, const Place& place,
                              const BuiltinComponent& row, std::string_view id, std::string_view version,
                              const ProgressLabels& labels) {
  TOVIK_TRY(
      obtain_package(app, module_id, place, row.package_url, row.package_sha256, row.package_size, labels, false));
  auto document = read_component_package_manifest(place.package, id, version);
  TOVIK_TRY(document);
  if (!document->is_object()) return Error(kComponentPackageManifestInvalid);
  (*document)["package_url"] = row.package_url;
  (*document)["package_sha256"] = row.package_sha256;
  (*document)["package_size"] = row.package_size;
  return std::move(*document);
}

}  // namespace

std::vector<BuiltinComponent> BUILTIN_COMPONENTS(const Deployment& deployment) {
  std::vector<BuiltinComponent> rows;
  for (const BuiltinComponentRow& row : kBuiltinComponentRows) {
    const std::string id(row.component_id);
    // Digest and size are looked up by component id alone, so a deployment entry applies to
    // whatever version the row names.
    auto digest = deployment.component_digests.find(id);
    auto size = deployment.component_sizes.find(id);
    rows.push_back({id, std::string(row.version), builtin_component_url(deployment.download_host, id, row.version),
                    digest == deployment.component_digests.end() ? std::string() : digest->second,
                    size == deployment.component_sizes.end() ? 0 : size->second});
  }
  return rows;
}

Result<std::vector<Json>> ensure_tool_components(AppState& app, std::string_view module_id, const Json& manifest) {
  const Json* dependencies = member(manifest, "dependencies");
  const Json empty = Json::array();
  // `deps` is a reference, so the empty array it may fall back to is a named local that lives as
  // long as the loop.
  const Json& deps = dependencies && dependencies->is_array() ? *dependencies : empty;
  const Json* schema = member(manifest, "schema_version");
  // A manifest of another schema version, or with none, may go without dependencies and gets an
  // empty list.
  if (schema && schema->is_number_integer() && schema->get<int64_t>() == 2 && deps.empty()) {
    return Error(kComponentsNeedDependencies);
  }
  std::vector<Json> launches;
  for (size_t i = 0; i < deps.size(); ++i) {
    const std::string* id = text_member(deps[i], "component_id");
    if (!id) return manifest_missing("component_id");
    const std::string* version = text_member(deps[i], "version");
    if (!version) return manifest_missing("version");
    // Labels count from 1: three dependencies run from 1 of 3 to 3 of 3. The first failure ends
    // the loop, but components installed before it stay on disk.
    auto launch = ensure_component(app, module_id, *id, *version, i + 1, deps.size());
    TOVIK_TRY(launch);
    launches.push_back(std::move(*launch));
  }
  return launches;
}

Result<Json> ensure_component(AppState& app, std::string_view module_id, std::string_view id, std::string_view version,
                              uint64_t index, uint64_t total) {
  // If the staging name equalled the version, both would be one path and unpacking would take
  // place in the installed folder itself.
  if (!is_single_folder_name(id) || !is_single_folder_name(version) || staging_name(version) == version) {
    return Error(kComponentFolderNameInvalid);
  }
  const fs::path root = app.storage.location.current();
  const fs::path id_folder = root / "components" / fs::path(std::string(id));
  // For tovik-media-kit-x64 at 1.0.0 the folder is components/tovik-media-kit-x64/1.0.0 and the
  // package is component-packages/tovik-media-kit-x64-1.0.0.tvcomp.
  const Place place{id_folder / fs::path(std::string(version)), id_folder / fs::path(staging_name(version)),
                    root / "component-packages" / fs::path(std::string(id) + "-" + std::string(version) + ".tvcomp")};
  const ProgressLabels labels{"component", std::string(id), index, total};
  const std::string what(id);

  // recorded_manifest has just hashed the critical files, so the entry is built from the manifest
  // without hashing them again.
  if (auto recorded = recorded_manifest(place, id, version)) return component_launch_entry(place.folder, *recorded);

  const auto rows = BUILTIN_COMPONENTS(app.deployment);
  // Id and version must both match. tovik-media-kit-x64 at 1.0.1 finds no row, since the table
  // lists 1.0.0, and is asked of the platform.
  auto row = std::find_if(rows.begin(), rows.end(),
                          [&](const BuiltinComponent& r) { return r.component_id == id && r.version == version; });
  auto manifest = row != rows.end() ? builtin_manifest(app, module_id, place, *row, id, version, labels)
                                    : platform_manifest(app, id, version);
  TOVIK_TRY(manifest);

  const std::string* got_id = text_member(*manifest, "component_id");
  const std::string* got_version = text_member(*manifest, "version");
  const std::string* architecture = text_member(*manifest, "architecture");
  // A verified signature shows who issued a manifest, not that it answers this request, so the
  // identity is compared here as well.
  if (!got_id || *got_id != id || !got_version || *got_version != version || !architecture || *architecture != "x64") {
    return Error(kComponentReleaseMismatch);
  }
  const std::string* digest = text_member(*manifest, "package_sha256");
  if (!digest) return manifest_missing("package_sha256");
  const std::string* url = text_member(*manifest, "package_url");
  if (!url) return manifest_missing("package_url");
  // A missing size becomes 0 and is no error; acceptance of the package rests on the digest.
  const uint64_t size = unsigned_member(*manifest, "package_size").value_or(0);

  // Installed files that fit the new manifest: only the record was missing
  // or stale.
  if (marker_matches(place.folder / kVerifiedFileName, *digest, true) &&
      verify_critical_files(place.folder, *manifest)) {
    // With the record rewritten, the next call can return early and needs no new manifest.
    TOVIK_TRY(write_component_manifest(place.folder, *manifest));
    return component_launch_entry(place.folder, *manifest);
  }

  // For a built-in release this goes over the package builtin_manifest already obtained, this time
  // announcing the check.
  TOVIK_TRY(obtain_package(app, module_id, place, *url, *digest, size, labels, true));
  install_step(app, what, "package");
  // The work up to put_in_place happens in staging, so a failure before that leaves the installed
  // folder as it was.
  TOVIK_TRY(fresh_folder(place.staging));
  install_step(app, what, "staging");
  emit_download_progress(app, module_id, size, size, "install", 0, 0, labels.resource_type, labels.resource_name,
                         labels.resource_index, labels.resource_total);
  TOVIK_TRY(extract_component_package(place.package, place.staging, id, version, *manifest,
                                      [&](const fs::path&) { install_step(app, what, "file"); }));
  install_step(app, what, "verified");
  TOVIK_TRY(put_in_place(app, what, place.staging, place.folder));
  // The record before the marker: a marked folder is a complete one.
  TOVIK_TRY(write_component_manifest(place.folder, *manifest));
  install_step(app, what, "record");
  // The marker holds the package digest, which recorded_manifest later compares with
  // package_sha256 in the record.
  TOVIK_TRY(write_plain_file(place.folder / kVerifiedFileName, *digest));
  install_step(app, what, "marker");
  return component_launch_entry(place.folder, *manifest);
}

}  // namespace tovik::desktop
