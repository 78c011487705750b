/*
 * Reads deployment.json from the folder of the running executable and lays its members over the
 * built-in values. The whole file is decoded first; apply then takes the members in turn and tests
 * addresses, keys and digests before copying them. The first bad member ends the read with an
 * error, and the partly changed Deployment is dropped. A file that does not exist gives the plain
 * built-in values, while other read failures are errors.
 */
#include "desktop/app/deployment.h"

#include <optional>
#include <system_error>

#include "base/base64.h"
#include "base/json/record.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

namespace {

// Optional members tell an absent key, which leaves the built-in value alone, from one given as
// empty text.
struct DeploymentFile {
  std::optional<std::string> server;
  std::optional<std::string> download_host;
  std::optional<std::string> release_public_key;
  std::optional<std::string> update_public_key;
  std::optional<std::map<std::string, std::string>> component_digests;
  std::optional<std::map<std::string, uint64_t>> component_sizes;
  std::optional<std::string> ca_file;
};

constexpr auto json_record(std::type_identity<DeploymentFile>) {
  using namespace json;
  using F = DeploymentFile;
  return record<F>("Deployment", field("server", &F::server), field("download_host", &F::download_host),
                   field("release_public_key", &F::release_public_key),
                   field("update_public_key", &F::update_public_key), field("component_digests", &F::component_digests),
                   field("component_sizes", &F::component_sizes), field("ca_file", &F::ca_file));
}

// Uppercase digits are refused because the system's own digests are lowercase text, which an
// uppercase digest would never equal.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status check_server(const std::string& server) {
  auto url = parse_url(server);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty()) {
    return Error("`server` is not an http or https address: " + server);
  }
  return {};
}

Status check_download_host(const std::string& host) {
  // The fixed address is only a carrier: the host is set into it and read back, and a text that
  // comes back changed was not in its normal form.
  auto url = parse_url("https://example.invalid/");
  if (!url || !url->set_host(host) || *url->host != host || host.empty()) {
    return Error("`download_host` is not a host name in its normal form: " + host);
  }
  return {};
}

Status check_release_key(const std::string& key) {
  auto bytes = base64_decode(key);
  // The length is that of the decoded bytes: 32 bytes are 44 Base64 characters, the last one being
  // padding.
  if (!bytes || bytes->size() != 32) {
    return Error("`release_public_key` is not the Base64 text of a 32-byte Ed25519 public key");
  }
  return {};
}

// Tests the Base64 layer alone; the decoded text is dropped and the member is kept as it was
// given.
Status check_update_key(const std::string& key) {
  auto text = base64_decode(key);
  if (!text) return std::move(text).error().context("`update_public_key` is not Base64 text");
  return {};
}

Status apply(const DeploymentFile& file, const std::filesystem::path& folder, Deployment& out) {
  if (file.server) {
    TOVIK_TRY(check_server(*file.server));
    out.server = *file.server;
  }
  if (file.download_host) {
    TOVIK_TRY(check_download_host(*file.download_host));
    out.download_host = *file.download_host;
  }
  if (file.release_public_key) {
    TOVIK_TRY(check_release_key(*file.release_public_key));
    out.release_public_key = *file.release_public_key;
  }
  if (file.update_public_key) {
    TOVIK_TRY(check_update_key(*file.update_public_key));
    out.update_public_key = *file.update_public_key;
  }
  if (file.component_digests) {
    for (const auto& [id, digest] : *file.component_digests) {
      // The id must already be in the built-in map, so the file can replace a digest but not add a
      // component, and a misspelt id is an error instead of being ignored.
      auto it = out.component_digests.find(id);
      if (it == out.component_digests.end()) return Error("`component_digests`: no built-in component " + id);
      if (!is_lower_hex_digest(digest)) {
        return Error("`component_digests`: the digest of " + id + " is not 64 lowercase hexadecimal digits");
      }
      it->second = digest;
    }
  }
  if (file.component_sizes) {
    for (const auto& [id, size] : *file.component_sizes) {
      // Sizes are looked up apart from the digests, so giving only one of the two members leaves
      // the other at its built-in values.
      auto it = out.component_sizes.find(id);
      if (it == out.component_sizes.end()) return Error("`component_sizes`: no built-in component " + id);
      it->second = size;
    }
  }
  if (file.ca_file) {
    const std::filesystem::path ca(*file.ca_file);
    // A relative ca.pem becomes ca.pem in the deployment file's folder. An empty path stays empty,
    // since joining it would name the folder and no longer select the system's roots.
    out.ca_file = ca.empty() || ca.is_absolute() ? ca : folder / ca;
  }
  return {};
}

Result<Deployment> read(const std::filesystem::path& path) {
  Deployment deployment;
  auto text = storage::read_utf8_file(path);
  if (!text) {
    if (text.error().has_code(std::errc::no_such_file_or_directory)) return deployment;
    return std::move(text).error();
  }
  auto file = json::decode<DeploymentFile>(*text);
  TOVIK_TRY(file);
  TOVIK_TRY(apply(*file, path.parent_path(), deployment));
  return deployment;
}

}  // namespace

std::string Deployment::api_host() const {
  auto url = parse_url(server);
  // A server that does not parse or has no host gives empty text, not an error.
  return url && url->host ? *url->host : std::string();
}

Result<Deployment> read_deployment(const std::filesystem::path& path) {
  return read(path).context("read deployment configuration " + path_text(path));
}

Result<std::filesystem::path> program_folder() {
  // Taken from the process image, so the folder the program was started from does not matter.
  auto image = platform::process_image_path(platform::current_process_id());
  if (!image) return std::move(image).error().context("find the program's folder");
  return std::filesystem::path(*image).parent_path();
}

Result<Deployment> load_deployment() {
  auto folder = program_folder();
  TOVIK_TRY(folder);
  return read_deployment(*folder / kDeploymentFileName);
}

}  // namespace tovik::desktop
