#include "storage/atomic_file.h"

#include <atomic>
#include <system_error>

#include "base/text.h"
#include "platform/file_ops.h"
#include "platform/file_tree.h"

namespace tovik::storage {
namespace {

std::atomic<uint64_t> temp_counter{0};

}  // namespace

std::string atomic_temp_name(const std::filesystem::path& target, uint64_t counter) {
  std::string name = target.filename().string();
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
  return write_file_atomic_via(target, parent / atomic_temp_name(target, temp_counter.fetch_add(1)), bytes);
}

Status write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view bytes) {
  platform::ReplaceStep failed{};
  Status written = platform::write_and_replace(temp, target, bytes, &failed);
  if (written) return {};
  return std::move(written).error().context(failed == platform::ReplaceStep::kWrite ? "write " + path_text(temp)
                                                                                    : "replace " + path_text(target));
}

Status remove_file_if_exists(const std::filesystem::path& path) { return platform::remove_file(path); }

Result<std::string> read_utf8_file(const std::filesystem::path& path, platform::Links links) {
  auto bytes = platform::read_file(path, links);
  TOVIK_TRY(bytes);
  if (!is_valid_utf8(*bytes)) return Error("file content is not valid UTF-8");
  return bytes;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  return read_utf8_file(path).context("read " + path_text(path));
}

Result<std::optional<std::string>> read_record_text(const std::filesystem::path& file) {
  auto info = platform::followed_entry_info(file);
  if (!info || info->kind != platform::EntryKind::kFile) return std::optional<std::string>();
  auto text = read_utf8_file(file);
  TOVIK_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

}  // namespace tovik::storage
