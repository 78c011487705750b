#include "desktop/tools/package_seed.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "base/digest.h"
#include "tests/desktop/tools/download_world.h"
#include "tests/support/expect.h"
#include "tests/support/unprivileged.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const std::string kName = "m-1.0.0.tvpkg";

// A file with a modification time of its own, so a copy (which keeps the
// source's time) shows which candidate it came from.
void place(const fs::path& path, const std::string& bytes, int minutes_ago) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

struct SeedWorld : test::DownloadWorld {
  fs::path program() const { return folder() / "program"; }
  fs::path first() const { return program() / "resources" / "tools" / kName; }
  fs::path second() const { return program() / "tools" / kName; }
  Status seed(const std::string& digest, const std::string& name = kName) {
    return seed_package_from_resources(app(), kToolPackagesKind, name, digest, package());
  }
};

TEST(PackageSeed, CopiesOnlyACandidateWithTheDigest) {
  const std::string good = test::package_bytes(5000);
  const std::string digest = sha256_hex(good);
  struct Case {
    const char* what;
    std::optional<std::string> first;   // <program>/resources/tools
    std::optional<std::string> second;  // <program>/tools
    int copied_from;                    // 0: nothing copied
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, 0},
      {"the first", good, std::nullopt, 1},
      {"the second", std::nullopt, good, 2},
      {"the first before the second", good, good, 1},
      {"a wrong first, the right second", std::string("tampered"), good, 2},
      {"only wrong ones", std::string("tampered"), std::string(5000, 'x'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeedWorld world;
    if (c.first) place(world.first(), *c.first, 10);
    if (c.second) place(world.second(), *c.second, 20);
    fs::remove(world.package().parent_path());  // made with the copy

    ASSERT_TRUE(world.seed(digest));
    if (c.copied_from == 0) {
      EXPECT_FALSE(fs::exists(world.package()));
      continue;
    }
    EXPECT_EQ(read_file(world.package()), good);
    const fs::path source = c.copied_from == 1 ? world.first() : world.second();
    EXPECT_EQ(fs::last_write_time(world.package()), fs::last_write_time(source));
  }
}

TEST(PackageSeed, TheCacheFileDecides) {
  const std::string good = test::package_bytes(5000);
  const std::string digest = sha256_hex(good);

  // The right digest already: never overwritten.
  SeedWorld world;
  place(world.first(), good, 10);
  place(world.package(), good, 60);
  const auto before = fs::last_write_time(world.package());
  ASSERT_TRUE(world.seed(digest));
  EXPECT_EQ(fs::last_write_time(world.package()), before);

  // A wrong cache file is replaced by the right candidate ...
  place(world.package(), "partial", 60);
  ASSERT_TRUE(world.seed(digest));
  EXPECT_EQ(read_file(world.package()), good);

  // ... and left for the download when there is none.
  fs::remove(world.first());
  place(world.package(), "partial", 60);
  ASSERT_TRUE(world.seed(digest));
  EXPECT_EQ(read_file(world.package()), "partial");

  // Digests compare exactly: an uppercase one matches nothing.
  place(world.first(), good, 10);
  place(world.package(), "partial", 60);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(world.seed(upper));
  EXPECT_EQ(read_file(world.package()), "partial");
}

TEST(PackageSeed, NamesThatLeaveTheKindFolderNameNothing) {
  SeedWorld world;
  const std::string good = "outside";
  place(world.program() / "resources" / "secret.tvpkg", good, 10);
  place(world.program() / "secret.tvpkg", good, 10);
  for (const std::string name : {"../secret.tvpkg", "..\\secret.tvpkg", "..", ".", "", "a/b"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(world.seed(sha256_hex(good), name));
    EXPECT_FALSE(fs::exists(world.package()));
  }
}

TEST(PackageSeed, Errors) {
  const std::string good = test::package_bytes(100);
  {
    SeedWorld world;
    world.app().resource_dir = []() -> Result<fs::path> { return Error("find the program's folder"); };
    EXPECT_EQ(test::chain_of(world.seed(sha256_hex(good))), "find the program's folder");
  }
  {
    // The cache file's folder cannot be made: a file is in its place.
    SeedWorld world;
    place(world.second(), good, 10);
    fs::remove(world.package().parent_path());
    write_file(world.package().parent_path(), "not a folder");
    EXPECT_EQ(test::chain_of(world.seed(sha256_hex(good))),
              "create " + world.package().parent_path().string() + ": Not a directory (os error 20)");
  }
  {
    // The copy fails: the cache file's name is a folder.
    SeedWorld world;
    place(world.second(), good, 10);
    fs::create_directories(world.package());
    EXPECT_EQ(test::chain_of(world.seed(sha256_hex(good))),
              "copy " + world.second().string() + " to " + world.package().string() + ": Is a directory (os error 21)");
  }
  {
    // A FIFO is no candidate; it is never opened.
    SeedWorld world;
    fs::create_directories(world.program() / "resources" / "tools");
    ASSERT_EQ(mkfifo(world.first().c_str(), 0600), 0);
    place(world.second(), good, 10);
    ASSERT_TRUE(world.seed(sha256_hex(good)));
    EXPECT_EQ(read_file(world.package()), good);
  }
}

TEST(PackageSeed, UnreadableFiles) {
  // The world (with its fake server's threads) is made in the child: a fork
  // while those threads run can leave the child a lock no one releases.
  test::TempDir owned;
  auto end = test::run_unprivileged(owned.path(), [&] {
    const std::string good = test::package_bytes(100);
    SeedWorld world;
    place(world.first(), good, 10);
    place(world.second(), good, 20);
    // A candidate that cannot be hashed is passed over ...
    if (::chmod(world.first().c_str(), 0) != 0) return 2;
    Status seeded = world.seed(sha256_hex(good));
    if (!seeded || read_file(world.package()) != good ||
        fs::last_write_time(world.package()) != fs::last_write_time(world.second())) {
      std::cerr << "candidate: " << test::chain_of(seeded) << "\n";
      return 1;
    }
    // ... a cache file that cannot be hashed is an error.
    if (::chmod(world.package().c_str(), 0) != 0) return 2;
    const std::string chain = test::chain_of(world.seed(sha256_hex(good)));
    if (chain != "Permission denied (os error 13)") {
      std::cerr << "cache file: " << chain << "\n";
      return 1;
    }
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

}  // namespace
}  // namespace tovik::desktop
