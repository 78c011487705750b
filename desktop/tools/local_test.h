// Local test runs: a tool package that exists only as a file on the
// developer's machine, checked, installed under dev/tools/<id>/<sha16> of
// the storage root and started through the agent as a development instance
// with its data in dev/data/<id>/<sha16>. Every build under test gets its
// own installation and data folder; an unchanged build is not unpacked
// again.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/app/app_state.h"
#include "desktop/services/records.h"
#include "desktop/tools/agent_client.h"

namespace tovik::desktop {

inline constexpr char kLocalTestNotPackage[] = "本地直测包必须是现有 .tvpkg 文件";
inline constexpr char kLocalTestDigestMismatch[] = "本地直测包 SHA-256 不匹配";
inline constexpr char kLocalTestUnsupported[] = "本地直测包协议或架构不受支持";
inline constexpr char kLocalTestFilesIncomplete[] = "工具包文件清单不完整";
inline constexpr char kLocalTestFileMismatchPrefix[] = "工具包文件校验失败: ";
inline constexpr char kLocalTestNoEntrypoint[] = "工具包入口不存在";
inline constexpr char kLocalTestCommandMismatch[] = "直测命令与工具包清单不一致";
inline constexpr char kOrdinaryToolRunning[] = "已有正式工具正在运行";
inline constexpr char kLocalTestNoEntrypointDigest[] = "工具包缺少入口哈希";
inline constexpr char kLocalTestEntrypointMismatch[] = "本地直测入口文件校验失败";
inline constexpr char kLocalTestLaunchFailed[] = "本地测试启动失败";

// The first 16 characters of the package digest.
std::string_view short_digest(std::string_view package_sha256);
// <root>/dev/tools/<module_id>/<short digest> and its marker ".verified".
std::filesystem::path local_test_folder(const std::filesystem::path& root, std::string_view module_id,
                                        std::string_view package_sha256);
std::filesystem::path local_test_marker(const std::filesystem::path& root, std::string_view module_id,
                                        std::string_view package_sha256);
// <root>/dev/data/<module_id>/<short digest>.
std::filesystem::path local_test_data_folder(const std::filesystem::path& root, std::string_view module_id,
                                             std::string_view package_sha256);

// Checks a local package without writing anything: an existing regular
// file named *.tvpkg (case counts), its digest, the module manifest
// (schema_version 1 or 2, protocol "tovik-agent/1", architecture "x64", a
// `files` object listing exactly the archive's files, each with its
// digest, and an entry point among them). Gives the module manifest.
Result<json::Json> inspect_local_test_package(const std::filesystem::path& package, std::string_view package_sha256);

// Inspects the package, checks that the command names its module and
// version, makes sure the agent runs, stops the tool's earlier development
// instance (a tool running the ordinary way is refused by the agent and
// blocks the run), installs or reuses the build under the install lock with
// its shared components, checks the installed entry file and launches it
// as a development instance. Gives {module_id, ok: true, package_sha256,
// pid (as the agent's reply carried it, null when absent), version}.
Result<json::Json> run_local_test(AppState& app, const DevelopmentRun& run, const AgentLinkSettings& link = {});

}  // namespace tovik::desktop
