/*
 * Walks, copies, hashes and deletes file trees. Copying and hashing first list the whole tree on
 * the calling thread, so a link anywhere stops them before any content is read or written;
 * run_parallel then handles the files. Each worker stores its digest in the slot of its file's
 * index, and the calling thread moves the slots into the manifest once all have succeeded. Removal
 * shares none of this: it runs on one thread, through open folders, and deletes links below the
 * top instead of refusing them.
 */
#include "desktop/storage/tree.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/storage/storage_hooks.h"
#include "platform/file_ops.h"
#include "platform/file_tree.h"

namespace tovik::desktop {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

// `path` is what gets opened; `relative` becomes the manifest key and the place below the
// destination.
struct TreeFile {
  fs::path path;
  std::string relative;
};

// When the walk starts at a single file, `folders` stays empty; copy_tree tells the two cases
// apart by that.
struct TreeListing {
  std::vector<std::string> folders;  // parents before their children
  std::vector<TreeFile> files;
};

// The empty case avoids a leading "/", which would make the key differ and turn destination /
// relative into an absolute path.
std::string child_relative(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

// Lists the tree in listing order; every entry is looked at without
// following links, and anything but files and folders ends the walk.
Status list_tree(const fs::path& path, const std::string& relative, TreeListing& out) {
  auto info = platform::entry_info(path);
  TOVIK_TRY(info);
  if (info->kind == EntryKind::kLink || info->kind == EntryKind::kOther) return Error(kLinkRefused);
  if (info->kind == EntryKind::kFile) {
    out.files.push_back({path, relative});
    return {};
  }
  // Added before the children are visited, which gives the parents-first order copy_tree relies
  // on.
  out.folders.push_back(relative);
  auto names = platform::list_folder(path);
  TOVIK_TRY(names);
  for (const std::string& name : *names) TOVIK_TRY(list_tree(path / name, child_relative(relative, name), out));
  return {};
}

// Runs work(0..count-1) on a few threads. After a failure no new item is
// started; the failure of the lowest index is the result, as a sequential
// run would have reported it.
Status run_parallel(size_t count, const std::function<Status(size_t)>& work) {
  // At most 8 threads and never more than items: 3 files on 16 cores use 3 threads.
  // hardware_concurrency() may return 0 when unknown, hence the floor of 1.
  const size_t threads = std::min<size_t>({count, 8, std::max(1u, std::thread::hardware_concurrency())});
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) TOVIK_TRY(work(i));
    return {};
  }
  std::atomic<size_t> next{0};
  // Starts at count, above every valid index, so nothing is held back until a failure occurs.
  std::atomic<size_t> first_failed{count};
  std::mutex mutex;
  std::optional<Error> failure;
  auto worker = [&] {
    // Indexes are handed out in rising order, so when item 5 fails, items 0 to 4 have already been
    // taken. They still run, as they lie below first_failed, and one of them can replace the
    // reported failure.
    for (size_t i; (i = next++) < count && i < first_failed;) {
      Status done = work(i);
      if (done) continue;
      std::lock_guard lock(mutex);
      // Tested again under the lock, since another worker may have recorded a failure meanwhile:
      // if 5 is recorded and then 3 fails, 3 wins; the other way round 5 is dropped.
      if (i < first_failed) {
        first_failed = i;
        failure = std::move(done).error();
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& thread : pool) thread.join();
  // Read without the lock, which is sound only after every thread has been joined.
  if (failure) return std::move(*failure);
  return {};
}

Status hash_files(const std::vector<TreeFile>& files, TreeManifest& manifest) {
  // One slot for each file lets the workers write without a lock, which inserting into the shared
  // map would need.
  std::vector<Sha256Digest> digests(files.size());
  TOVIK_TRY(run_parallel(files.size(), [&](size_t i) -> Status {
    Sha256 sha;
    TOVIK_TRY(platform::read_file_pieces(files[i].path, [&](std::string_view piece) { sha.update(piece); }));
    digests[i] = sha.finish();
    return {};
  }));
  // Reached only when every file was hashed, so a failure leaves the manifest as it was. Entries
  // already there under other paths are kept.
  for (size_t i = 0; i < files.size(); ++i) manifest[files[i].relative] = digests[i];
  return {};
}

// A folder that already exists counts as success, so a copy can be repeated over an earlier
// partial one.
Status create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return system_error(ec);
  return {};
}

// Deletes everything in an open folder. Entries are reached through the
// folder, never through their paths again, and a link is deleted as the
// link it is. Each folder first gets its owner's write permission: on POSIX
// a folder without it keeps its entries, where Windows deletes read-only
// entries; a failure to grant it shows in the deletion that follows.
Status remove_folder_entries(const platform::Folder& folder, const fs::path& path, const StorageHooks& hooks) {
  (void)folder.allow_removing_entries();
  // The names are read in full before the first deletion, so deleting does not disturb the
  // listing.
  auto names = folder.list();
  TOVIK_TRY(names);
  for (const std::string& name : *names) {
    auto info = folder.child_info(name);
    TOVIK_TRY(info);
    if (info->kind == EntryKind::kFolder) {
      auto child = folder.open_child(name);
      TOVIK_TRY(child);
      TOVIK_TRY(remove_folder_entries(*child, path / name, hooks));
      TOVIK_TRY(folder.remove_child(name, true));
      continue;
    }
    TOVIK_TRY(folder.remove_child(name, false));
    // Reported only after the deletion succeeded, and for links as well as files; removed folders
    // are not reported.
    hooks.step(MigrationStep::kFileRemoved, (path / name).native());
  }
  return {};
}

}  // namespace

