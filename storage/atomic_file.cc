/*
 * Replaces files whole through a temporary file beside the target and reads the program's files
 * back under different limits. A write makes the parent folder, builds a temporary name from
 * process id, counter and random digits, and leaves writing and renaming to
 * platform::write_and_replace, whose failed step decides the error context. The name builder and
 * is_atomic_temp_name describe the same format and must change together. The counter is the only
 * state shared between calls.
 */
#include "storage/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include "base/text.h"
#include "platform/file_ops.h"
#include "platform/file_tree.h"

namespace tovik::storage {
namespace {

std::atomic<uint64_t> temp_counter{0};

// Only someone who keeps planting names could make every draw collide.
constexpr int kNameDraws = 16;

// Removes a run of at least one character of `allowed` from the front.
bool take_run(std::string_view& text, std::string_view allowed) {
  // When every character is allowed the search gives npos; min turns that into the whole length.
  const size_t n = std::min(text.find_first_not_of(allowed), text.size());
  text.remove_prefix(n);
  return n > 0;
}

// Consumes `part` only on a match; otherwise `text` is left as it was, so checks can be chained.
bool take(std::string_view& text, std::string_view part) {
  if (!text.starts_with(part)) return false;
  text.remove_prefix(part.size());
  return true;
}

// Needs a failed status: it reads the error without checking. The path named is the one the failed
// step worked on, the temporary file for a write and the target for anything else.
Status with_step_context(Status failed, platform::ReplaceStep step, const std::filesystem::path& temp,
                         const std::filesystem::path& target) {
  return std::move(failed).error().context(step == platform::ReplaceStep::kWrite ? "write " + path_text(temp)
                                                                                 : "replace " + path_text(target));
}

}  // namespace

// For "a/queue.json", process 42 and counter 3 the result is ".queue.json.42.3.". A path ending in
// a slash has an empty file name and so gets the substitute.
std::string atomic_temp_prefix(const std::filesystem::path& target, uint64_t counter) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "tovik-data";
  return "." + name + "." + std::to_string(platform::current_process_id()) + "." + std::to_string(counter) + ".";
}

bool is_atomic_temp_name(std::string_view name, std::string_view target_name) {
  constexpr std::string_view kDigits = "0123456789";
  // Each take strips its part from the front, so the order here is the order of the name. The
  // target's name is matched whole, which lets it contain dots and digits itself.
  if (!take(name, ".") || !take(name, target_name) || !take(name, ".") || !take_run(name, kDigits) ||
      !take(name, ".") || !take_run(name, kDigits) || !take(name, ".")) {
    return false;
  }
  // The dot before "tmp" is already consumed, so this is the form without random digits.
  if (name == "tmp") return true;
  // Twelve characters ending in ".tmp" leave exactly eight for the digits, as in "0a1b2c3d.tmp";
  // the run stops at the dot, which is no digit.
  return name.size() == 12 && take_run(name, "0123456789abcdef") && name == ".tmp";
}

Status create_private_folders(const std::filesystem::path& folder) {
  return platform::create_folders(folder).context("create " + path_text(folder));
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path parent = target.parent_path();
  // A bare name such as "queue.json" has no parent; the temporary name then stays relative too.
  if (!parent.empty()) TOVIK_TRY(create_private_folders(parent));
  const std::string prefix = atomic_temp_prefix(target, temp_counter.fetch_add(1));
  // The loop ends only by returning. The counter is drawn once before it, so a new draw changes
  // just the random part.
  for (int draw = 1;; ++draw) {
    const std::filesystem::path temp = parent / (prefix + platform::random_name_part() + ".tmp");
    platform::ReplaceStep failed{};
    Status written = platform::write_and_replace(temp, target, bytes, &failed);
    if (written) return {};
    const bool write_step = failed == platform::ReplaceStep::kWrite;
    // Only a taken temporary name is worth another draw. Any other error, or the same one on the
    // sixteenth draw, goes to the caller.
    if (write_step && draw < kNameDraws && written.error().has_code(std::errc::file_exists)) continue;
    return with_step_context(std::move(written), failed, temp, target);
  }
}

Status write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view bytes) {
  // The only writer of the target finds at most a crash's leftover here, or
  // a link someone planted: removed, never written through.
  (void)platform::remove_file(temp);
  // The name is fixed, so there is no second draw: a failure is reported at once.
  platform::ReplaceStep failed{};
  Status written = platform::write_and_replace(temp, target, bytes, &failed);
  if (written) return {};
  return with_step_context(std::move(written), failed, temp, target);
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

Result<std::string> read_bounded_file(const std::filesystem::path& path, size_t limit) {
  // The extra byte tells a full file from one too long: with a limit of 10, ten bytes pass and an
  // eleventh makes the check below fail.
  auto bytes = platform::read_file(path, platform::Links::kFollow, limit + 1);
  TOVIK_TRY(bytes);
  if (bytes->size() > limit) return Error("file is larger than " + std::to_string(limit) + " bytes");
  return bytes;
}

Result<std::optional<std::string>> read_record_text(const std::filesystem::path& file) {
  auto info = platform::followed_entry_info(file);
  // Failing metadata counts as no record, not as an error. A file that disappears after this check
  // gives a read error instead.
  if (!info || info->kind != platform::EntryKind::kFile) return std::optional<std::string>();
  auto text = read_utf8_file(file);
  TOVIK_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

}  // namespace tovik::storage
