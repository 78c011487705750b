/*
 * Runs the tree functions of storage against real folders in temporary directories. The tests
 * build a small tree, change it or put a link, FIFO or socket into it, call one function and
 * compare its error chain, its manifest or what is left on disk. The table of special entries
 * serves both the link check and the copy. Manifests map a relative path to a content digest,
 * which is how copies are recorded and compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/digest.h"
#include "desktop/storage/tree.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

// Binds a Unix socket at the path and closes it, leaving the socket file.
void make_socket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // A failed ASSERT here returns from this helper alone; the calling test goes on, with the
  // failure already recorded.
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating NUL into sun_path.
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

struct Special {
  const char* what;
  std::function<void(const fs::path&)> make;
};

const Special kSpecials[] = {
    {"a link to a folder", [](const fs::path& p) { fs::create_directory_symlink("/etc", p); }},
    {"a link to a file", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
    {"a dangling link", [](const fs::path& p) { fs::create_symlink("/no/such/thing", p); }},
    {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    {"a socket", [](const fs::path& p) { make_socket(p); }},
};

TEST(EnsureNoLinks, RefusesLinksAndSpecialFilesAtAnyDepth) {
  for (const Special& special : kSpecials) {
    SCOPED_TRACE(special.what);
    test::TempDir dir;
    test::write_tree(dir / "data", {{"a/b/file", "x"}, {"z", "y"}});
    EXPECT_TRUE(ensure_no_links(dir / "data"));
    // The same tree passed one line earlier, so the entry added two folders down is the sole
    // reason for the refusal.
    special.make(dir / "data" / "a" / "b" / "odd");
    EXPECT_EQ(chain_of(ensure_no_links(dir / "data")), kLinkRefused);
    // Here the entry is the starting path itself rather than something found below it.
    special.make(dir / "top");
    EXPECT_EQ(chain_of(ensure_no_links(dir / "top")), kLinkRefused);
  }
  test::TempDir dir;
  // A missing start is an error for this check, whereas tree_manifest and remove_tree_checked
  // accept one.
  EXPECT_EQ(chain_of(ensure_no_links(dir / "none")), "No such file or directory (os error 2)");
}

TEST(CopyTree, CopiesContentFoldersAndModes) {
  test::TempDir dir;
  const auto layout = test::mixed_tree("seed");
  test::write_tree(dir / "src", layout);
  fs::permissions(dir / "src" / "tools" / "m1" / "1.0" / "tool", fs::perms(0755));
  TreeManifest recorded;
  // Nothing has created "deep", so the copy has to make the missing parent folders too.
  ASSERT_TRUE(copy_tree(dir / "src", dir / "deep" / "copy", &recorded));
  EXPECT_EQ(test::snapshot(dir / "deep" / "copy"), test::snapshot(dir / "src"));
  auto hashed = tree_manifest(dir / "deep" / "copy");
  ASSERT_TRUE(hashed);
  // The manifest filled during the copy must equal one computed afterwards by reading the copy
  // back.
  EXPECT_EQ(recorded, *hashed);
  EXPECT_EQ(recorded.size(), test::file_digests(dir / "src").size());
  EXPECT_EQ(to_hex(recorded.at("tools/m1/1.0/配置.json")), sha256_hex("{\"name\":\"seed\"}"));

  // A single file, replacing one already there.
  test::write_file(dir / "target", "old and longer");
  // Two bytes replace fourteen, so a target that was not truncated would keep the tail of the old
  // text.
  ASSERT_TRUE(copy_tree(dir / "src" / "dev" / "approvals.json", dir / "target"));
  EXPECT_EQ(test::read_file(dir / "target"), "[]");
}

TEST(CopyTree, NeverOpensASpecialFile) {
  for (const Special& special : kSpecials) {
    SCOPED_TRACE(special.what);
    test::TempDir dir;
    test::write_tree(dir / "src", {{"a", "1"}});
    special.make(dir / "src" / "odd");
    // A FIFO opened for reading would block here for ever.
    EXPECT_EQ(chain_of(copy_tree(dir / "src", dir / "copy")), kLinkRefused);
    // The ordinary file beside the special one must not have been copied either.
    EXPECT_FALSE(fs::exists(dir / "copy" / "a"));
  }
}

TEST(HashTree, RelativePathsAndDigests) {
  test::TempDir dir;
  test::write_tree(dir / "top", {{"a/b.txt", "b"}, {"c", ""}, {"empty/", ""}});
  TreeManifest manifest;
  // Keys are relative to the first path, while the second says where hashing starts: b.txt is
  // recorded as "a/b.txt", and c, outside the start, is left out.
  ASSERT_TRUE(hash_tree(dir / "top", dir / "top" / "a", manifest));
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(to_hex(manifest.at("a/b.txt")), sha256_hex("b"));

  manifest.clear();
  // With a file as both base and start, no relative path remains and its key is the empty string.
  ASSERT_TRUE(hash_tree(dir / "top" / "c", dir / "top" / "c", manifest));
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(to_hex(manifest.at("")), sha256_hex(""));

  auto whole = tree_manifest(dir / "top");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 2u);  // folders do not count
  // A missing folder yields a successful, empty manifest, not an error.
  EXPECT_TRUE(tree_manifest(dir / "none")->empty());
}

TEST(VerifyTreeCopy, SameFilesSameContent) {
  test::TempDir dir;
  const test::TreeLayout layout = {{"a/x", "1"}, {"b", "22"}};
  test::write_tree(dir / "src", layout);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool matches;
  };
  // Files alone decide, by relative path and content. The changed byte keeps the length ("22" to
  // "23"), so comparing sizes would miss it, and the rename keeps the content, so digests without
  // paths would miss that. A missing copy is reported as a mismatch, not as a file system error.
  const Case cases[] = {
      {"identical", [](const fs::path&) {}, true},
      {"an empty folder more", [](const fs::path& c) { fs::create_directories(c / "new/empty"); }, true},
      {"a file more", [](const fs::path& c) { test::write_file(c / "c", ""); }, false},
      {"a file less", [](const fs::path& c) { fs::remove(c / "b"); }, false},
      {"one byte changed", [](const fs::path& c) { test::write_file(c / "b", "23"); }, false},
      {"a file renamed", [](const fs::path& c) { fs::rename(c / "b", c / "B"); }, false},
      {"no copy at all", [](const fs::path& c) { fs::remove_all(c); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "copy");
    test::write_tree(dir / "copy", layout);
    c.change(dir / "copy");
    EXPECT_EQ(chain_of(verify_tree_copy(dir / "src", dir / "copy")), c.matches ? "<ok>" : kCopyMismatch);
  }
}

TEST(RemoveTreeChecked, RemovesLinksAsLinksAndRefusesALinkAtTheTop) {
  test::TempDir dir;
  test::write_tree(dir / "outside", {{"keep", "k"}});
  test::write_tree(dir / "tree", {{"a/b/c", "1"}, {"ro", "2"}});
  fs::permissions(dir / "tree" / "ro", fs::perms::owner_read);
  // The link leads out of the tree; following it would delete "keep".
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "link");
  ASSERT_EQ(mkfifo((dir / "tree" / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(remove_tree_checked(dir / "tree"));
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(test::read_file(dir / "outside" / "keep"), "k");

  fs::create_directory_symlink(dir / "outside", dir / "top-link");
  // Links below the top are removed as links, but a link given as the top is refused.
  EXPECT_EQ(chain_of(remove_tree_checked(dir / "top-link")), kPartialIsLink);
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));

  EXPECT_TRUE(remove_tree_checked(dir / "none"));
  test::write_file(dir / "file", "");
  EXPECT_TRUE(remove_tree_checked(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "file"));
}

}  // namespace
}  // namespace tovik::desktop
