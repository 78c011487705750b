// The tool package (.tvpkg): a zip archive with the module manifest
// "tovik-module.json" at its top and the tool's files, each listed in the
// manifest's `files` with its SHA-256; and the version folder's companion
// file ".dependencies.json".
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/tools/package_extract.h"
#include "desktop/tools/zip_reader.h"

namespace tovik::desktop {

inline constexpr char kToolModuleManifestName[] = "tovik-module.json";
inline constexpr char kToolModuleMismatch[] = "工具包模块或版本不匹配";
inline constexpr char kToolUnsafePath[] = "工具包包含不安全路径";
inline constexpr char kToolNoFileDigests[] = "工具包缺少文件哈希清单";
inline constexpr char kToolFileMismatchPrefix[] = "工具文件校验失败: ";
inline constexpr char kToolPackageDigestMismatch[] = "工具包哈希校验失败";
inline constexpr char kDependenciesFileName[] = ".dependencies.json";

// The module manifest as a package carries it: a JSON object whose members
// (schema_version, protocol, architecture, module_id, version, entrypoint,
// files, dependencies, single_instance, and what local test tools add)
// each reader takes with its own checks and texts.
using ToolModuleManifest = json::Json;

// "tovik-module.json" of an open package, read whole and parsed by the
// strict reader; the zip reader's "specified file not found in archive" and
// the JSON reader's errors come unchanged.
Result<ToolModuleManifest> read_tool_module_manifest(const ZipArchive& archive);

// Unpacks the package into `target` (which must exist) and checks it: the
// module manifest's `module_id` and `version` must be these texts
// ("工具包模块或版本不匹配"), every entry is extracted but the manifest
// ("工具包包含不安全路径" for an unsafe name; an entry that inflates past its
// declared size is a damaged package, "工具包哈希校验失败"), and every file the
// manifest's `files` lists must be staged with its digest
// ("工具包缺少文件哈希清单", "工具文件校验失败: {key}"). Files the manifest does
// not list stay unchecked. The zip reader's and the JSON reader's errors
// come unchanged; what was extracted before a failure stays.
Status extract_tool_package(const std::filesystem::path& package, const std::filesystem::path& target,
                            std::string_view module_id, std::string_view version,
                            const ExtractedFileHook& on_file = {});

// Writes the manifest's `dependencies` (an empty array unless it is one) as
// compact JSON to `folder`/.dependencies.json, replacing the file in place.
// The system's error on failure.
Status write_tool_dependencies(const std::filesystem::path& folder, const json::Json& manifest);

}  // namespace tovik::desktop
