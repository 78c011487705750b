/*
 * Checks a folder handle that lists, inspects, opens and removes the entries of one opened
 * directory, and a file copy next to it. The fixture builds the same tree for each test; the
 * folder tests act through a Folder and then look at the disk by path, so that what the handle did
 * can be told apart from what a path leads to. Failures are compared by their whole text, and the
 * error numbers in it are those of Linux.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "platform/file_tree.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

class FolderTest : public ::testing::Test {
 protected:
  FolderTest() {
    fs::create_directories(dir_ / "real" / "sub");
    test::write_file(dir_ / "real" / "file", "12345");
    fs::create_directories(dir_ / "outside");
    test::write_file(dir_ / "outside" / "kept", "kept");
    // One link lies inside the folder under test and leads out of it, the other stands beside it
    // and leads to it: the first tests entries, the second the opening itself.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "real" / "link");
    fs::create_directory_symlink(dir_ / "real", dir_ / "top-link");
  }
  test::TempDir dir_;
};

TEST_F(FolderTest, LinksAreReportedNeverEntered) {
  // A link as the last component is refused; open_followed takes it.
  EXPECT_EQ(chain_of(Folder::open(dir_ / "top-link")), "Not a directory (os error 20)");
  auto followed = Folder::open_followed(dir_ / "top-link");
  ASSERT_TRUE(followed);

  auto real = Folder::open(dir_ / "real");
  ASSERT_TRUE(real);
  auto names = real->list();
  ASSERT_TRUE(names);
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"file", "link", "sub"}));
  // The same listing through the followed handle, and again from the start.
  EXPECT_EQ(followed->list()->size(), 3u);
  EXPECT_EQ(followed->list()->size(), 3u);

  EXPECT_EQ(real->child_info("link")->kind, EntryKind::kLink);
  EXPECT_EQ(real->child_info("sub")->kind, EntryKind::kFolder);
  EXPECT_EQ(real->child_info("file")->size, 5u);
  EXPECT_EQ(chain_of(real->child_info("missing")), "No such file or directory (os error 2)");
  EXPECT_EQ(chain_of(real->open_child("link")), "Not a directory (os error 20)");
  EXPECT_TRUE(real->open_child("sub"));
  // Only single entries of the folder are addressed.
  for (const char* name : {"", ".", "..", "sub/..", "../outside"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(chain_of(real->child_info(name)), "Invalid argument (os error 22)");
    EXPECT_EQ(chain_of(real->open_child(name)), "Invalid argument (os error 22)");
    EXPECT_EQ(chain_of(real->remove_child(name, true)), "Invalid argument (os error 22)");
  }
}

TEST_F(FolderTest, AnOpenFolderStaysTheFolderWhenItsPathBecomesALink) {
  auto real = Folder::open(dir_ / "real");
  ASSERT_TRUE(real);
  // A rename changes the name and keeps the directory itself, so the handle now stands for "moved"
  // while the path "real" leads to "outside".
  fs::rename(dir_ / "real", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "real");
  ASSERT_TRUE(real->remove_child("file", false));
  EXPECT_FALSE(fs::exists(dir_ / "moved" / "file"));
  // The path real/kept does exist by now, through the new link. Not finding it shows that the
  // handle does not look its path up again.
  EXPECT_EQ(real->child_info("kept").error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(test::read_file(dir_ / "outside" / "kept"), "kept");
}

TEST_F(FolderTest, RemovesLinksAsLinksAndFoldersOnlyWhenEmpty) {
  auto real = Folder::open(dir_ / "real");
  ASSERT_TRUE(real);
  ASSERT_TRUE(real->remove_child("link", false));
  // The status of the link itself is asked for: a plain exists() would follow a link left behind
  // and answer for "outside".
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "real" / "link")));
  EXPECT_EQ(test::read_file(dir_ / "outside" / "kept"), "kept");

  test::write_file(dir_ / "real" / "sub" / "x", "x");
  EXPECT_EQ(chain_of(real->remove_child("sub", true)), "Directory not empty (os error 39)");
  fs::remove(dir_ / "real" / "sub" / "x");
  EXPECT_TRUE(real->remove_child("sub", true));
  EXPECT_TRUE(real->remove_child("file", false));
  EXPECT_TRUE(real->list()->empty());
}

TEST_F(FolderTest, AllowRemovingEntriesAddsOnlyTheOwnersWrite) {
  chmod((dir_ / "real" / "sub").c_str(), 0555);
  auto sub = Folder::open(dir_ / "real" / "sub");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->allow_removing_entries());
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "real" / "sub").c_str(), &st), 0);
  // 0555 with the owner's write bit 0200 added is 0755; group and others stay at 5. The mask 07777
  // also takes in the set-id and sticky bits, so a change there would show.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Already writable: unchanged.
  chmod((dir_ / "real" / "sub").c_str(), 0700);
  ASSERT_TRUE(sub->allow_removing_entries());
  ASSERT_EQ(stat((dir_ / "real" / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A FIFO where a copy is to land is no file to write: the copy fails at
// once instead of waiting for a reader, which an alarm would show.
TEST_F(FolderTest, ACopyNeverBlocksOnAFifoInTheWayOfItsTarget) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto end = test::run_in_child_within(5, [&] {
    auto copied = copy_file_content(dir_ / "real" / "file", dir_ / "fifo", [](std::string_view) {});
    // The child turns the comparison into its exit code, 0 for the expected text. Opening a FIFO
    // for writing without blocking fails with this error while no reader has it open.
    return chain_of(copied) == "No such device or address (os error 6)" ? 0 : 1;
  });
  EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
  EXPECT_EQ(end.code, 0);
}

}  // namespace
}  // namespace tovik::platform
