/*
 * Copies a package shipped beside the program into the cache when its digest fits. The destination
 * is checked first, then the candidate places in order, and the first match ends the search.
 * Success also covers the case that nothing was copied, so the caller has to check the destination
 * itself.
 */
#include "desktop/tools/package_seed.h"

#include <system_error>

#include "base/text.h"
#include "desktop/tools/file_digest.h"
#include "platform/file_tree.h"

namespace tovik::desktop {

namespace {

bool is_file(const std::filesystem::path& path) {
  auto info = platform::followed_entry_info(path);
  return info && info->kind == platform::EntryKind::kFile;
}

// The name comes from the platform's catalogue: it must not lead out of
// the kind folder.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

Status seed_package_from_resources(const AppState& app, std::string_view kind, std::string_view file_name,
                                   std::string_view expected_sha256, const std::filesystem::path& destination) {
  if (is_file(destination)) {
    auto digest = sha256_file_hex(destination);
    TOVIK_TRY(digest);
    if (*digest == expected_sha256) return {};
  }
  auto resources = app.resource_dir();
  TOVIK_TRY(resources);
  // An unusable name is no error: the caller goes on as if no copy were there. The resource folder
  // was looked up first, so its error wins.
  if (!is_plain_file_name(file_name)) return {};

  const std::filesystem::path candidates[] = {*resources / "resources" / kind / file_name,
                                              *resources / kind / file_name};
  for (const std::filesystem::path& candidate : candidates) {
    if (!is_file(candidate)) continue;
    auto digest = sha256_file_hex(candidate);
    // A copy with the wrong digest is passed over, so the second place can still supply the right
    // one.
    if (!digest || *digest != expected_sha256) continue;
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return system_error(ec).context("create " + path_text(destination.parent_path()));
    Status copied = platform::copy_file_content(candidate, destination, [](std::string_view) {});
    if (!copied) {
      return std::move(copied).error().context("copy " + path_text(candidate) + " to " + path_text(destination));
    }
    return {};
  }
  return {};
}

}  // namespace tovik::desktop
