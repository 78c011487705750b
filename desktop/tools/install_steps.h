// The file steps that tool and component installs share: the marker that
// makes a version installed, a fresh staging folder, and putting the staged
// folder in the version's place.
//
// What a crash leaves: the staging folder is emptied and made again by the
// next install of the same stem; the version folder is replaced by one
// rename, and its marker is written last, after the companion record, so a
// marked folder is always complete (an unmarked one is replaced by the next
// install). A power loss is not covered: the files are not flushed before
// the marker is written, and a launch checks the digests it relies on.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "desktop/app/app_state.h"

namespace tovik::desktop {

inline constexpr char kVerifiedFileName[] = ".verified";

// The marker holds exactly `digest` (with `trim`: once white space at both
// ends is removed). A missing or unreadable marker, or anything else than a
// regular file, does not.
bool marker_matches(const std::filesystem::path& marker, std::string_view digest, bool trim);

// Writes `text` as the whole file, in place.
Status write_plain_file(const std::filesystem::path& path, std::string_view text);

// Deletes whatever stands at `path` (a folder with its content; a link as
// a link, never its target), then creates the folder with its ancestors.
Status fresh_folder(const std::filesystem::path& path);

// Deletes whatever stands at `folder`, then renames `staging` to it. The
// system's error of the step that failed.
Status put_in_place(const AppState& app, std::string_view what, const std::filesystem::path& staging,
                    const std::filesystem::path& folder);

// Tells the state's install hook (tests) that `what` ("tool", or the
// component id) passed `step`: "package", "staging", "file", "verified",
// "removed", "renamed", "record", "marker".
void install_step(const AppState& app, std::string_view what, std::string_view step);

}  // namespace tovik::desktop
