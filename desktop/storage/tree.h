// Trees of files as the migration moves them: link checks, copying,
// manifests (relative path -> SHA-256 of the content) and removal.
//
// Links, and FIFOs, sockets and devices, are refused wherever a tree is
// walked, with one message: the migration never follows a link out of the
// root and never blocks opening a FIFO. Files are copied and hashed on
// several threads at once; the first failure in listing order is reported.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "base/digest.h"
#include "base/error.h"
#include "desktop/storage/storage_hooks.h"

namespace tovik::desktop {

inline constexpr char kLinkRefused[] = "存储目录包含目录连接或符号链接，不能自动迁移";
inline constexpr char kCopyMismatch[] = "迁移后的文件校验不一致，原数据已保留";
inline constexpr char kPartialIsLink[] = "迁移临时目录包含目录连接，已停止处理";

// Relative path ("/"-separated; "" for a single file at the top) to digest.
// Folders do not appear.
using TreeManifest = std::map<std::string, Sha256Digest>;

// Neither the path nor anything below it is a link or other special entry.
Status ensure_no_links(const std::filesystem::path& path);

// Copies a file or folder tree; existing files in the destination are
// replaced. With `source_manifest`, records the digest of every source file
// as read for the copy. What was copied before a failure stays.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                 TreeManifest* source_manifest = nullptr, const StorageHooks& hooks = kNoStorageHooks);

// Adds the entries of the tree at `path`, relative to `top`.
Status hash_tree(const std::filesystem::path& top, const std::filesystem::path& path, TreeManifest& manifest);

// The manifest of a tree; empty when the tree's metadata cannot be read.
Result<TreeManifest> tree_manifest(const std::filesystem::path& tree);

// Both trees hold the same files with the same content (kCopyMismatch
// otherwise).
Status verify_tree_copy(const std::filesystem::path& source, const std::filesystem::path& copy);
Status verify_manifests(const TreeManifest& source, const TreeManifest& copy);

// Deletes a file or folder tree; links inside are deleted as links, and
// folders without the owner's write permission get it (Windows deletes
// read-only entries). A top that is a link is refused (kPartialIsLink); a
// missing top is success.
Status remove_tree_checked(const std::filesystem::path& path, const StorageHooks& hooks = kNoStorageHooks);

}  // namespace tovik::desktop
