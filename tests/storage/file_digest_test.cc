/*
 * Compares the digest of a file with sha256_hex over the same bytes in memory, at sizes around the
 * block of 1 MiB. Links are followed to their file, while a FIFO, a device and a folder must be
 * refused with an error. Those refusals run on a second thread, so one that takes over five
 * seconds is noticed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "storage/file_digest.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"

namespace tovik::storage {
namespace {

using test::message_of;

TEST(Sha256File, FilesStreamInBlocks) {
  test::TempDir dir;
  test::write_file(dir / "empty", "");
  EXPECT_EQ(*sha256_file_hex(dir / "empty"), sha256_hex(""));
  // Exactly one block, one block and a byte.
  for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1, size_t{3} * 1000 * 1000}) {
    SCOPED_TRACE(size);
    // The last size, 3000000, is two full blocks and a rest of 902848 bytes.
    std::string bytes(size, '\0');
    // Starts 7, 38, 69, so lost or shifted bytes change the digest.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    test::write_file(dir / "data", bytes);
    EXPECT_EQ(*sha256_file_hex(dir / "data"), sha256_hex(bytes));
  }
  EXPECT_EQ(message_of(sha256_file_hex(dir / "missing")), "No such file or directory (os error 2)");
  // A link is followed.
  std::filesystem::create_symlink(dir / "data", dir / "link");
  EXPECT_EQ(message_of(sha256_file_hex(dir / "link")), "<ok>");
  EXPECT_EQ(*sha256_file_hex(dir / "link"), *sha256_file_hex(dir / "data"));
}

TEST(Sha256File, AnythingButARegularFileIsRefusedWithoutWaiting) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "fifo", "not a regular file"},
      {std::filesystem::path("/dev/zero"), "not a regular file"},
      {dir / "folder", "Is a directory (os error 21)"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    auto hashing = std::async(std::launch::async, [&] { return sha256_file_hex(path); });
    if (hashing.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "still reading";
      // A writer that comes and goes lets a blocked open of the FIFO return.
      if (path.filename() == "fifo") ::close(::open(path.c_str(), O_WRONLY));
      // Leaving this round destroys the future, which waits for its thread; hence the FIFO's
      // reader had to be released first.
      continue;
    }
    EXPECT_EQ(message_of(hashing.get()), message);
  }
}

}  // namespace
}  // namespace tovik::storage
