/*
 * Turns the updater's release into a DesktopUpdate and decides whether a cached file is that
 * release's installer. parse_update_release reads extra members from the raw JSON and refuses a
 * release without a usable digest; the path helpers name the cache locations.
 * verify_update_installer checks size, SHA-256 and minisign signature, in that order, and returns
 * the bytes it checked. The signature text is decoded only there, so a malformed one surfaces at
 * verification, not at parsing.
 */
#include "desktop/update/release.h"

#include <algorithm>

#include "base/base64.h"
#include "base/digest.h"
#include "base/text.h"
#include "desktop/app/deployment.h"
#include "desktop/update/minisign.h"
#include "platform/file_ops.h"
#include "platform/file_tree.h"

namespace tovik::desktop {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The configured value is Base64 around a whole minisign key text, whose second line is Base64
// again, so decoding happens twice.
Result<MinisignPublicKey> update_key(const Deployment& deployment) {
  if (deployment.update_public_key.empty()) return Error(std::string(kNoUpdateKey));
  auto text = base64_decode(deployment.update_public_key);
  TOVIK_TRY(text);
  if (!is_valid_utf8(*text)) return Error("the key is not UTF-8 text").context(std::string(kUpdateKeyInvalid));
  auto key = parse_minisign_public_key(*text);
  if (!key) return std::move(key).error().context(std::string(kUpdateKeyInvalid));
  return key;
}

Result<MinisignSignature> release_signature(std::string_view signature) {
  auto text = base64_decode(signature);
  if (!text) return std::move(text).error().context(std::string(kSignatureFormInvalid));
  if (!is_valid_utf8(*text))
    return Error("the signature is not UTF-8 text").context(std::string(kSignatureFormInvalid));
  auto parsed = parse_minisign_signature(*text);
  if (!parsed) return std::move(parsed).error().context(std::string(kSignatureFormInvalid));
  return parsed;
}

}  // namespace

Result<DesktopUpdate> parse_update_release(UpdaterRelease release) {
  const json::Json& raw = release.raw_json;
  // Looks into release through raw, so it is usable only until release is moved at the end.
  auto member = [&](const char* key) -> const json::Json* {
    if (!raw.is_object()) return nullptr;
    auto it = raw.find(key);
    return it == raw.end() ? nullptr : &*it;
  };
  const json::Json* sha = member("sha256");
  if (!sha || !sha->is_string()) return Error(std::string(kNoValidDigest));
  std::string digest = sha->get<std::string>();
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex_digit)) {
    return Error(std::string(kNoValidDigest));
  }
  // verify_update_installer compares digests as text, so upper-case digits are folded to one case
  // first.
  std::transform(digest.begin(), digest.end(), digest.begin(), lower);

  DesktopUpdate out;
  out.status.version = release.version;
  out.status.notes = release.notes.value_or("");
  if (const json::Json* m = member("mandatory"); m && m->is_boolean()) out.status.mandatory = m->get<bool>();
  out.status.channel = "stable";
  if (const json::Json* c = member("channel"); c && c->is_string()) out.status.channel = c->get<std::string>();
  // A missing, negative or fractional size is ignored. The signed read happens only for numbers
  // not stored as unsigned, so a very large unsigned size is not mistaken for a negative one.
  if (const json::Json* s = member("size");
      s && s->is_number_integer() && (s->is_number_unsigned() || s->get<int64_t>() >= 0)) {
    out.status.size = s->get<uint64_t>();
  }
  out.download_url = release.download_url;
  out.signature = release.signature;
  out.sha256 = std::move(digest);
  out.release = std::move(release);
  return out;
}

std::filesystem::path update_installer_path(const std::filesystem::path& cache, std::string_view version) {
  // Replaces each other byte with an underscore, so version 1.2.0+7 gets the folder 1.2.0_7.
  // Distinct versions can therefore share a folder, and verification has to tell their installers
  // apart.
  std::string folder(version);
  for (char& c : folder) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!keep) c = '_';
  }
  return cache / folder / kInstallerFileName;
}

std::filesystem::path update_partial_path(const std::filesystem::path& installer) {
  return installer.parent_path() / kInstallerPartName;
}

Result<VerifiedInstaller> verify_update_installer(const std::filesystem::path& installer, const DesktopUpdate& update,
                                                  const Deployment& deployment) {
  auto info = platform::followed_entry_info(installer);
  if (!info) {
    // Only an absent file gets the missing-installer text; other lookup errors pass through.
    if (info.error().has_code(std::errc::no_such_file_or_directory)) return Error(std::string(kInstallerMissing));
    return std::move(info).error();
  }
  const uint64_t size = update.status.size;
  // A wrong size is found here without reading the file; a size of 0 means unknown and skips both
  // size checks.
  if (size != 0 && info->size != size) return Error(std::string(kInstallerSizeWrong));
  // One read: every check below is made on these bytes, and these bytes
  // are what runs.
  auto bytes = platform::read_file(installer);
  TOVIK_TRY(bytes);
  // The file can change between the lookup and the read, so the size is checked again on the bytes
  // held.
  if (size != 0 && bytes->size() != size) return Error(std::string(kInstallerSizeWrong));
  if (sha256_hex(*bytes) != update.sha256) return Error(std::string(kInstallerDigestWrong));
  auto signature = release_signature(update.signature);
  TOVIK_TRY(signature);
  auto key = update_key(deployment);
  TOVIK_TRY(key);
  Status verified = verify_minisign(*key, *signature, *bytes);
  if (!verified) return std::move(verified).error().context(std::string(kSignatureRejected));
  return VerifiedInstaller{std::move(*bytes)};
}

}  // namespace tovik::desktop
