/*
 * Works out which CA file the installation names: installation_ca_file finds the folder of the
 * running program, and read_ca_file reads and resolves the entry there. A missing file or entry is
 * a normal result, while a file that is present but wrong is an error with its path added.
 */
#include "agent/deployment_trust.h"

#include <system_error>

#include "base/json/basics.h"
#include "base/json/record.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "storage/atomic_file.h"

namespace tovik::agent {

namespace {

Result<std::string> read_ca_file(const std::filesystem::path& path) {
  auto text = storage::read_utf8_file(path);
  if (!text) {
    // Absence alone counts as nothing configured; a file that exists but cannot be read is
    // reported.
    if (text.error().has_code(std::errc::no_such_file_or_directory)) return std::string();
    return std::move(text).error();
  }
  auto value = json::parse(*text);
  TOVIK_TRY(value);
  if (!value->is_object())
    return Error("invalid type: " + json::describe_value(*value) + ", expected struct Deployment");
  auto ca = value->find("ca_file");
  if (ca == value->end() || ca->is_null()) return std::string();
  if (!ca->is_string()) return Error("`ca_file` is not text");
  const std::filesystem::path file(ca->get<std::string>());
  // Empty text is returned before the join, which would otherwise yield the folder itself. For
  // /opt/app/deployment.json, "certs/ca.pem" becomes /opt/app/certs/ca.pem.
  if (file.empty() || file.is_absolute()) return file.string();
  return (path.parent_path() / file).string();
}

}  // namespace

Result<std::string> deployment_ca_file(const std::filesystem::path& path) {
  return read_ca_file(path).context("read deployment configuration " + path.string());
}

Result<std::string> installation_ca_file() {
  auto image = platform::process_image_path(platform::current_process_id());
  if (!image) return std::move(image).error().context("find the program's folder");
  return deployment_ca_file(std::filesystem::path(*image).parent_path() / "deployment.json");
}

}  // namespace tovik::agent
