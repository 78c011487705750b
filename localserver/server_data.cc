/*
 * Stores a local server's port record, accounts and signed release catalogue as JSON files under
 * one folder, and builds that catalogue from a bundle of samples. Reading goes through read_json,
 * after which the record and account readers check the shape of what they got; writing goes
 * through write_json, which hands the whole text to an atomic file write. On import, each package
 * is copied into downloads, measured there, described in a manifest and signed, and releases.json
 * is written at the end. Nothing is kept in memory between calls. Since is_set_up looks only for
 * the server record, that record has to be written after everything else a first start makes.
 */
#include "localserver/server_data.h"

#include <openssl/rand.h>

#include <system_error>

#include "base/digest.h"
#include "base/json/writer.h"
#include "storage/atomic_file.h"

namespace tovik::localserver {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Result<json> read_json(const fs::path& path) {
  auto text = storage::read_utf8_file(path);
  if (!text) return std::move(text).error();
  // With exceptions switched off, malformed or empty text comes back as a discarded value, which
  // the next line turns into an Error.
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return Error("read " + path.string() + ": not JSON");
  return value;
}

Status write_json(const fs::path& path, const json& value) {
  return storage::write_file_atomic(path, tovik::json::pretty(value) + "\n");
}

// A folder the user named may exist already, open to others: it holds the
// server's keys, so it is closed either way.
Status create_private_folder(const fs::path& folder) {
  TOVIK_TRY(storage::create_private_folders(folder));
  std::error_code ec;
  // symlink_status does not follow a link, so a link in the folder's place is refused before the
  // permissions call could act on its target. A failed query also counts as not a folder.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return Error(folder.string() + " is not a folder");
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Error("restrict " + folder.string() + ": " + ec.message());
  return {};
}

Result<std::string> read_bytes(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::move(bytes).error().context("read " + path.string());
  return bytes;
}

// A file name of the bundle: one plain name under a folder of it.
bool is_bundle_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
  // Checks each component, so "icons/a.png" passes while "../a.png" and "icons/../../a.png" are
  // refused.
  for (const auto& part : fs::path(name)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

Status copy_into_downloads(const ServerFiles& files, const fs::path& bundle, const std::string& name) {
  // The same name is joined to both the bundle and downloads, so this one check keeps both the
  // read and the write below their folders.
  if (!is_bundle_name(name)) return Error("samples.json names an unusable file: " + name);
  auto bytes = read_bytes(bundle / name);
  TOVIK_TRY(bytes);
  return storage::write_file_atomic(files.downloads() / name, *bytes);
}

// Completes the manifest but leaves signing to the caller, which must sign only after these three
// members are set. An entry without "package" yields an empty name, which the copy refuses.
Result<json> signed_manifest(const ServerFiles& files, const fs::path& bundle, const json& entry, uint16_t port) {
  const std::string name = entry.value("package", "");
  TOVIK_TRY(copy_into_downloads(files, bundle, name));
  // Digest and size are taken from the copy under downloads, so they describe the file the address
  // points to.
  auto bytes = read_bytes(files.downloads() / name);
  TOVIK_TRY(bytes);
  json manifest = entry.value("manifest", json::object());
  manifest["package_url"] = "https://127.0.0.1:" + std::to_string(port) + "/downloads/" + name;
  manifest["package_sha256"] = sha256_hex(*bytes);
  manifest["package_size"] = bytes->size();
  return manifest;
}

}  // namespace

bool is_set_up(const ServerFiles& files) {
  std::error_code ec;
  // With an error code passed, a path that cannot be examined counts as not set up instead of
  // throwing.
  return fs::exists(files.server_record(), ec);
}

Result<ServerRecord> read_server_record(const ServerFiles& files) {
  auto value = read_json(files.server_record());
  TOVIK_TRY(value);
  // The type test must come before get. A missing port reads as null and fails it, as do -1 and
  // 80.5. The range test keeps the later cast from wrapping: 70000 would otherwise become 4464.
  if (!value->is_object() || !(*value)["port"].is_number_unsigned() || (*value)["port"].get<uint64_t>() > 65535 ||
      (*value)["port"].get<uint64_t>() == 0) {
    return Error("read " + files.server_record().string() + ": no port");
  }
  return ServerRecord{static_cast<uint16_t>((*value)["port"].get<uint64_t>()), value->value("account_email", "")};
}

Status write_server_record(const ServerFiles& files, const ServerRecord& record) {
  return write_json(files.server_record(), json{{"port", record.port}, {"account_email", record.account_email}});
}

Status prepare_folder(const ServerFiles& files) {
  // The outer folder comes first, so it is already closed to others when the folders inside it are
  // made.
  TOVIK_TRY(create_private_folder(files.folder));
  TOVIK_TRY(create_private_folder(files.tls()));
  TOVIK_TRY(create_private_folder(files.diagnostics()));
  return {};
}

Result<std::vector<Account>> read_accounts(const fs::path& path) {
  auto value = read_json(path);
  TOVIK_TRY(value);
  std::vector<Account> accounts;
  if (!value->is_array()) return Error("read " + path.string() + ": not a list of accounts");
  for (json a : *value) {  // a copy: a missing member reads as null
    // is_object has to be tested first, because looking up a name in a string or number throws.
    // One bad entry fails the whole list, so no account is dropped silently; an empty list is
    // valid.
    if (!a.is_object() || !a["email"].is_string() || !a["salt"].is_string() || !a["digest"].is_string() ||
        !a["rounds"].is_number_unsigned()) {
      return Error("read " + path.string() + ": an account without e-mail or password digest");
    }
    accounts.push_back(Account{a["email"], PasswordHash{a["salt"], a["digest"], a["rounds"].get<uint32_t>()},
                               a.value("user", json::object()), std::nullopt});
  }
  return accounts;
}

Status write_accounts(const fs::path& path, const std::map<std::string, Account>& accounts) {
  json list = json::array();
  // The e-mail written is the map's key, which also sets the order of the list. An empty map is
  // written as an empty array, which read_accounts accepts.
  for (const auto& [email, a] : accounts) {
    list.push_back(json{{"email", email},
                        {"salt", a.password.salt_hex},
                        {"digest", a.password.digest_hex},
                        {"rounds", a.password.rounds},
                        {"user", a.user}});
  }
  return write_json(path, list);
}

std::string random_password() {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  while (out.size() < 16) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("no random bytes");
    // Bytes past the last whole multiple of the alphabet would favour its start.
    constexpr unsigned kSize = sizeof kAlphabet - 1;
    // The alphabet has 56 characters and 256 % 56 is 32, so bytes from 224 up are drawn again. The
    // 224 left give each character exactly four bytes; without this the first 32 characters would
    // have five. Byte 60, for example, picks index 4, "e".
    if (byte >= 256 - 256 % kSize) continue;
    out += kAlphabet[byte % kSize];
  }
  return out;
}

