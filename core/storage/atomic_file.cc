/*
 * Replaces a file by writing a temporary in the target's own folder and then putting it in the
 * target's place, so a failed write of the new bytes leaves the old content untouched. Each failed
 * step removes the temporary and adds its own context to the error. Reads hand back a file's bytes
 * only when they are valid UTF-8.
 */
#include "core/storage/atomic_file.h"

#include <atomic>
#include <system_error>

#include "core/text.h"
#include "platform/file_ops.h"

namespace tovik::storage {
namespace {

std::atomic<uint64_t> temp_counter{0};

}  // namespace

std::string atomic_temp_name(const std::filesystem::path& target, uint64_t counter) {
  std::string name = target.filename().string();
  // Process 41 with counter 7 turns session.dat into .session.dat.41.7.tmp; a name that cannot be
  // used as text becomes tovik-data.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "tovik-data";
  return "." + name + "." + std::to_string(platform::current_process_id()) + "." + std::to_string(counter) + ".tmp";
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return system_error(ec).context("create " + path_text(parent));
  }
  // The counter keeps apart the temporaries of concurrent writers in one process, the process id
  // those of different processes.
  const std::filesystem::path temp = parent / atomic_temp_name(target, temp_counter.fetch_add(1));

  Status written = platform::write_file_synced(temp, bytes);
  if (!written) {
    (void)platform::remove_file(temp);
    return std::move(written).error().context("write " + path_text(temp));
  }
  Status replaced = platform::replace_file_write_through(temp, target);
  if (!replaced) {
    (void)platform::remove_file(temp);
    return std::move(replaced).error().context("replace " + path_text(target));
  }
  return {};
}

Status remove_file_if_exists(const std::filesystem::path& path) { return platform::remove_file(path); }

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  TOVIK_TRY(bytes);
  if (!is_valid_utf8(*bytes)) return Error("file content is not valid UTF-8");
  return bytes;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  return read_utf8_file(path).context("read " + path_text(path));
}

}  // namespace tovik::storage
