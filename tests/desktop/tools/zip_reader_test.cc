/*
 * Builds zip files in memory, writes them to a temporary directory and reads them back through
 * ZipArchive. In each test ZipArchive::open lists the entries, then read hands an entry's content
 * to a callback in pieces, or read_whole returns it as one string. Failures are compared by their
 * error text, so the wording and the point at which a read stops are part of what is checked. The
 * tests share no state, but they pick entries by index, so the order of the items given to the
 * builder matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tools/zip_reader.h"
#include "tests/support/expect.h"
#include "tests/support/package_builder.h"
#include "tests/support/temp_dir.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;
using test::message_of;
using test::ZipItem;

// The name is fixed, so one directory has room for one archive from here; a test that needs
// several takes a new directory or another file name.
fs::path write_zip(const test::TempDir& dir, const std::vector<ZipItem>& items) {
  const fs::path path = dir / "p.zip";
  test::write_file(path, test::build_zip(items));
  return path;
}

// A text that compresses well, longer than one 256 KiB piece.
std::string long_text(size_t size) {
  std::string out;
  // 7919 shares no factor with 1000, so the numbers run 0, 919, 838 and so on, and repeat only
  // after 1000 lines.
  for (size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i * 7919 % 1000) + "\n";
  // The loop stops at or past the size, so this only cuts, perhaps within a line, and gives the
  // exact length that the size cases depend on.
  out.resize(size);
  return out;
}

TEST(ZipArchive, ReadsStoredAndDeflatedEntriesWithTheirRawNames) {
  test::TempDir dir;
  // 700 KiB needs at least three pieces of 256 KiB, so joining them is really exercised.
  const std::string big = long_text(700 * 1024);
  // The explicit length keeps the NUL and the b; built from the literal alone the name would end
  // after the a.
  const std::string nul_name("a\0b", 3);
  const fs::path path = write_zip(dir, {{"empty", "", true},
                                        {"empty-stored", "", false},
                                        {"one", "x", true},
                                        {"big", big, true},
                                        {"big-stored", big, false},
                                        {nul_name, "nul", false},
                                        {"dir/", "", false}});
  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive) << archive.error().one_line();
  std::vector<std::string> names;
  for (const ZipEntry& entry : archive->entries()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "empty-stored", "one", "big", "big-stored", nul_name, "dir/"}));
  EXPECT_EQ(archive->entries()[5].name.size(), 3u);

  EXPECT_EQ(*archive->read_whole("empty"), "");
  EXPECT_EQ(*archive->read_whole("empty-stored"), "");
  EXPECT_EQ(*archive->read_whole("one"), "x");
  EXPECT_EQ(*archive->read_whole("big"), big);
  EXPECT_EQ(*archive->read_whole("big-stored"), big);
  EXPECT_EQ(*archive->read_whole(nul_name), "nul");
  // Names compare with their length: the part before the NUL is no match.
  EXPECT_EQ(message_of(archive->read_whole("a")), kZipEntryNotFound);
  EXPECT_EQ(message_of(archive->read_whole("missing")), kZipEntryNotFound);

  // Pieces never exceed 256 KiB, and a second handle reads the same.
  auto second = archive->reopen();
  ASSERT_TRUE(second);
  size_t largest = 0;
  std::string joined;
  // Index 3 is "big" in the list above, taken here from the second handle's own entries.
  ASSERT_TRUE(second->read(second->entries()[3], [&](std::string_view piece) -> Status {
    largest = std::max(largest, piece.size());
    joined += piece;
    return {};
  }));
  EXPECT_EQ(joined, big);
  EXPECT_LE(largest, 256u * 1024);
}

TEST(ZipArchive, RefusesWhatItCannotRead) {
  test::TempDir dir;
  // Numbers 2 and 21 are Linux's ENOENT and EISDIR: a path that can't be read as a file reports
  // the system's error, not kZipNotAnArchive.
  EXPECT_EQ(chain_of(ZipArchive::open(dir / "missing.zip")), "No such file or directory (os error 2)");
  EXPECT_EQ(chain_of(ZipArchive::open(dir.path())), "Is a directory (os error 21)");
  test::write_file(dir / "text.zip", "this is no archive at all, only some text");
  EXPECT_EQ(chain_of(ZipArchive::open(dir / "text.zip")), kZipNotAnArchive);
  // A zip's central directory stands at its end, so the first 100 bytes keep the local header of
  // "a" but lose the listing.
  test::write_file(dir / "cut.zip", test::build_zip({{"a", long_text(5000)}}).substr(0, 100));
  EXPECT_EQ(chain_of(ZipArchive::open(dir / "cut.zip")), kZipNotAnArchive);
  // minizip finds no central directory at the very start of a file, so an
  // archive without entries is none either; no package is empty.
  test::write_file(dir / "empty.zip", test::build_zip({}));
  EXPECT_EQ(chain_of(ZipArchive::open(dir / "empty.zip")), kZipNotAnArchive);
}

TEST(ZipArchive, EveryDamagedEntryFailsWithItsText) {
  const std::string text = long_text(300 * 1024);
  std::string corrupt = test::build_zip({{"x", text}});
  struct Case {
    const char* what;
    // After name, content and the deflate choice come overrides for checksum, declared size,
    // method and flags; nullopt keeps what the builder would write.
    ZipItem item;
    const char* message;
  } cases[] = {
      {"deflated, bad CRC", {"x", text, true, 0x12345678u}, kZipBadChecksum},
      {"stored, bad CRC", {"x", text, false, 0x12345678u}, kZipBadChecksum},
      {"deflated, inflates past its size", {"x", text, true, std::nullopt, 1000}, kZipEntryTooLong},
      {"stored, longer than its size", {"x", text, false, std::nullopt, 1000}, kZipEntryTooLong},
      {"deflated, one byte too many", {"x", text, true, std::nullopt, text.size() - 1}, kZipEntryTooLong},
      {"deflated, shorter than its size", {"x", text, true, std::nullopt, text.size() + 1}, kZipEntryTooShort},
      {"stored, shorter than its size", {"x", text, false, std::nullopt, text.size() + 1}, kZipEntryTooShort},
      {"another method", {"x", text, false, std::nullopt, std::nullopt, 12}, kZipUnsupportedMethod},
      {"encrypted", {"x", text, true, std::nullopt, std::nullopt, std::nullopt, 1}, kZipEncrypted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto archive = ZipArchive::open(write_zip(dir, {c.item}));
    // Opening must succeed for each case: the damage shows only once the entry is read.
    ASSERT_TRUE(archive) << archive.error().one_line();
    uint64_t delivered = 0;
    Status read = archive->read(archive->entries()[0], [&](std::string_view piece) -> Status {
      delivered += piece.size();
      return {};
    });
    EXPECT_EQ(chain_of(read), c.message);
    EXPECT_LE(delivered, archive->entries()[0].size);  // never past the declared size
  }
}

TEST(ZipArchive, ABombStopsAtItsDeclaredSize) {
  // 64 MiB of zeros deflate to about 64 KiB; declared as 4 KiB the entry
  // must stop there instead of inflating the rest.
  test::TempDir dir;
  auto archive = ZipArchive::open(write_zip(dir, {{"bomb", std::string(64u << 20, '\0'), true, std::nullopt, 4096}}));
  ASSERT_TRUE(archive);
  uint64_t delivered = 0;
  Status read = archive->read(archive->entries()[0], [&](std::string_view piece) -> Status {
    delivered += piece.size();
    return {};
  });
  EXPECT_EQ(chain_of(read), kZipEntryTooLong);
  // The sink gets exactly the declared 4096 bytes before the error arrives, so data already
  // delivered doesn't mean that the entry is good.
  EXPECT_EQ(delivered, 4096u);
  EXPECT_TRUE(is_entry_too_long(read.error()));
}

TEST(ZipArchive, CorruptDeflateDataAndSinkFailures) {
  test::TempDir dir;
  // With the one-byte name the data begins at offset 30 + 1 = 31. Bytes of 0xff start a deflate
  // block of the reserved type 3, which no inflater accepts. The central directory stays intact,
  // so opening still works.
  std::string bytes = test::build_zip({{"x", long_text(50000)}});
  // The deflate data starts after the 30-byte local header and the name.
  for (size_t i = 31; i < 31 + 64; ++i) bytes[i] = static_cast<char>(0xff);
  test::write_file(dir / "bad.zip", bytes);
  auto archive = ZipArchive::open(dir / "bad.zip");
  ASSERT_TRUE(archive);
  EXPECT_EQ(message_of(archive->read_whole("x")), kZipBadDeflate);

  auto good = ZipArchive::open(write_zip(dir, {{"x", "content"}}));
  ASSERT_TRUE(good);
  // An error from the sink ends the read and comes back unchanged, with no context put around it.
  EXPECT_EQ(chain_of(good->read(good->entries()[0], [](std::string_view) -> Status { return Error("disk full"); })),
            "disk full");
}

}  // namespace
}  // namespace tovik::desktop
