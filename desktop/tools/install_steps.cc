/*
 * Holds the small file operations from which an install is built: clear a path, make an empty
 * folder, swap a staged folder in, and write or compare the marker. Each returns the first error
 * it meets, and the caller sets the order of the steps.
 */
#include "desktop/tools/install_steps.h"

#include <string>
#include <system_error>

#include "base/text.h"
#include "desktop/storage/tree.h"
#include "platform/file_ops.h"
#include "platform/file_tree.h"

namespace tovik::desktop {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

Status remove_entry(const fs::path& path) {
  auto info = platform::entry_info(path);
  // A missing entry counts as already removed, so first installs need no special case.
  if (!info) return {};  // nothing there
  if (info->kind == EntryKind::kFolder) return remove_tree_checked(path);
  return platform::remove_file(path);
}

}  // namespace

bool marker_matches(const fs::path& marker, std::string_view digest, bool trim) {
  // A marker much longer than the digest is no match; it is never read whole.
  const size_t limit = digest.size() + 4096;
  // For a 64-character digest the limit is 4160 bytes; asking for 4161 tells a marker of just that
  // size from a longer one.
  auto text = platform::read_file(marker, platform::Links::kFollow, limit + 1);
  if (!text || text->size() > limit) return false;
  return (trim ? trim_unicode(*text) : std::string_view(*text)) == digest;
}

Status write_plain_file(const fs::path& path, std::string_view text) {
  auto writer = platform::OutputFile::open(path, platform::OutputFile::Mode::kTruncate);
  TOVIK_TRY(writer);
  TOVIK_TRY(writer->write(text));
  // The result of the close is passed on, since a failed write may show only there.
  return writer->close();
}

Status fresh_folder(const fs::path& path) {
  TOVIK_TRY(remove_entry(path));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return system_error(ec);
  return {};
}

Status put_in_place(const AppState& app, std::string_view what, const fs::path& staging, const fs::path& folder) {
  // A rename cannot replace a folder that has content, so the old one goes first; until the rename
  // is done no version stands here.
  TOVIK_TRY(remove_entry(folder));
  install_step(app, what, "removed");
  TOVIK_TRY(platform::rename_entry(staging, folder));
  install_step(app, what, "renamed");
  return {};
}

void install_step(const AppState& app, std::string_view what, std::string_view step) {
  if (app.tools.on_install_step) app.tools.on_install_step(std::string(what) + "/" + std::string(step));
}

}  // namespace tovik::desktop