// Runs the same walk as copying and hashing and throws the listing away; no file is opened.
Status ensure_no_links(const fs::path& path) {
  TreeListing listing;
  return list_tree(path, "", listing);
}

Status copy_tree(const fs::path& source, const fs::path& destination, TreeManifest* source_manifest,
                 const StorageHooks& hooks) {
  TreeListing listing;
  TOVIK_TRY(list_tree(source, "", listing));
  if (listing.folders.empty()) {
    // A single file has no folder of its own to create, only the one that will hold it.
    if (destination.has_parent_path()) TOVIK_TRY(create_folders(destination.parent_path()));
  } else {
    // The first entry is "", the destination itself; empty folders are created too, although no
    // manifest mentions them.
    for (const std::string& folder : listing.folders) TOVIK_TRY(create_folders(destination / folder));
  }
  const auto& files = listing.files;
  std::vector<Sha256Digest> digests(files.size());
  TOVIK_TRY(run_parallel(files.size(), [&](size_t i) -> Status {
    // Joining with "" would add a trailing separator and so name a folder, not the file.
    const fs::path target = files[i].relative.empty() ? destination : destination / files[i].relative;
    Sha256 sha;
    TOVIK_TRY(platform::copy_file_content(files[i].path, target, [&](std::string_view piece) {
      // Hashes the very bytes handed to the copy, so the source need not be read again to verify
      // it.
      if (source_manifest) sha.update(piece);
    }));
    if (source_manifest) digests[i] = sha.finish();
    // Runs on a worker thread when there are several, so the hook may see files out of listing
    // order.
    hooks.step(MigrationStep::kFileCopied, target.native());
    return {};
  }));
  if (source_manifest) {
    for (size_t i = 0; i < files.size(); ++i) (*source_manifest)[files[i].relative] = digests[i];
  }
  return {};
}

Status hash_tree(const fs::path& top, const fs::path& path, TreeManifest& manifest) {
  // With top "/r" and path "/r/tools" the keys begin with "tools/", so several subtrees can share
  // one manifest.
  std::string relative = path.lexically_relative(top).generic_string();
  // The path is `top` itself; left as it is, the keys would begin with "./" and not match those of
  // copy_tree.
  if (relative == ".") relative.clear();
  TreeListing listing;
  TOVIK_TRY(list_tree(path, relative, listing));
  return hash_files(listing.files, manifest);
}

Result<TreeManifest> tree_manifest(const fs::path& tree) {
  TreeManifest manifest;
  // A missing tree and one without files give the same empty manifest, so comparing manifests
  // cannot tell them apart.
  if (!platform::followed_entry_info(tree)) return manifest;
  TOVIK_TRY(hash_tree(tree, tree, manifest));
  return manifest;
}

Status verify_manifests(const TreeManifest& source, const TreeManifest& copy) {
  // Map equality covers paths and digests, so a missing, extra or changed file on either side is a
  // mismatch.
  if (source != copy) return Error(kCopyMismatch);
  return {};
}

// Reads both trees in full; a caller holding the manifest from copy_tree can use verify_manifests
// and spare the second read of the source.
Status verify_tree_copy(const fs::path& source, const fs::path& copy) {
  auto a = tree_manifest(source);
  TOVIK_TRY(a);
  auto b = tree_manifest(copy);
  TOVIK_TRY(b);
  return verify_manifests(*a, *b);
}

Status remove_tree_checked(const fs::path& path, const StorageHooks& hooks) {
  if (!platform::followed_entry_info(path)) return {};
  // A second look, this time without following, since the first cannot show that the top is a
  // link.
  auto info = platform::entry_info(path);
  TOVIK_TRY(info);
  if (info->kind == EntryKind::kLink) return Error(kPartialIsLink);
  if (info->kind == EntryKind::kFolder) {
    auto folder = platform::Folder::open(path);
    TOVIK_TRY(folder);
    TOVIK_TRY(remove_folder_entries(*folder, path, hooks));
    // The top goes last, through its path, as there is no open parent to remove it from.
    return platform::remove_empty_folder(path);
  }
  // Anything that is neither link nor folder ends here, including the special entries that
  // list_tree refuses.
  TOVIK_TRY(platform::remove_file(path));
  hooks.step(MigrationStep::kFileRemoved, path.native());
  return {};
}

}  // namespace tovik::desktop
