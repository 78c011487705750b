// The shared-component package (.tvcomp): a zip archive with the package
// manifest "tovik-component.json" at its top and the component's files; the
// installed component folder's record ".component-manifest.json"; and the
// checks of a component's critical files, run on every use.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/tools/package_extract.h"

namespace tovik::desktop {

inline constexpr char kComponentPackageManifestName[] = "tovik-component.json";
inline constexpr char kComponentManifestFileName[] = ".component-manifest.json";
inline constexpr char kComponentPackageManifestInvalid[] = "共享组件包清单无效";
inline constexpr char kComponentPackageDisagrees[] = "组件包清单与平台签名不一致";
inline constexpr char kComponentUnsafePath[] = "组件包包含不安全路径";
inline constexpr char kComponentNoFileDigests[] = "组件包缺少文件哈希清单";
inline constexpr char kComponentFileMismatchPrefix[] = "组件文件校验失败: ";
inline constexpr char kComponentPackageDigestMismatch[] = "共享组件包哈希校验失败";
inline constexpr char kNoCriticalFileList[] = "共享组件缺少关键文件清单";
inline constexpr char kBadCriticalFileName[] = "共享组件关键文件名无效";
inline constexpr char kCriticalFileDigestMissing[] = "共享组件关键文件哈希缺失";
inline constexpr char kCriticalFileDamagedPrefix[] = "共享组件关键文件已损坏：";

// Each of the manifest's `critical_files` in order (an array, else
// "共享组件缺少关键文件清单"; each a text naming a safe relative path, else
// "共享组件关键文件名无效"; with a text digest in `files`, else
// "共享组件关键文件哈希缺失") must be a file below `folder` with that digest
// ("共享组件关键文件已损坏：{name}"; a missing file gives the system's error).
Status verify_critical_files(const std::filesystem::path& folder, const json::Json& manifest);

// The ComponentLaunch of a component folder: {component_id, version, path,
// files: critical name -> digest}, checked as verify_critical_files checks
// the list, then component_id and version ("发布清单缺少 {member}") and the
// folder as text ("path contains invalid UTF-8 characters").
Result<json::Json> component_launch_entry(const std::filesystem::path& folder, const json::Json& manifest);

// The package's own manifest: an object with this component_id and
// version, architecture "x64", `files` an object and `critical_files` an
// array, else "共享组件包清单无效". The zip reader's and JSON reader's errors
// come unchanged.
Result<json::Json> read_component_package_manifest(const std::filesystem::path& package, std::string_view id,
                                                   std::string_view version);

// Unpacks the package into `staging` and checks it against the signed
// manifest: the package's own manifest must name this component and
// version and carry the signed `files` and `critical_files`
// ("组件包清单与平台签名不一致", before anything is extracted); entries as for
// tool packages ("组件包包含不安全路径"; an over-long entry is a damaged
// package, "共享组件包哈希校验失败"); every file of the package manifest's
// `files` staged with its digest ("组件包缺少文件哈希清单",
// "组件文件校验失败: {key}"); then the critical files.
Status extract_component_package(const std::filesystem::path& package, const std::filesystem::path& staging,
                                 std::string_view id, std::string_view version, const json::Json& manifest,
                                 const ExtractedFileHook& on_file = {});

// The manifest as compact JSON (members in ascending key order), written
// to `folder`/.component-manifest.json through the atomic write.
Status write_component_manifest(const std::filesystem::path& folder, const json::Json& manifest);

}  // namespace tovik::desktop
