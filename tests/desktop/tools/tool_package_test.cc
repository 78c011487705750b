// Unpacking tool packages into a staging folder: what lands where, and
// which failure a damaged or hostile package gives.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/tools/tool_package.h"
#include "tests/support/expect.h"
#include "tests/support/numbered.h"
#include "tests/support/package_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;
using test::ZipItem;
using Snapshot = std::map<std::string, std::string>;

// Each test describes a package as a manifest and a list of entries, builds the archive, unpacks
// it and compares what is on disk. The constructor makes the staging folder, so a test that
// unpacks several times removes and recreates it to start from an empty one.
class ToolPackage : public ::testing::Test {
 protected:
  ToolPackage() { fs::create_directories(stage()); }
  fs::path stage() const { return dir_ / "tools" / "m" / "1.installing"; }
  fs::path package() const { return dir_ / "m-1.tvpkg"; }

  // The manifest entry first, then the items.
  void write_package(const nlohmann::json& manifest, std::vector<ZipItem> items) {
    items.insert(items.begin(), ZipItem{"tovik-module.json", manifest.dump()});
    test::write_file(package(), test::build_zip(items));
  }
  Status extract(const ExtractedFileHook& hook = {}) {
    // The expected module and version are fixed to "m" and "1", so a manifest must carry both to
    // get past the identity check.
    return extract_tool_package(package(), stage(), "m", "1", hook);
  }
  // Everything the test folder holds but the package.
  Snapshot disk() const {
    Snapshot snap = test::snapshot(dir_.path());
    snap.erase("m-1.tvpkg");
    return snap;
  }
  static std::string file(const std::string& content) { return "file 420 " + content; }

  test::TempDir dir_;
};

// Lists a digest for each given file. With an empty list no content is checked against a digest,
// which lets tests about names and order pack whatever they like.
nlohmann::json manifest_for(const test::PackageFiles& files) {
  return test::module_manifest("m", "1", files, "bin/tool");
}

TEST_F(ToolPackage, ExtractsEveryEntryButTheManifestUnderItsNormalisedName) {
  const test::PackageFiles listed = {{"bin/tool", "program"}, {"lib/x.dll", "library"}, {"b", "bee"}};
  // The names are normalised before use: "lib\x.dll" lands in lib/x.dll, "a/../b" becomes b
  // without a folder a being made, and "./docs/" becomes docs. A file the manifest does not list
  // is still written.
  write_package(manifest_for(listed), {{"bin/", "", false},
                                       {"bin/tool", "program"},
                                       {"lib\\x.dll", "library", false},
                                       {"a/../b", "bee"},
                                       {"./docs/", "", false},
                                       {"extra/unlisted.txt", "kept unchecked"}});
  // The message calls extract() again, but googletest evaluates it only when the first call has
  // failed.
  ASSERT_TRUE(extract()) << chain_of(extract());
  EXPECT_EQ(disk(), (Snapshot{{"tools", "folder 493"},
                              {"tools/m", "folder 493"},
                              {"tools/m/1.installing", "folder 493"},
                              {"tools/m/1.installing/b", file("bee")},
                              {"tools/m/1.installing/bin", "folder 493"},
                              {"tools/m/1.installing/bin/tool", file("program")},
                              {"tools/m/1.installing/docs", "folder 493"},
                              {"tools/m/1.installing/extra", "folder 493"},
                              {"tools/m/1.installing/extra/unlisted.txt", file("kept unchecked")},
                              {"tools/m/1.installing/lib", "folder 493"},
                              {"tools/m/1.installing/lib/x.dll", file("library")}}));
}

TEST_F(ToolPackage, AnUnsafeNameEndsTheExtractionAfterTheEntriesBeforeIt) {
  const test::PackageFiles listed = {{"bin/tool", "program"}};
  // A parent step, a drive letter, a network share, an absolute path, and a path that climbs out
  // only after its first part: "a/../../x" comes to "../x", whereas "a/../b" would stay inside.
  const char* unsafe[] = {"../x", "C:\\x", "\\\\srv\\x", "/x", "a/../../x"};
  for (const char* name : unsafe) {
    SCOPED_TRACE(name);
    fs::remove_all(stage());
    fs::create_directories(stage());
    write_package(manifest_for(listed), {{"first", "1"}, {name, "outside"}, {"after", "2"}});
    EXPECT_EQ(chain_of(extract()), kToolUnsafePath);
    // The entry before the bad name has been written and the one after it has not.
    EXPECT_EQ(test::snapshot(stage()), (Snapshot{{"first", file("1")}}));
    EXPECT_EQ(test::snapshot(dir_.path()).count("x"), 0u);
  }
  // The explicit length of 13 keeps the NUL and the 4 characters after it. Taken as a C string the
  // name would end after 8 characters and look like the listed bin/tool.
  write_package(manifest_for(listed), {{"first", "1"}, {std::string("bin/tool\0.txt", 13), "nul"}});
  EXPECT_EQ(chain_of(extract()), kToolUnsafePath);
}

