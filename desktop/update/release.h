// An offered desktop release as the program reads it from the updater's
// answer, where its installer lies in the update cache, and the proof that
// a cached installer is the release's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/services/records.h"
#include "desktop/update/updater.h"

namespace tovik::desktop {

struct Deployment;

inline constexpr std::string_view kUpdateCacheFolder = "desktop-update-cache";
inline constexpr std::string_view kInstallerFileName = "installer.exe";
inline constexpr std::string_view kInstallerPartName = "installer.part";

inline constexpr std::string_view kNoValidDigest = "更新服务器未返回有效的文件校验值";
inline constexpr std::string_view kInstallerMissing = "更新包尚未下载完成";
inline constexpr std::string_view kInstallerSizeWrong = "更新包大小不完整";
inline constexpr std::string_view kInstallerDigestWrong = "更新包文件校验失败";
inline constexpr std::string_view kSignatureFormInvalid = "更新签名格式无效";
inline constexpr std::string_view kNoUpdateKey = "Pellacor未配置更新签名公钥";
inline constexpr std::string_view kUpdateKeyInvalid = "更新签名公钥格式无效";
inline constexpr std::string_view kSignatureRejected = "更新包签名验证失败";

struct DesktopUpdate {
  // The updater's release with the headers of its check.
  UpdaterRelease release;
  // `ready` and `downloading` false.
  DesktopUpdateStatus status;
  std::string download_url;
  std::string signature;
  std::string sha256;  // 64 lowercase hexadecimal digits
};

// Reads `sha256` (64 hexadecimal digits of either case, kept lower-cased;
// else "更新服务器未返回有效的文件校验值"), `mandatory` (a boolean, else
// false), `channel` (a text, even empty, else "stable") and `size` (a
// non-negative integer, else 0) from the raw JSON, and the rest from the
// updater's release.
Result<DesktopUpdate> parse_update_release(UpdaterRelease release);

// <cache>/<version>/installer.exe, the version with every character but
// ASCII letters, digits, "-", "." and "_" replaced by "_".
std::filesystem::path update_installer_path(const std::filesystem::path& cache, std::string_view version);
// installer.part beside it.
std::filesystem::path update_partial_path(const std::filesystem::path& installer);

// The installer's bytes once they are proved to be the release's. They are
// read once and every check runs on them, so the caller hands on exactly
// the bytes that were proved, never a file read again later.
struct VerifiedInstaller {
  std::string bytes;
};

// In this order, the first failure ending it: the file exists
// ("更新包尚未下载完成"); its length is the release's size when that is
// known ("更新包大小不完整"); its SHA-256 is the release's
// ("更新包文件校验失败"); the release's signature is Base64 of a minisign
// signature ("更新签名格式无效" over the cause); the deployment's update key
// is set ("Pellacor未配置更新签名公钥"), Base64 (the decoder's error) of a
// minisign public key ("更新签名公钥格式无效"); the signature verifies
// ("更新包签名验证失败" over the verifier's error). A read failure is the
// system's error. Blocking.
Result<VerifiedInstaller> verify_update_installer(const std::filesystem::path& installer, const DesktopUpdate& update,
                                                  const Deployment& deployment);

}  // namespace tovik::desktop
