// Keeping the storage root from growing with every release: after a launch
// the tool's other versions and cached packages go, then every shared
// component version that no installed tool (published or local test)
// declares any more, with its cached package.
//
// Both take the state's tool install lock, so pruning never deletes what an install is
// extracting or has just put in place. A folder here is a real folder: a
// symbolic link (Windows: a junction too) is never counted as a folder or
// deleted, and nothing is deleted inside one, also where it stands for a
// managed folder itself (tools/<id>, packages, components): its target lies
// outside the root. Only the reading of .dependencies.json files goes
// through a linked tools or dev/tools folder, which can only keep more.
// Listing and deletion failures end the work at once with the system's
// error; what was deleted before stays deleted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovik::desktop {

struct AppState;

// Under the current storage root: every folder in tools/<module_id> whose
// name is not one of the non-empty texts of `keep` is deleted (staging
// folders too; files stay), and every entry of packages whose name begins
// with "<module_id>-" and contains none of those texts. Then
// collect_unused_components, whose result is the result.
Status prune_tool_versions(AppState& app, std::string_view module_id, const std::vector<std::string>& keep);

// Deletes components/<id>/<version> folders named by no .dependencies.json
// of tools/*/* or dev/tools/*/* (an unreadable or malformed one names none)
// and not one of the built-in releases, each with its
// component-packages/<id>-<version>.tvcomp (a failure to delete that is
// ignored). Emptied id folders stay.
Status collect_unused_components(AppState& app);

}  // namespace tovik::desktop
