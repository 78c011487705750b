/*
 * Compares sha256_file_hex with the openssl program on files of chosen sizes, and checks the bare
 * system error for paths that cannot be read as files. The contents are generated in a temporary
 * folder.
 */
#include "desktop/tools/file_digest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "tests/support/expect.h"
#include "tests/support/numbered.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tovik::desktop {
namespace {

// The digest `openssl dgst -sha256 -r` gives for the file.
std::string openssl_digest(const std::filesystem::path& file) {
  test::Subprocess::Options options;
  options.pipe_stdout = true;
  auto child = test::Subprocess::start({"/usr/bin/openssl", "dgst", "-sha256", "-r", file.string()}, options);
  EXPECT_TRUE(child) << child.error().one_line();
  if (!child) return {};
  auto line = child->read_stdout_line(std::chrono::seconds(30));
  EXPECT_EQ(child->wait(std::chrono::seconds(30)), 0);
  // With -r the digest comes first, then a space and the file name, so the cut is at the first
  // space.
  return line ? line->substr(0, line->find(' ')) : std::string();
}

TEST(FileDigest, BlockBoundariesAgainstOpenssl) {
  test::TempDir dir;
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(7);
  const size_t kBlock = 1 << 20;
  // Empty, one byte, then 1048575, 1048576 and 1048577 around one block, and three whole blocks.
  const size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const auto file = dir / test::numbered("f", size);
    test::write_file(file, bytes);
    auto digest = sha256_file_hex(file);
    ASSERT_TRUE(digest) << digest.error().one_line();
    EXPECT_EQ(*digest, openssl_digest(file));
    EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The known digest of empty input, checked without openssl.
  EXPECT_EQ(*sha256_file_hex(dir / "f0"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileDigest, SystemErrorsWithoutContext) {
  test::TempDir dir;
  EXPECT_EQ(test::chain_of(sha256_file_hex(dir / "missing.tvpkg")), "No such file or directory (os error 2)");
  // Linux lets a directory be opened read-only and refuses the read.
  EXPECT_EQ(test::chain_of(sha256_file_hex(dir.path())), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tovik::desktop
