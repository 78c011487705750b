// Packages the installer placed beside the program, copied into the cache
// so that a first launch needs no download.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "desktop/app/app_state.h"

namespace tovik::desktop {

// Kind folders of the installer's packages.
inline constexpr std::string_view kToolPackagesKind = "tools";
inline constexpr std::string_view kComponentPackagesKind = "components";

// Makes `destination` hold the package whose SHA-256 is `expected_sha256`
// (compared exactly) when an installer-provided copy has it:
//  - a destination that already has that digest is left as it is;
//  - else the first candidate that is a file with that digest is copied
//    over the destination (its folders created): `file_name` in
//    <resource folder>/resources/<kind>/, then in <resource folder>/<kind>/,
//    the resource folder being the state's (the program's folder);
//  - else nothing changes (the caller downloads; a destination with
//    another digest is left for the download, which keeps it when its size
//    is right, so that the caller's digest check rejects it).
// A `file_name` that is not a plain file name (empty, ".", "..", or with a
// "/" or "\") names no installer-provided package. Errors, unchanged: the
// digest of an existing destination that cannot be computed, a resource
// folder that cannot be found, a folder that cannot be created ("create
// {folder}" over the system error) or a copy that fails ("copy {from} to
// {to}" over the system error). A candidate whose digest cannot be
// computed is skipped. Blocking: run it on the blocking pool.
Status seed_package_from_resources(const AppState& app, std::string_view kind, std::string_view file_name,
                                   std::string_view expected_sha256, const std::filesystem::path& destination);

}  // namespace tovik::desktop
