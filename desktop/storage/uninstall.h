// The uninstaller's clean-up and size estimate. Each runs once in a
// short-lived process of its own and finds every folder by itself, from the
// local application-data folder, the settings and storage.json, without a
// running desktop program.
//
// The clean-up deletes nothing that does not look like this product's data
// of the current account: relative paths, links, folders that overlap the
// installation folder and a storage root without the product's marker are
// refused before anything is deleted. Standard mode removes the installed
// tools and components, their packages, the update cache and developer
// mode's tools and approvals; complete mode removes the storage root, the
// account configuration folder and the web data folder whole.
//
// Links are removed as links and never followed or entered: trees are
// walked by folder handle (platform::Folder), so a folder swapped for a link
// between its check and its walk is not entered. Path forms are POSIX ones
// here: a full path is an absolute path and comparison keys are the exact
// bytes of the path's text without trailing "/" (a Windows build replaces
// "/" by "\" and lower-cases the key).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_tree.h"

namespace tovik::desktop {

// Beside the account configuration folder; the window's web view keeps its
// data and cache there.
inline constexpr std::string_view kWebDataFolderName = "com.tovik.pellacor";

// Test seam of the deletions; production leaves both empty.
struct RemovalHooks {
  // Called before each deletion attempt; an error stands for that attempt
  // failing with it.
  std::function<Status(const std::filesystem::path& path, bool is_folder)> fail_attempt;
  // Waits between attempts; empty: sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The first failure ends the clean-up: what was deleted before it stays
// deleted, everything after it stays in place.
Status uninstall_cleanup(bool complete, const RemovalHooks& hooks = {});

// The mebibytes (rounded up) held in the account configuration folder, the
// web data folder and the storage root. Never fails: what cannot be read
// counts as absent or 0.
uint64_t estimate_uninstall_megabytes();

// Whole mebibytes, rounded up; 17592186044415 when the rounding would
// overflow.
uint64_t megabytes_rounded_up(uint64_t bytes);

// The path's text without trailing separators: the clean-up's own
// comparison key, not the storage root's.
std::string cleanup_path_key(const std::filesystem::path& path);
// True when `inner` is `outer` or lies below it (a/b lies inside a, ab does
// not).
bool is_same_or_inside(const std::filesystem::path& outer, const std::filesystem::path& inner);
// The candidates in their order, without those that repeat or lie inside
// another one.
std::vector<std::filesystem::path> collect_cleanup_dirs(const std::vector<std::filesystem::path>& candidates);

// A full path with a parent, and not a link; a missing folder passes.
Status check_cleanup_dir(const std::filesystem::path& folder, std::string_view label);

// Deletes a file, a link (as the link) or a folder tree, each folder after
// everything below it. A missing path is success.
Status remove_tree(const std::filesystem::path& path, const RemovalHooks& hooks = {});

// Deletes one entry of `parent` (a file, a link or an empty folder) in at
// most 5 attempts 120 ms apart; gone already counts as deleted. `path` names
// the entry in the message "无法删除Pellacor数据：{path}".
Status remove_path_with_retry(const platform::Folder& parent, std::string_view name, const std::filesystem::path& path,
                              bool is_folder, const RemovalHooks& hooks);

// True when the listing yields no entry; a listing that cannot be read
// counts as holding one.
bool is_dir_empty(const platform::Folder& folder);

}  // namespace tovik::desktop
