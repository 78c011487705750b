// Unpacking a package into its staging folder and checking the staged files
// against a manifest's digests: the part that tool and component packages
// share. Each caller brings its own texts.
//
// Entries are extracted as one pass in archive order would extract them:
// names checked by the safe-name rule (the first unsafe one ends the pass,
// after the entries before it), the package's own manifest skipped, folder
// entries created, files created or truncated and filled, a later entry of
// the same name replacing an earlier one, and the first failure in archive
// order reported. When no name repeats and no file of the archive stands
// where a folder of it goes, the folders are made first and the files are
// written on several threads at once (inflating is the slow part), with the
// same failure reported; otherwise one thread works through the entries in
// order.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/tools/zip_reader.h"

namespace tovik::desktop {

struct ExtractTexts {
  std::string_view manifest_name;  // "tovik-module.json", never extracted
  std::string_view unsafe_name;    // an entry name the safe-name rule refuses
  // An entry that inflates past its declared size: a damaged package. The
  // zip reader's text stays below it as the cause.
  std::string_view damaged_package;
};

// Called after each file an extraction has written, from its threads (the
// crash tests stop an install there).
using ExtractedFileHook = std::function<void(const std::filesystem::path&)>;

Status extract_package_entries(const ZipArchive& archive, const std::filesystem::path& target,
                               const ExtractTexts& texts, const ExtractedFileHook& on_file = {});

// Every member of `files` in ascending key order: the staged file below
// `target` must exist with that digest (a value that is not text never
// matches), else `failure_prefix` followed by the key as the manifest
// writes it. A key the safe-name rule refuses fails the same way, before
// anything is joined to `target`. A digest that cannot be computed fails
// with its own error. Digests are computed on several threads; the failure
// reported is the first in key order.
Status verify_staged_files(const std::filesystem::path& target, const json::Json& files,
                           std::string_view failure_prefix);

}  // namespace tovik::desktop
