/*
 * Reading, writing, replacing and folder creation are run on real files, with FIFOs, sockets,
 * links and folders put where a regular file is expected. Apart from the random name, each test
 * works in a TempDir of its own and compares error chains word for word, with the error numbers of
 * Linux. Opens that could block run in a child process under an alarm, which reports back through
 * its exit code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/file_ops.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

// A socket file at `path`, left behind when the descriptor closes.
void make_socket_file(const fs::path& path) {
  // Binding creates the file and closing does not remove it. A failed ASSERT leaves just this
  // helper, not the test that called it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that one zero byte of the cleared address remains as terminator: copy()
  // writes none.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  path.native().copy(address.sun_path, path.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Each read runs in a child that an alarm ends after 5 seconds, so a read
// that blocks fails the test instead of hanging it.
TEST(ReadFile, OnlyRegularFilesAndNeverBlocks) {
  test::TempDir dir;
  test::write_file(dir / "file", "hello world");
  fs::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Reaches the FIFO through a link, so the check for a regular file must look at what was opened
  // and not at the name.
  fs::create_symlink(dir / "fifo", dir / "fifo-link");
  fs::create_directory(dir / "folder");
  make_socket_file(dir / "socket");

  struct Case {
    std::string name;
    Links links;
    size_t limit;
    std::string result;  // "bytes ..." or "error ..."
  };
  // The limit cuts without an error: 5 of the 11 bytes give "hello", 11 and 12 give the whole
  // text, and 0 gives an empty success. A caller that must notice a longer file has to ask for one
  // byte more than it accepts.
  const Case cases[] = {
      {"file", Links::kRefuse, SIZE_MAX, "bytes hello world"},
      {"file", Links::kRefuse, 5, "bytes hello"},
      {"file", Links::kRefuse, 11, "bytes hello world"},
      {"file", Links::kRefuse, 12, "bytes hello world"},
      {"file", Links::kRefuse, 0, "bytes "},
      {"link", Links::kRefuse, SIZE_MAX, "error Too many levels of symbolic links (os error 40)"},
      {"link", Links::kFollow, SIZE_MAX, "bytes hello world"},
      {"fifo", Links::kRefuse, SIZE_MAX, "error not a regular file"},
      {"fifo-link", Links::kFollow, SIZE_MAX, "error not a regular file"},
      {"folder", Links::kRefuse, SIZE_MAX, "error Is a directory (os error 21)"},
      {"socket", Links::kRefuse, SIZE_MAX, "error No such device or address (os error 6)"},
      {"missing", Links::kRefuse, SIZE_MAX, "error No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " limit " + std::to_string(c.limit));
    // The lambda's return value becomes the child's exit code. A mismatch is printed to stderr,
    // because an expectation failing inside the child would not be counted by the parent.
    auto end = test::run_in_child_within(5, [&] {
      auto read = read_file(dir / c.name, c.links, c.limit);
      const std::string got = read ? "bytes " + *read : "error " + test::chain_of(read);
      if (got == c.result) return 0;
      std::cerr << got << "\n";
      return 1;
    });
    // An end by signal is what a blocked read looks like, as the alarm kills the child.
    EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
    EXPECT_EQ(end.code, 0);
  }
}

TEST(OutputFile, CreatesEmptiesOrAppends) {
  test::TempDir dir;
  const fs::path file = dir / "package.tvpkg";
  {
    auto out = OutputFile::open(file, OutputFile::Mode::kAppend);  // created when absent
    ASSERT_TRUE(out) << out.error().one_line();
    ASSERT_TRUE(out->write("0123"));
    // An empty write succeeds and adds nothing.
    ASSERT_TRUE(out->write(""));
    ASSERT_TRUE(out->close());
  }
  EXPECT_EQ(test::read_file(file), "0123");
  {
    // Opened again, the file keeps its four bytes and the new ones go after them. No close() is
    // called here, so the check below also covers data written before the destructor runs.
    auto out = OutputFile::open(file, OutputFile::Mode::kAppend);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write("4567"));
  }  // closed by its end
  EXPECT_EQ(test::read_file(file), "01234567");
  {
    auto out = OutputFile::open(file, OutputFile::Mode::kTruncate);
    ASSERT_TRUE(out);
    // Measured before the first write: the old content is gone as soon as the file is open.
    EXPECT_EQ(fs::file_size(file), 0u);
    ASSERT_TRUE(out->write("new"));
    ASSERT_TRUE(out->close());
  }
  EXPECT_EQ(test::read_file(file), "new");
}

TEST(OutputFile, OnlyRegularFilesAndNeverBlocks) {
  test::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  // Opening a FIFO for writing normally waits for a reader; error 6 is the answer of an open that
  // does not wait. The last case shows that open creates a missing file but not its missing
  // folder.
  const std::pair<std::string, std::string> cases[] = {
      {"fifo", "No such device or address (os error 6)"},  // no reader
      {"folder", "Is a directory (os error 21)"},
      {"missing/file", "No such file or directory (os error 2)"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    for (auto mode : {OutputFile::Mode::kTruncate, OutputFile::Mode::kAppend}) {
      // The init-captures copy name and error, since C++17 does not let a lambda capture
      // structured bindings directly.
      auto end = test::run_in_child_within(5, [&, name = name, error = error] {
        auto out = OutputFile::open(dir / name, mode);
        if (test::chain_of(out) == error) return 0;
        std::cerr << test::chain_of(out) << "\n";
        return 1;
      });
      EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
      EXPECT_EQ(end.code, 0);
    }
  }
  // A FIFO with a reader opens, and is still no file to download into.
  const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // This end must stay open during the next call: without a reader the open would fail with error
  // 6 and never get as far as the file type. Its own open returns at once because of O_NONBLOCK.
  ASSERT_GE(reader, 0);
  EXPECT_EQ(test::chain_of(OutputFile::open(dir / "fifo", OutputFile::Mode::kTruncate)), "not a regular file");
  ::close(reader);
}

// The temporary file of a replacement is always a new file: a name that is
// taken, by a leftover or by a link someone planted there, is neither opened
// nor removed, and the target keeps its content.
TEST(WriteAndReplace, NeverOpensANameThatIsTaken) {
  test::TempDir dir;
  test::write_file(dir / "victim", "untouched");
  test::write_file(dir / "target", "old");
  fs::create_symlink(dir / "victim", dir / "planted");
  // Creating a file through this link would make "missing" appear, which is checked after the
  // loop.
  fs::create_symlink(dir / "missing", dir / "dangling");
  test::write_file(dir / "leftover", "left");
  for (const char* name : {"planted", "dangling", "leftover"}) {
    SCOPED_TRACE(name);
    // Starts at the other value, so that finding kWrite afterwards proves the call set it.
    ReplaceStep step = ReplaceStep::kReplace;
    EXPECT_EQ(test::chain_of(write_and_replace(dir / name, dir / "target", "new", &step)), "File exists (os error 17)");
    EXPECT_EQ(step, ReplaceStep::kWrite);
    // symlink_status looks at the link itself; following "dangling" would report that nothing
    // exists.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name)));
  }
  EXPECT_EQ(test::read_file(dir / "victim"), "untouched");
  EXPECT_EQ(test::read_file(dir / "leftover"), "left");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(test::read_file(dir / "target"), "old");
}

TEST(RandomNamePart, EightLowercaseHexDigitsDrawnAfresh) {
  const std::string first = random_name_part();
  EXPECT_EQ(first.size(), 8u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  // Eight hex digits are 32 bits, so two even draws would match by chance about once in four
  // billion runs.
  EXPECT_NE(random_name_part(), first);
}

TEST(CreateFolders, NewFoldersAndFilesAreOpenToTheUserOnly) {
  test::TempDir dir;
  // Under this umask a folder made with the usual mode would come out as 0755, so the 0700 below
  // must come from create_folders itself.
  test::ScopedUmask usual(022);
  fs::create_directory(dir / "kept");
  fs::permissions(dir / "kept", fs::perms(0755));
  ASSERT_TRUE(create_folders(dir / "kept" / "a" / "b"));
  EXPECT_EQ(test::mode_of(dir / "kept"), 0755);  // an existing folder stays as it is
  EXPECT_EQ(test::mode_of(dir / "kept" / "a"), 0700);
  EXPECT_EQ(test::mode_of(dir / "kept" / "a" / "b"), 0700);
  // Folders that already exist count as success, so callers need not check first.
  ASSERT_TRUE(create_folders(dir / "kept" / "a" / "b"));  // already there

  ASSERT_TRUE(write_file_synced(dir / "kept" / "a" / "file", "x"));
  EXPECT_EQ(test::mode_of(dir / "kept" / "a" / "file"), 0600);

  // Through a link to a folder, as the system's own folder creation goes.
  fs::create_directory_symlink(dir / "kept", dir / "link");
  ASSERT_TRUE(create_folders(dir / "link" / "c"));
  EXPECT_EQ(test::mode_of(dir / "kept" / "c"), 0700);

  // A file in the middle of the path and a file at its end give the same error. For the second, a
  // bare mkdir would say "File exists", which would hide that no folder is there.
  EXPECT_EQ(test::chain_of(create_folders(dir / "kept" / "a" / "file" / "d")), "Not a directory (os error 20)");
  EXPECT_EQ(test::chain_of(create_folders(dir / "kept" / "a" / "file")), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tovik::platform
