/*
 * Builds zip archives in memory, along with the JSON manifests that go into them. build_zip
 * appends each item's local header and data to one string while it collects the matching central
 * directory in a second, then joins the two and closes with the end record. Both package functions
 * share a helper that puts the manifest first and passes the files on to build_zip. Packing does
 * not compare the manifest with the files, so a caller must make the manifest from the same file
 * map that it packs.
 */
#include "localserver/package_writer.h"

#include <stdexcept>

#include <zlib.h>

#include "base/digest.h"

namespace tovik::localserver {

namespace {

// Zip fields are little-endian, so the low byte goes first whatever the host's byte order: 0x0314
// becomes the bytes 14 03. Bits above the sixteenth are dropped without an error.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string raw_deflate(const std::string& content) {
  z_stream zs{};
  // Negative window bits make zlib emit a bare deflate stream without its own header and checksum,
  // which is the form that zip method 8 stores.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  // The bound covers the worst case for these settings, so one Z_FINISH call has room to end the
  // stream; total_out then trims the slack.
  std::string out(deflateBound(&zs, content.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string build_zip(const std::vector<ZipItem>& items) {
  std::string out;
  std::string central;
  for (const ZipItem& item : items) {
    const std::string data = item.deflate ? raw_deflate(item.content) : item.content;
    // Taken over the uncompressed content even when the data is deflated, as the zip format
    // requires.
    const uint32_t crc = item.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(item.content.data()), static_cast<uInt>(item.content.size()))));
    const uint32_t size = static_cast<uint32_t>(item.declared_size.value_or(item.content.size()));
    const uint32_t method = item.method.value_or(item.deflate ? 8 : 0);
    // Read before the local header is appended, because the central entry must point at that
    // header's first byte: 0 for the first item.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, item.flags);
    put16(out, method);
    put16(out, 0);     // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc);
    // The real length of the stored bytes, with no override, so a reader can still step to the
    // next header when the uncompressed size is a false one.
    put32(out, static_cast<uint32_t>(data.size()));
    put32(out, size);
    put16(out, static_cast<uint32_t>(item.name.size()));
    put16(out, 0);
    out += item.name;
    out += data;

    put32(central, 0x02014b50);
    put16(central, 0x0314);  // made by: Unix, 2.0
    put16(central, 20);
    put16(central, item.flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(data.size()));
    put32(central, size);
    put16(central, static_cast<uint32_t>(item.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode sits in the high half of the field: 0100644 is 0x81a4, which gives 0x81a40000.
    put32(central, item.mode << 16);
    put32(central, offset);
    central += item.name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(items.size()));
  put16(out, static_cast<uint32_t>(items.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

std::string sha256_of(const std::string& bytes) { return sha256_hex(bytes); }

nlohmann::json file_digests_of(const PackageFiles& files) {
  // Set to an object first, so that an empty file map gives {} and not null.
  nlohmann::json digests = nlohmann::json::object();
  for (const auto& [path, content] : files) digests[path] = sha256_of(content);
  return digests;
}

namespace {

std::string package_with(const char* manifest_name, const nlohmann::json& manifest, const PackageFiles& files) {
  std::vector<ZipItem> items{{manifest_name, manifest.dump()}};
  const std::string entrypoint =
      manifest.is_object() && manifest.contains("entrypoint") && manifest["entrypoint"].is_string()
          ? manifest["entrypoint"].get<std::string>()
          : "";
  for (const auto& [path, content] : files) {
    ZipItem item{path, content};
    if (path == entrypoint) item.mode = 0100755;
    items.push_back(std::move(item));
  }
  return build_zip(items);
}

}  // namespace

std::string tool_package(const nlohmann::json& manifest, const PackageFiles& files) {
  return package_with("tovik-module.json", manifest, files);
}

nlohmann::json module_manifest(const std::string& module_id, const std::string& version, const PackageFiles& files,
                               const std::string& entrypoint, const std::optional<nlohmann::json>& dependencies) {
  // Version 2 goes with the presence of the dependencies key: an empty array passed by the caller
  // still counts as given.
  nlohmann::json manifest = {{"schema_version", dependencies ? 2 : 1},
                             {"protocol", "tovik-agent/1"},
                             {"architecture", "x64"},
                             {"module_id", module_id},
                             {"version", version},
                             {"entrypoint", entrypoint},
                             {"files", file_digests_of(files)}};
  if (dependencies) manifest["dependencies"] = *dependencies;
  return manifest;
}

std::string component_package(const nlohmann::json& manifest, const PackageFiles& files) {
  return package_with("tovik-component.json", manifest, files);
}

nlohmann::json component_manifest(const std::string& id, const std::string& version, const PackageFiles& files,
                                  const std::vector<std::string>& critical_files) {
  return {{"component_id", id},
          {"version", version},
          {"architecture", "x64"},
          {"files", file_digests_of(files)},
          {"critical_files", critical_files}};
}

}  // namespace tovik::localserver
