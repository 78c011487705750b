// Names from packages and manifests that become paths below a folder: zip
// entry names, the keys of a manifest's `files`, an entry point, a
// component's critical files; and the ids and versions that name folders.
//
// The rule reads a name as text, the way Windows splits it, because
// std::filesystem on POSIX sees nothing special in "C:" or "\", and on POSIX
// `folder / "/abs"` replaces the whole path. Package names are checked here,
// never by joining first and looking afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::desktop {

// The name as a relative path below an archive's root, its parts joined
// with "/" after lexical normalisation ("a/./b" and "a/../b" give "a/b" and
// "b"; "." and empty parts vanish, so a folder name's trailing separator
// does too). None when the name is unsafe: it holds a NUL byte, begins with
// a separator ("/x", "\x", "\\srv\x") or a drive ("C:", "C:x"; also once
// normalised: "./C:x"), or a ".." climbs above the root. A safe name may
// come out empty ("./", "a/..").
std::optional<std::string> safe_relative_path(std::string_view name);

// `folder` joined with a path that safe_relative_path gave.
std::filesystem::path join_relative(const std::filesystem::path& folder, std::string_view relative);

// True when the name is "/"-or-"\"-terminated: a folder entry of a zip.
bool names_folder(std::string_view name);

// A module id, component id or version names exactly one folder: not empty,
// not "." or "..", without "/", "\", ":" or a NUL byte (which the system
// calls would cut the path at).
bool is_single_folder_name(std::string_view name);

// The staging folder of a version folder: the name with the part after its
// last dot replaced by "installing", or ".installing" appended when it has
// none ("1.2.3" stages in "1.2.installing", "2" in "2.installing"). A name
// that begins with its only dot has no such part (".5" -> ".5.installing").
std::string staging_name(std::string_view version);

}  // namespace tovik::desktop
