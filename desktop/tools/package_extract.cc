/*
 * Unpacks an archive into a folder and checks unpacked files against a manifest's digests. The
 * entry names first become a plan; has_conflicts then decides whether the order of writing
 * matters, which sends the plan to a single thread or to several, and both ways end in
 * write_entry. The parallel writing and the digest check share run_in_order, which keeps the
 * reported failure independent of thread timing. The file hook can be called by several threads at
 * once, so it must cope with that.
 */
#include "desktop/tools/package_extract.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/tools/file_digest.h"
#include "desktop/tools/safe_name.h"
#include "platform/file_ops.h"
#include "platform/file_tree.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

namespace {

// The index differs from the entry's place in the plan once the manifest is skipped: with the
// manifest first in the archive, plan[0] has index 1.
struct PlannedEntry {
  size_t index;          // in archive order
  std::string relative;  // safe, normalised
  bool folder;
};

// hardware_concurrency may return 0, hence the floor of 1. With 16 hardware threads, 3 items get 3
// workers and 100 get 8; no items give 0, which run_in_order handles on the caller's thread.
size_t worker_count(size_t items) {
  return std::min<size_t>({items, 8, std::max(1u, std::thread::hardware_concurrency())});
}

// Runs work(i) for i in 0..count-1 on a few threads, each thread with its
// own state from `make_state`. `order(i)` is the position of item i in a
// sequential run; the failure reported is the one a sequential run would
// have met first, and once an item failed no item after it is started.
template <class State>
Status run_in_order(size_t count, const std::function<size_t(size_t)>& order,
                    const std::function<Result<State>()>& make_state,
                    const std::function<Status(State&, size_t)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed_at{SIZE_MAX};
  std::mutex mutex;
  std::optional<Error> failure;
  // The lock makes the comparison and both stores one step. If item 7 fails and then item 3, item
  // 3's error replaces it; a later failure of item 5 is ignored.
  auto record = [&](size_t at, Error error) {
    std::lock_guard lock(mutex);
    if (at < failed_at) {
      failed_at = at;
      failure = std::move(error);
    }
  };
  auto worker = [&] {
    std::optional<State> state;
    for (size_t i; (i = next++) < count;) {
      const size_t at = order(i);
      // Items before the recorded failure still run, since one of them may fail earlier in order.
      // Skipping rather than leaving the loop stays right even when order(i) does not rise with i.
      if (at > failed_at) continue;
      if (!state) {
        // Made on the first item a thread really works on; a failure to make it counts as that
        // item's failure.
        auto made = make_state();
        if (!made) {
          record(at, std::move(made).error());
          continue;
        }
        state.emplace(std::move(*made));
      }
      Status done = work(*state, i);
      if (!done) record(at, std::move(done).error());
    }
  };
  const size_t threads = worker_count(count);
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& thread : pool) thread.join();
  }
  if (failure) return std::move(*failure);
  return {};
}

Status create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return system_error(ec);
  return {};
}

Status write_entry(const ZipArchive& archive, const ZipEntry& entry, const fs::path& destination,
                   const ExtractTexts& texts, const ExtractedFileHook& on_file) {
  auto writer = platform::OutputFile::open(destination, platform::OutputFile::Mode::kTruncate);
  TOVIK_TRY(writer);
  Status read = archive.read(entry, [&](std::string_view piece) { return writer->write(piece); });
  if (!read) {
    if (is_entry_too_long(read.error())) return std::move(read).error().context(std::string(texts.damaged_package));
    return read;
  }
  // The close must succeed before the hook sees the file, because a write error may surface as
  // late as here.
  TOVIK_TRY(writer->close());
  if (on_file) on_file(destination);
  return {};
}

// The folders above a relative path: "a/b/c" has "a" and "a/b".
void add_ancestors(const std::string& relative, std::set<std::string>& folders) {
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    folders.insert(relative.substr(0, slash));
  }
}

// A file that would stand where a folder of the same archive goes (or at
// the root itself), or a name that repeats: then the order of the work
// decides what is left and which entry fails, and only one pass in archive
// order gives the answer.
bool has_conflicts(const std::vector<PlannedEntry>& plan) {
  std::set<std::string> folders;
  std::set<std::string> files;
  for (const PlannedEntry& entry : plan) {
    if (entry.folder && !entry.relative.empty()) folders.insert(entry.relative);
    add_ancestors(entry.relative, folders);
    if (!entry.folder && (entry.relative.empty() || !files.insert(entry.relative).second)) return true;
  }
  // Checked after the loop because the file can come first: "a" followed by "a/b" puts "a" in both
  // sets. A folder entry that repeats is no conflict.
  return std::any_of(files.begin(), files.end(), [&](const std::string& file) { return folders.count(file) > 0; });
}