TEST_F(ToolPackage, TheFirstFailureInArchiveOrderIsReported) {
  // Enough files that the parallel pass has several threads at work.
  std::vector<ZipItem> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back({test::numbered("f", static_cast<uint64_t>(i)), std::string(20000, 'a' + i % 26)});
  }
  // Three faults are present at once: a wrong checksum at index 7, a declared size of 10 for 20000
  // bytes at index 30, and an unsafe name at the end. Each round below repairs the earliest, so
  // the next one in archive order must surface, whichever thread meets its fault first.
  items[7].crc = 1;
  items[30].declared_size = 10;
  items.push_back({"../late", "x"});
  write_package(manifest_for({}), items);
  EXPECT_EQ(chain_of(extract()), kZipBadChecksum);

  items[7].crc.reset();
  write_package(manifest_for({}), items);
  // An entry longer than it declares is reported as a digest mismatch with the zip error as its
  // cause, while the bad checksum above comes through unwrapped.
  EXPECT_EQ(chain_of(extract()), std::string(kToolPackageDigestMismatch) + ": " + kZipEntryTooLong);

  items[30].declared_size.reset();
  write_package(manifest_for({}), items);
  EXPECT_EQ(chain_of(extract()), kToolUnsafePath);
}

TEST_F(ToolPackage, RepeatedNamesAndFilesWhereFoldersGoKeepArchiveOrder) {
  write_package(manifest_for({}), {{"same", "first"}, {"x/y", "y"}, {"same", "second"}});
  ASSERT_TRUE(extract());
  // The later entry of the same name wins, even though files may be written in parallel.
  EXPECT_EQ(test::read_file(stage() / "same"), "second");

  fs::remove_all(stage());
  fs::create_directories(stage());
  // The file "a" stands where "a/b" needs a folder. The entry fails, and the file already written
  // keeps its content.
  write_package(manifest_for({}), {{"a", "file"}, {"a/b", "below a file"}});
  EXPECT_EQ(chain_of(extract()), "Not a directory (os error 20)");
  EXPECT_EQ(test::read_file(stage() / "a"), "file");

  fs::remove_all(stage());
  fs::create_directories(stage());
  // The reverse order: the folder "a" exists because of "a/b", so the file "a" cannot be opened
  // for writing, and what lies in the folder stays.
  write_package(manifest_for({}), {{"a/b", "below"}, {"a", "file where a folder is"}});
  EXPECT_EQ(chain_of(extract()), "Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(stage() / "a" / "b"), "below");
}

TEST_F(ToolPackage, EveryExtractedFileIsReported) {
  write_package(manifest_for({}), {{"d/", "", false}, {"a", "1"}, {"d/b", "2"}});
  std::mutex mutex;
  std::set<std::string> seen;
  ASSERT_TRUE(extract([&](const fs::path& path) {
    // The hook may be called from several extraction threads at once, so the set needs the lock.
    std::lock_guard lock(mutex);
    seen.insert(path.lexically_relative(stage()).generic_string());
  }));
  // Neither the folder entry "d/" nor the manifest is reported, only files written to the staging
  // folder.
  EXPECT_EQ(seen, (std::set<std::string>{"a", "d/b"}));
}

TEST_F(ToolPackage, TheModuleManifestDecidesWhatIsChecked) {
  const test::PackageFiles files = {{"bin/tool", "program"}, {"data.bin", "data"}};
  const auto items = [&] {
    std::vector<ZipItem> out;
    for (const auto& [name, content] : files) out.push_back({name, content});
    return out;
  };
  nlohmann::json good = manifest_for(files);
  // A case edits fresh copies of a good manifest and its entries, so no change reaches the next
  // case. The entries do not yet include the manifest, which write_package puts in front later, so
  // i[1] and the last entry are both data.bin.
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&, std::vector<ZipItem>&)> change;
    std::string message;
  } cases[] = {
      {"all well", [](auto&, auto&) {}, "<ok>"},
      {"another version", [](auto& m, auto&) { m["version"] = "2"; }, kToolModuleMismatch},
      {"another module", [](auto& m, auto&) { m["module_id"] = "other"; }, kToolModuleMismatch},
      {"a version that is no text", [](auto& m, auto&) { m["version"] = 1; }, kToolModuleMismatch},
      {"no module id", [](auto& m, auto&) { m.erase("module_id"); }, kToolModuleMismatch},
      {"a manifest that is no object",
       [](auto& m, auto&) {
         m = nlohmann::json::array({"m", "1"});
       },
       kToolModuleMismatch},
      {"no files", [](auto& m, auto&) { m.erase("files"); }, kToolNoFileDigests},
      {"files as a list", [](auto& m, auto&) { m["files"] = nlohmann::json::array(); }, kToolNoFileDigests},
      {"a changed file", [](auto&, auto& i) { i[1].content = "changed"; }, "工具文件校验失败: data.bin"},
      {"a listed file missing", [](auto&, auto& i) { i.pop_back(); }, "工具文件校验失败: data.bin"},
      {"a digest that is no text", [](auto& m, auto&) { m["files"]["data.bin"] = 1; }, "工具文件校验失败: data.bin"},
      {"an uppercase digest",
       [](auto& m, auto&) {
         std::string d = m["files"]["data.bin"];
         // Digests are compared as text in lower case, so the same digest in capitals counts as a
         // mismatch.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["files"]["data.bin"] = d;
       },
       "工具文件校验失败: data.bin"},
      {"a listed folder",
       [](auto& m, auto& i) {
         // A listed name has to be a file: a folder of that name does not satisfy its digest.
         i.push_back({"dir/", "", false});
         m["files"]["dir"] = test::sha256_of("");
       },
       "工具文件校验失败: dir"},
      {"a key above the root", [](auto& m, auto&) { m["files"]["../m-1.tvpkg"] = test::sha256_of(""); },
       "工具文件校验失败: ../m-1.tvpkg"},
      {"an absolute key", [](auto& m, auto&) { m["files"]["/etc/hostname"] = test::sha256_of(""); },
       "工具文件校验失败: /etc/hostname"},
      {"a key with a backslash",
       [](auto& m, auto&) {
         // Keys are normalised like entry names, so "bin\tool" finds the file unpacked as
         // bin/tool.
         m["files"].erase("bin/tool");
         m["files"]["bin\\tool"] = test::sha256_of("program");
       },
       "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(stage());
    fs::create_directories(stage());
    nlohmann::json manifest = good;
    std::vector<ZipItem> entries = items();
    c.change(manifest, entries);
    write_package(manifest, entries);
    EXPECT_EQ(chain_of(extract()), c.message);
  }
}

