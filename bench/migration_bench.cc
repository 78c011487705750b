// The storage migration across file systems against the shell's own pair:
// `cp -a` of the tree followed by `sha256sum` of both trees, on the same
// data in the same run. The source lies in the temporary folder (disk), the
// destination in /dev/shm.
//
//   tovik-bench-migration [MiB]     (default 1024)
//
// Prints both times and the ratio migration / reference; below 1 the
// migration is faster.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "desktop/storage/migration.h"
#include "desktop/storage/storage_hooks.h"
#include "desktop/storage/storage_root.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Mixed sizes, about a quarter of the bytes in each class: a few large
// packages, some medium files, many small ones.
void build_tree(const fs::path& root, uint64_t total) {
  struct Class {
    uint64_t size;
    const char* folder;
  };
  const Class classes[] = {
      {128 << 20, "packages"}, {4 << 20, "tools/bin"}, {64 << 10, "tools/lib"}, {4 << 10, "data/small"}};
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(1 << 17);
  for (const Class& c : classes) {
    const uint64_t count = std::max<uint64_t>(1, total / 4 / c.size);
    for (uint64_t i = 0; i < count; ++i) {
      // Appended, not `"d" + std::to_string(...)`: that makes GCC 12 at -O3
      // report an overlapping copy that cannot happen (-Wrestrict).
      fs::path folder = "d";
      folder += std::to_string(i % 16);
      fs::path file = "f";
      file += std::to_string(i);
      const fs::path path = root / c.folder / folder / file;
      fs::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      for (uint64_t left = c.size; left > 0;) {
        for (auto& word : block) word = random();
        const uint64_t n = std::min<uint64_t>(left, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::string& command) {
  int status = std::system(command.c_str());
  if (status != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path disk = fs::temp_directory_path() / ("tovik-bench-migration-" + std::to_string(::getpid()));
  const fs::path shm = fs::path("/dev/shm") / ("tovik-bench-migration-" + std::to_string(::getpid()));
  fs::create_directories(disk);
  fs::create_directories(shm);
  const fs::path config = disk / "lad" / "TovikPellacor";
  ::setenv("LOCALAPPDATA", (disk / "lad").c_str(), 1);
  // /dev/shm lies under /dev, a system folder for real storage roots.
  tovik::desktop::StorageHooks hooks;
  hooks.system_folders = std::vector<std::string>{"/usr", "/etc"};

  const fs::path old_root = disk / "old";
  if (!tovik::desktop::prepare_storage_root(old_root, config)) return 1;
  std::printf("building a tree of %llu MiB in %s\n", static_cast<unsigned long long>(mebibytes), old_root.c_str());
  build_tree(old_root, mebibytes << 20);

  // Reference: copy, then hash both trees.
  const fs::path reference = shm / "reference";
  auto start = Clock::now();
  if (run("cp -a '" + old_root.string() + "' '" + reference.string() + "'") != 0) return 1;
  for (const fs::path& tree : {old_root, reference}) {
    if (run("find '" + tree.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null") != 0) return 1;
  }
  const double reference_seconds = seconds_since(start);
  fs::remove_all(reference);

  // The migration: copy while hashing the source, hash the copy, put it in
  // place, hash the source again, flush, delete the source.
  start = Clock::now();
  auto moved = tovik::desktop::migrate_storage(config, old_root, shm / "new", hooks);
  const double migration_seconds = seconds_since(start);
  if (!moved) {
    std::fprintf(stderr, "migration failed: %s\n", moved.error().one_line().c_str());
    return 1;
  }

  std::printf("reference (cp -a, sha256sum of both trees): %.3f s\n", reference_seconds);
  std::printf("migration (copy, verify twice, delete):     %.3f s\n", migration_seconds);
  std::printf("ratio migration / reference: %.3f\n", migration_seconds / reference_seconds);
  fs::remove_all(disk);
  fs::remove_all(shm);
  return 0;
}
