/*
 * Tests the atomic write, the bounded and text reads and the file removal on real files in
 * temporary folders. An atomic write fills a hidden, uniquely named file beside its target,
 * flushes it, renames it over the target and flushes the folder. The tests observe these steps
 * from outside: by the names left in a folder, a folder watch, concurrent readers, forced failures
 * and a system-call trace. Failures are compared by their message, context included. What could
 * hang or would change the limits of the whole process runs in a child.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include "storage/atomic_file.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"

namespace tovik::storage {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

// Sorted because a directory iterator gives no fixed order. Hidden names are listed as well, so a
// temporary file left behind shows up in the comparisons.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesMissingFoldersAndReplacesTheWholeContent) {
  test::TempDir dir;
  const fs::path target = dir / "x" / "y" / "z.json";
  ASSERT_TRUE(write_file_atomic(target, "a much longer first content"));
  EXPECT_EQ(test::read_file(target), "a much longer first content");
  // Shorter than before on purpose: written over the old bytes in place, the file would read
  // "shorth longer first content".
  ASSERT_TRUE(write_file_atomic(target, "short"));
  EXPECT_EQ(test::read_file(target), "short");
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(test::read_file(target), "");
  EXPECT_EQ(names_in(dir / "x" / "y"), std::vector<std::string>{"z.json"});
}

TEST(AtomicWrite, WhatItCreatesIsOpenToTheUserOnly) {
  test::TempDir dir;
  // Under this mask, default modes would come out as 0755 and 0644, so the 0700 and 0600 below
  // must be asked for by the code itself.
  test::ScopedUmask usual(022);
  ASSERT_TRUE(write_file_atomic(dir / "TovikPellacor" / "diagnostics" / "q.json", "[]"));
  EXPECT_EQ(test::mode_of(dir / "TovikPellacor"), 0700);
  EXPECT_EQ(test::mode_of(dir / "TovikPellacor" / "diagnostics"), 0700);
  EXPECT_EQ(test::mode_of(dir / "TovikPellacor" / "diagnostics" / "q.json"), 0600);
  ASSERT_TRUE(write_file_atomic_via(dir / "queue.json", dir / "queue.tmp", "[]"));
  EXPECT_EQ(test::mode_of(dir / "queue.json"), 0600);
  ASSERT_TRUE(create_private_folders(dir / "a" / "b"));
  EXPECT_EQ(test::mode_of(dir / "a"), 0700);
  EXPECT_EQ(test::mode_of(dir / "a" / "b"), 0700);
  test::write_file(dir / "file", "");
  EXPECT_EQ(chain_of(create_private_folders(dir / "file" / "c")),
            "create " + (dir / "file" / "c").string() + ": Not a directory (os error 20)");
}

TEST(ReadBoundedFile, UpToItsLimitAndNeverBlocked) {
  // Each read runs in a child that an alarm ends after 5 seconds, so a read
  // that blocks (or reads on without end) fails instead of hanging.
  test::TempDir dir;
  test::write_file(dir / "five", "12345");
  // Opening a FIFO that has no writer normally blocks, and /dev/zero never ends. The latter is
  // reached through a link, so the kind of file must be judged after following it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "five", dir / "link");
  struct Case {
    std::string name;
    size_t limit;
    std::string result;
  };
  // The limit is inclusive: five bytes pass at 5 and are refused at 4, not cut down to fit.
  const Case cases[] = {
      {"five", 5, "12345"},
      {"five", 6, "12345"},
      {"five", 4, "file is larger than 4 bytes"},
      {"link", 5, "12345"},
      {"fifo", 5, "not a regular file"},
      {"zero", 5, "not a regular file"},
      {"missing", 5, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.limit));
    auto end = test::run_in_child_within(5, [&] {
      auto read = read_bounded_file(dir / c.name, c.limit);
      // The child reports back through its exit code, so the comparison is made there: 0 for the
      // expected result, 1 for another.
      return (read ? *read : chain_of(read)) == c.result ? 0 : 1;
    });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
    EXPECT_EQ(end.code, 0);
  }
}

TEST(AtomicWrite, TemporaryNames) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    fs::path target;
    uint64_t counter;
    std::string prefix;
  };
  // A prefix is a dot, the target's file name, the process id and the counter, each followed by a
  // dot. The long counter is the largest uint64_t. A name that is not UTF-8 or is missing, as in
  // "/cfg/", is replaced by tovik-data.
  const Case cases[] = {
      {"/cfg/storage.json", 2, ".storage.json." + pid + ".2."},
      {"session.dat", 0, ".session.dat." + pid + ".0."},
      {"/cfg/工具数据.json", 18446744073709551615u, ".工具数据.json." + pid + ".18446744073709551615."},
      // no usable file name
      {"/cfg/\xff\xfe.json", 1, ".tovik-data." + pid + ".1."},
      {"/cfg/..", 1, ".tovik-data." + pid + ".1."},
      {"/", 1, ".tovik-data." + pid + ".1."},
      {"/cfg/", 1, ".tovik-data." + pid + ".1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(atomic_temp_prefix(c.target, c.counter), c.prefix);
  }
}

TEST(AtomicWrite, LeftoverTemporaryNames) {
  struct Case {
    std::string name;
    bool leftover;
  };
  // Both numbers must be decimal digits, and the random part, if there is one, exactly eight
  // lowercase hex digits: seven, nine or uppercase ones do not count. The leading dot and the
  // target's own name are required too.
  const Case cases[] = {
      {".storage.json.4120.2.0a1b2c3d.tmp", true},
      {".storage.json.4120.2.tmp", true},  // as earlier versions named them
      {".storage.json.4120.2.0A1B2C3D.tmp", false},
      {".storage.json.4120.2.0a1b2c3.tmp", false},
      {".storage.json.4120.2.0a1b2c3d0.tmp", false},
      {".storage.json.4120.tmp", false},
      {".storage.json.x.2.tmp", false},
      {".storage.json..2.tmp", false},
      {"storage.json.4120.2.tmp", false},
      {".storage.json.4120.2.tmp.x", false},
      {".other.json.4120.2.tmp", false},
      {".storage.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_atomic_temp_name(c.name, "storage.json"), c.leftover);
  }
}

// Links planted at every name the temporary file could have had without a
// random part are never written through.
TEST(AtomicWrite, NeverWritesThroughALinkPlantedAtAGuessedName) {
  test::TempDir dir;
  const fs::path target = dir / "storage.json";
  test::write_file(dir / "victim", "untouched");
  // The counter is shared by the writes of this process, so its next value depends on the tests
  // run before; the links cover 0 to 63.
  for (int counter = 0; counter < 64; ++counter) {
    fs::create_symlink(dir / "victim",
                       dir / (".storage.json." + std::to_string(getpid()) + "." + std::to_string(counter) + ".tmp"));
  }
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(test::read_file(dir / "victim"), "untouched");
  // symlink_status does not follow links, so this shows that the target itself is a file and not a
  // link moved into its place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(test::read_file(target), "new");
}

// Watches a folder and gives the names of the files created in it.
class CreatedNames {
 public:
  // Non-blocking, so that take() ends when the queue is empty. The watch starts here: the object
  // must exist before the files whose names are wanted.
  explicit CreatedNames(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // IN_CREATE is not raised by a rename, which counts as a move. So an atomic write shows up
    // once, under its temporary name.
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CreatedNames() { close(fd_); }
  // Empties the queue; a later call gives just the names created since.
  std::vector<std::string> take() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      // One read can bring several events of different lengths.
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len) names.emplace_back(event->name);
        // The name field is padded with NULs and len includes them, so the next event begins right
        // after header and len.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

TEST(AtomicWrite, OneCounterForEveryTarget) {
  test::TempDir dir;
  CreatedNames created(dir.path());
  ASSERT_TRUE(write_file_atomic(dir / "a.json", "1"));
  ASSERT_TRUE(write_file_atomic(dir / "b.json", "2"));
  auto names = created.take();
  // One temporary file for each write, in the order of the writes.
  ASSERT_EQ(names.size(), 2u);
  std::smatch a, b;
  // The groups are the target's name, the process id and the counter; the eight random digits are
  // matched but not captured.
  const std::regex form(R"(\.([ab]\.json)\.(\d+)\.(\d+)\.[0-9a-f]{8}\.tmp)");
  ASSERT_TRUE(std::regex_match(names[0], a, form)) << names[0];
  ASSERT_TRUE(std::regex_match(names[1], b, form)) << names[1];
  EXPECT_EQ(a[1], "a.json");
  EXPECT_EQ(b[1], "b.json");
  EXPECT_EQ(a[2], std::to_string(getpid()));
  // If a.json was written with counter 7, b.json must have 8, although the targets differ.
  EXPECT_EQ(std::stoull(b[3]), std::stoull(a[3]) + 1);
}

TEST(AtomicWrite, ReadersSeeTheOldOrTheNewContentNeverAMixture) {
  test::TempDir dir;
  const fs::path target = dir / "storage.json";
  // Different letters and lengths, so a mixture, a cut-off or an empty file equals neither.
  const std::string a(300000, 'a'), b(200001, 'b');
  ASSERT_TRUE(write_file_atomic(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // Opened by name each time round, so a reader gets whichever file holds the name at that
        // moment, and goes on reading that one even if it is replaced meanwhile.
        std::ifstream in(target, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        if (content.str() != a && content.str() != b) ++torn;
        ++reads;
      }
    });
  }
  // The file starts as a and i = 0 writes b, so each write changes the content.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(write_file_atomic(target, i % 2 ? a : b));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
}

TEST(AtomicWrite, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir / "storage.json";
  // A folder at the target's name lets the temporary file be written and makes the rename the step
  // that fails.
  fs::create_directories(target / "inside");
  EXPECT_EQ(chain_of(write_file_atomic(target, "new")),
            "replace " + target.string() + ": Is a directory (os error 21)");
  // The single name shows that the temporary file was removed after the failure.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"storage.json"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(AtomicWrite, FailedWriteLeavesTheTargetAndNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir / "session.dat";
  test::write_file(target, "old");
  // A file-size limit makes the temporary file's write fail (even for root).
  auto end = test::run_in_child([&] {
    // By default this signal ends the process; ignored, it lets the write return the error EFBIG
    // (27) instead.
    signal(SIGXFSZ, SIG_IGN);
    // Four bytes allowed, eleven to write.
    rlimit limit{4, 4};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_file_atomic(target, "new content");
    if (written) return 1;
    const std::regex form("write " + dir.path().string() +
                          R"(/\.session\.dat\.\d+\.\d+\.[0-9a-f]{8}\.tmp: File too large \(os error 27\))");
    // Exit codes: 0 for the expected error, 1 for a write that succeeded, 2 for another message.
    return std::regex_match(written.error().one_line(), form) ? 0 : 2;
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"session.dat"});
  EXPECT_EQ(test::read_file(target), "old");
}

TEST(AtomicWrite, FolderThatCannotBeCreated) {
  test::TempDir dir;
  test::write_file(dir / "file", "");
  // The error names the folder that could not be made, not the file that was to go into it.
  EXPECT_EQ(chain_of(write_file_atomic(dir / "file" / "sub" / "x.json", "1")),
            "create " + (dir / "file" / "sub").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
}

// The order is what survives a crash: flushed first, the content is on disk before the name points
// to it; flushing the folder afterwards makes the rename itself last.
TEST(AtomicWrite, FlushesTheTemporaryFileBeforeTheRenameAndTheFolderAfter) {
  test::TempDir dir;
  const fs::path target = dir / "storage.json";
  const fs::path log = dir / "strace.log";
  // LeakSanitizer cannot run under ptrace.
  const std::string command =
      "ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq -e trace=fsync,rename,renameat,renameat2 -o '" + log.string() +
      "' '" + TOVIK_ATOMIC_WRITE_TOOL + "' '" + target.string() + "' content";
  // strace hands on the tool's exit code, so 0 also means that the write succeeded.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(test::read_file(target), "content");

  std::vector<std::string> calls;
  std::istringstream lines(test::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("fsync(") != std::string::npos || line.find("rename") != std::string::npos) calls.push_back(line);
  }
  // Exactly three: flush, rename, flush. An extra or missing call fails here, before the indexes
  // below are used.
  ASSERT_EQ(calls.size(), 3u) << test::read_file(log);
  // The counter is 0 because the tool is a new process making its first write. The path inside
  // fsync's brackets comes from strace's -y.
  const std::string temp_pattern = R"(/\.storage\.json\.\d+\.0\.[0-9a-f]{8}\.tmp)";
  EXPECT_TRUE(
      std::regex_search(calls[0], std::regex("fsync\\(\\d+<" + dir.path().string() + temp_pattern + ">\\)\\s*= 0")))
      << calls[0];
  EXPECT_TRUE(std::regex_search(calls[1], std::regex("rename.*" + temp_pattern + ".*storage\\.json\".*=\\s*0")))
      << calls[1];
  EXPECT_TRUE(std::regex_search(calls[2], std::regex("fsync\\(\\d+<" + dir.path().string() + ">\\)\\s*= 0")))
      << calls[2];
}

TEST(RemoveFileIfExists, DeletesOrFindsNothing) {
  test::TempDir dir;
  test::write_file(dir / "ro", "x");
  // On POSIX systems, deleting needs write permission on the folder, not on the file.
  fs::permissions(dir / "ro", fs::perms::owner_read);
  EXPECT_TRUE(remove_file_if_exists(dir / "ro"));
  EXPECT_FALSE(fs::exists(dir / "ro"));
  // Already gone counts as success, and so does a missing parent folder.
  EXPECT_TRUE(remove_file_if_exists(dir / "ro"));
  EXPECT_TRUE(remove_file_if_exists(dir / "no" / "such" / "folder"));
  fs::create_directory(dir / "folder");
  // the system error itself, without context
  EXPECT_EQ(chain_of(remove_file_if_exists(dir / "folder")), "Is a directory (os error 21)");
}

TEST(ReadTextFile, ContextAndUtf8) {
  test::TempDir dir;
  test::write_file(dir / "ok", "工具数据");
  EXPECT_EQ(*read_text_file(dir / "ok"), "工具数据");
  // The byte 0xff never occurs in UTF-8.
  test::write_file(dir / "bad", "a\xff");
  EXPECT_EQ(chain_of(read_text_file(dir / "bad")),
            "read " + (dir / "bad").string() + ": file content is not valid UTF-8");
  EXPECT_EQ(chain_of(read_text_file(dir / "none")),
            "read " + (dir / "none").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovik::storage