TEST_F(ToolPackage, PackagesThatAreNoPackages) {
  // An archive without tovik-module.json fails on the missing entry before bin/tool is unpacked.
  test::write_file(package(), test::build_zip({{"bin/tool", "program"}}));
  EXPECT_EQ(chain_of(extract()), kZipEntryNotFound);
  // The JSON breaks off after 14 characters, counting the space after the colon, which is the
  // column in the error.
  test::write_file(package(), test::build_zip({{"tovik-module.json", "{\"module_id\": "}}));
  EXPECT_EQ(chain_of(extract()), "EOF while parsing a value at line 1 column 14");
  EXPECT_EQ(chain_of(extract_tool_package(dir_ / "missing.tvpkg", stage(), "m", "1")),
            "No such file or directory (os error 2)");
  // None of the three attempts left anything in the staging folder, since the manifest is read
  // before entries are written.
  EXPECT_TRUE(test::snapshot(stage()).empty());
}

TEST(WriteToolDependencies, TheArrayAsReceivedOrAnEmptyOne) {
  test::TempDir dir;
  // The object's keys come out in alphabetical order and without spaces, because nlohmann::json
  // keeps them sorted and its plain dump is compact.
  ASSERT_TRUE(write_tool_dependencies(
      dir.path(), {{"dependencies", {{{"version", "8.0.28"}, {"component_id", "c"}, {"architecture", "x64"}}}}}));
  EXPECT_EQ(test::read_file(dir / ".dependencies.json"),
            R"([{"architecture":"x64","component_id":"c","version":"8.0.28"}])");
  ASSERT_TRUE(write_tool_dependencies(dir.path(), {{"entrypoint", "x"}}));
  EXPECT_EQ(test::read_file(dir / ".dependencies.json"), "[]");
  // A value that is not an array is treated like a missing one, and the file is still written with
  // an empty list.
  ASSERT_TRUE(write_tool_dependencies(dir.path(), {{"dependencies", "none"}}));
  EXPECT_EQ(test::read_file(dir / ".dependencies.json"), "[]");
  // The target folder is not created on demand, so a missing one is an error.
  EXPECT_EQ(chain_of(write_tool_dependencies(dir / "missing", {})), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovik::desktop