Status extract_in_order(const ZipArchive& archive, const fs::path& target, const std::vector<PlannedEntry>& plan,
                        const ExtractTexts& texts, const ExtractedFileHook& on_file) {
  for (const PlannedEntry& entry : plan) {
    const fs::path destination = join_relative(target, entry.relative);
    if (entry.folder) {
      TOVIK_TRY(create_folders(destination));
      continue;
    }
    TOVIK_TRY(create_folders(destination.parent_path()));
    TOVIK_TRY(write_entry(archive, archive.entries()[entry.index], destination, texts, on_file));
  }
  return {};
}

Status extract_in_parallel(const ZipArchive& archive, const fs::path& target, const std::vector<PlannedEntry>& plan,
                           const ExtractTexts& texts, const ExtractedFileHook& on_file) {
  // Folders first, in order; a folder that cannot be made ends the work
  // there, after the files before it.
  size_t cut = plan.size();
  std::optional<Error> folder_failure;
  for (size_t k = 0; k < plan.size(); ++k) {
    const fs::path destination = join_relative(target, plan[k].relative);
    Status made = create_folders(plan[k].folder ? destination : destination.parent_path());
    if (!made) {
      cut = k;
      folder_failure = std::move(made).error();
      break;
    }
  }
  std::vector<size_t> files;
  for (size_t k = 0; k < cut; ++k) {
    if (!plan[k].folder) files.push_back(k);
  }
  // A worker reads through its own reopened archive rather than sharing one reader. The plan's
  // indexes are applied to it, so it must list the same entries in the same order.
  TOVIK_TRY(run_in_order<ZipArchive>(
      files.size(), [&](size_t i) { return files[i]; }, [&] { return archive.reopen(); },
      [&](ZipArchive& own, size_t i) {
        const PlannedEntry& entry = plan[files[i]];
        return write_entry(own, own.entries()[entry.index], join_relative(target, entry.relative), texts, on_file);
      }));
  // Comes after the files because they precede it in the plan: if folder 5 cannot be made and file
  // 3 is damaged, file 3's error is returned.
  if (folder_failure) return std::move(*folder_failure);
  return {};
}

}  // namespace

Status extract_package_entries(const ZipArchive& archive, const fs::path& target, const ExtractTexts& texts,
                               const ExtractedFileHook& on_file) {
  const auto& entries = archive.entries();
  std::vector<PlannedEntry> plan;
  bool unsafe = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto relative = safe_relative_path(entries[i].name);
    if (!relative) {
      unsafe = true;
      break;
    }
    if (*relative == texts.manifest_name) continue;
    plan.push_back({i, std::move(*relative), names_folder(entries[i].name)});
  }
  if (has_conflicts(plan)) {
    TOVIK_TRY(extract_in_order(archive, target, plan, texts, on_file));
  } else {
    TOVIK_TRY(extract_in_parallel(archive, target, plan, texts, on_file));
  }
  // Reported last, since a failure among the entries before the unsafe name comes first in archive
  // order.
  if (unsafe) return Error(std::string(texts.unsafe_name));
  return {};
}

Status verify_staged_files(const fs::path& target, const json::Json& files, std::string_view failure_prefix) {
  // Index access for the workers. The values point into `files`, which must stay unchanged until
  // they finish; an empty `files` succeeds.
  std::vector<std::string> keys;
  std::vector<const json::Json*> values;
  for (auto it = files.begin(); it != files.end(); ++it) {
    keys.push_back(it.key());
    values.push_back(&it.value());
  }
  auto mismatch = [&](size_t i) { return Error(std::string(failure_prefix) + keys[i]); };
  struct NoState {};
  return run_in_order<NoState>(
      keys.size(), [](size_t i) { return i; }, [] { return Result<NoState>(NoState{}); },
      [&](NoState&, size_t i) -> Status {
        auto relative = safe_relative_path(keys[i]);
        if (!relative) return mismatch(i);
        const fs::path path = join_relative(target, *relative);
        auto info = platform::entry_info(path);
        if (!info || info->kind != platform::EntryKind::kFile) return mismatch(i);
        auto digest = sha256_file_hex(path);
        TOVIK_TRY(digest);
        // The type is tested first because get_ref needs a text value. The comparison is exact,
        // letter case included.
        if (!values[i]->is_string() || *digest != values[i]->get_ref<const std::string&>()) return mismatch(i);
        return {};
      });
}

}  // namespace tovik::desktop