Status import_samples(const ServerFiles& files, const fs::path& bundle, uint16_t port, const ReleaseKey& key) {
  auto samples = read_json(bundle / "samples.json");
  if (!samples) return std::move(samples).error().context("read the sample tools");
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  json tools = json::array();
  for (const json& tool : samples->value("tools", json::array())) {
    // Members not handled here pass through unchanged; "releases" and "icon" are replaced by
    // "channels" and "icon_url".
    json out = tool;
    out.erase("releases");
    out.erase("icon");
    if (tool.contains("icon")) {
      TOVIK_TRY(copy_into_downloads(files, bundle, tool["icon"]));
      out["icon_url"] = base + "/downloads/" + tool["icon"].get<std::string>();
    }
    json channels = json::object();
    for (const json& release : tool.value("releases", json::array())) {
      // The port becomes part of the signed manifest through its package address, so a server
      // moved to another port needs the import run again.
      auto manifest = signed_manifest(files, bundle, release, port);
      TOVIK_TRY(manifest);
      json envelope = {{"id", release.value("id", 1)},
                       {"version", release.value("version", "")},
                       {"manifest", *manifest},
                       {"signature", key.sign_manifest(*manifest)}};
      // One envelope goes into every channel the release names. A channel's first use creates a
      // null member, which push_back turns into an array. A release naming no channel is still
      // copied and signed, but does not appear in the tool's entry.
      for (const json& channel : release.value("channels", json::array()))
        channels[channel.get<std::string>()].push_back(envelope);
    }
    out["channels"] = channels;
    tools.push_back(out);
  }
  json components = json::object();
  for (const json& component : samples->value("components", json::array())) {
    auto manifest = signed_manifest(files, bundle, component, port);
    TOVIK_TRY(manifest);
    // Keyed as "id/version", such as "abc/1.2"; a later component with the same pair replaces the
    // earlier one.
    components[component.value("component_id", "") + "/" + component.value("version", "")] =
        json{{"manifest", *manifest}, {"signature", key.sign_manifest(*manifest)}};
  }
  for (const char* asset : {"branding_icon"}) {
    if (samples->contains(asset)) TOVIK_TRY(copy_into_downloads(files, bundle, (*samples)[asset]));
  }
  json releases = {
      {"categories", samples->value("categories", json::array())},
      {"featured_module_ids", samples->value("featured_module_ids", json::array())},
      {"tools", tools},
      {"components", components},
      {"branding_icon_url", samples->contains("branding_icon")
                                ? json(base + "/downloads/" + (*samples)["branding_icon"].get<std::string>())
                                : json()}};
  // Any failure above returns before this write, so an existing releases.json stays as it was,
  // though files already copied remain in downloads.
  return write_json(files.releases(), releases);
}

}  // namespace tovik::localserver
