/*
 * Reads members of a release manifest without assuming their types, and gathers those an install
 * needs into one record. The readers build on each other: member finds the value, text_member and
 * unsigned_member add the type test, and read_release_manifest turns an empty answer into an error
 * or a default.
 */
#include "desktop/tools/tool_records.h"

#include <string>

namespace tovik::desktop {

Error manifest_missing(std::string_view member) { return Error(kManifestMissingPrefix + std::string(member)); }

// The pointer leads into the document, so it holds only while the document lives unchanged.
const Json* member(const Json& document, std::string_view key) {
  if (!document.is_object()) return nullptr;
  auto found = document.find(key);
  return found == document.end() ? nullptr : &*found;
}

const std::string* text_member(const Json& document, std::string_view key) {
  const Json* value = member(document, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<uint64_t> unsigned_member(const Json& document, std::string_view key) {
  const Json* value = member(document, key);
  if (!value) return std::nullopt;
  // Unsigned values are taken first, because 2^63 or more would turn negative in the signed test
  // below. A signed 5 passes, while -1 and 5.0 give nothing.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

Result<ReleaseManifest> read_release_manifest(const Json& manifest) {
  ReleaseManifest out;
  const std::string* sha = text_member(manifest, "package_sha256");
  if (!sha) return manifest_missing("package_sha256");
  out.package_sha256 = *sha;
  const std::string* url = text_member(manifest, "package_url");
  if (!url) return manifest_missing("package_url");
  out.package_url = *url;
  out.package_size = unsigned_member(manifest, "package_size").value_or(0);
  auto entrypoint = manifest_entrypoint(manifest);
  TOVIK_TRY(entrypoint);
  out.entrypoint = std::move(*entrypoint);
  const Json* files = member(manifest, "files");
  // One null covers a missing list, a list that is no object, an entrypoint it does not name and a
  // digest that is not text.
  const std::string* digest = files ? text_member(*files, out.entrypoint) : nullptr;
  if (!digest) return Error(kNoEntrypointDigest);
  out.executable_sha256 = *digest;
  const Json* single = member(manifest, "single_instance");
  out.single_instance = single && single->is_boolean() ? single->get<bool>() : true;
  return out;
}

Result<std::string> manifest_entrypoint(const Json& manifest) {
  const std::string* entrypoint = text_member(manifest, "entrypoint");
  if (!entrypoint) return manifest_missing("entrypoint");
  return *entrypoint;
}

}  // namespace tovik::desktop
