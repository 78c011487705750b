#include "platform/user_settings.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "platform/file_ops.h"
#include "platform/posix_fd.h"
#include "platform/private_dir.h"

namespace tovik::platform {
namespace {

using json::Json;

constexpr char kSettingsName[] = "settings.json";
constexpr char kLockName[] = "settings.lock";
constexpr int kNameDraws = 16;

// The whole settings object; none when there is no file yet.
// Read with the strict reader: text that is not UTF-8, a lone surrogate or
// anything after the object makes the file unreadable, never half-read.
Result<std::optional<Json>> load(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (text.error().has_code(std::errc::no_such_file_or_directory)) return std::optional<Json>();
    return std::move(text).error().context("read " + path.string());
  }
  auto doc = json::parse(*text);
  if (!doc) return std::move(doc).error().context("settings file is not valid: " + path.string());
  if (!doc->is_object()) return Error("settings file is not a JSON object: " + path.string());
  return std::optional<Json>(std::move(*doc));
}

Status take_lock(const std::filesystem::path& path, Fd& lock) {
  lock = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return errno_error(errno).context("open " + path.string());
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errno_error(errno).context("lock " + path.string());
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_user_setting(std::string_view name) {
  auto dir = user_private_dir(false);
  if (!dir) {
    if (dir.error().has_code(std::errc::no_such_file_or_directory)) return std::optional<std::string>();
    return std::move(dir).error();
  }
  auto doc = load(*dir / kSettingsName);
  TOVIK_TRY(doc);
  if (!*doc) return std::optional<std::string>();
  auto it = (*doc)->find(std::string(name));
  if (it == (*doc)->end() || !it->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(it->get<std::string>());
}

Status write_user_setting(std::string_view name, std::string_view value) {
  auto dir = user_private_dir(true);
  TOVIK_TRY(dir);
  const std::filesystem::path path = *dir / kSettingsName;
  Fd lock;
  TOVIK_TRY(take_lock(*dir / kLockName, lock));

  auto doc = load(path);
  TOVIK_TRY(doc);
  if (!is_valid_utf8(name) || !is_valid_utf8(value)) return Error("setting name or value is not valid UTF-8");
  Json settings = *doc ? std::move(**doc) : Json::object();
  settings[std::string(name)] = std::string(value);
  const std::string text = json::pretty(settings);

  // Created exclusively under a name with a random part, so nothing planted
  // at a guessed name (a link) is ever written through; a name that is taken
  // is drawn again.
  const std::string stem = ".settings.json." + std::to_string(current_process_id()) + ".";
  for (int draw = 1;; ++draw) {
    const std::filesystem::path temp = *dir / (stem + random_name_part() + ".tmp");
    Status written = write_and_replace(temp, path, text);
    if (written) break;
    if (draw < kNameDraws && written.error().has_code(std::errc::file_exists)) continue;
    return std::move(written).error().context("write " + path.string());
  }
  return {};
}

}  // namespace tovik::platform
