// Component packages and installed component folders: the package's own
// manifest, its agreement with the signed one, critical files and the
// launch entry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/tools/component_package.h"
#include "desktop/tools/zip_reader.h"
#include "tests/support/expect.h"
#include "tests/support/package_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::chain_of;

// Builds small component packages and manifests, breaks one thing in each case and compares the
// exact error. The checks follow a component's way: read the package's own manifest, hold it
// against the signed one, extract into a stage folder, verify the critical files there, and make
// the entry that a launch request carries. Two of the three files are critical; readme.txt is not,
// which shows where only critical files are looked at and where all are.
const test::PackageFiles kFiles = {{"host/host.dll", "host"}, {"shared/core.dll", "core"}, {"readme.txt", "read me"}};

// The signed manifest has two members more than the one inside the package, the URL and the digest
// of the package itself. The comparison at extraction has to allow for that difference.
json signed_manifest() {
  json m = test::component_manifest("tovik-dotnet8-wpf-x64", "8.0.27", kFiles, {"host/host.dll", "shared/core.dll"});
  m["package_url"] = "https://download.example/c.tvcomp";
  m["package_sha256"] = std::string(64, 'a');
  return m;
}

TEST(VerifyCriticalFiles, EachNameInOrderWithItsDigest) {
  test::TempDir dir;
  // readme.txt is left out although the manifest lists it, so the "intact" case also shows that
  // files outside the critical list are not looked for.
  test::write_tree(dir.path(), {{"host/host.dll", "host"}, {"shared/core.dll", "core"}});
  const json good = signed_manifest();
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string message;
  } cases[] = {
      {"intact", [](json&) {}, "<ok>"},
      {"an empty list digests nothing",
       [](json& m) {
         m["critical_files"] = json::array({});
         // With no name to look up, a missing "files" does no harm; the case "no files at all"
         // below keeps its list and fails.
         m.erase("files");
       },
       "<ok>"},
      {"a backslash separates",
       [](json& m) {
         m["critical_files"] = {"host\\host.dll"};
         // The digest is looked up under the name as it is spelled, backslash included, while the
         // file is found as host/host.dll.
         m["files"]["host\\host.dll"] = test::sha256_of("host");
       },
       "<ok>"},
      {"no list", [](json& m) { m.erase("critical_files"); }, kNoCriticalFileList},
      {"a list that is an object", [](json& m) { m["critical_files"] = json::object(); }, kNoCriticalFileList},
      {"a name that is no text", [](json& m) { m["critical_files"] = {1}; }, kBadCriticalFileName},
      {"a name above the folder",
       [](json& m) {
         m["critical_files"] = {"../escape"};
         // The digest is supplied so that the refusal can come only from the name, not from a
         // missing digest.
         m["files"]["../escape"] = test::sha256_of("");
       },
       kBadCriticalFileName},
      {"an absolute name",
       [](json& m) {
         m["critical_files"] = {"/etc/hostname"};
         m["files"]["/etc/hostname"] = test::sha256_of("");
       },
       kBadCriticalFileName},
      {"no digest", [](json& m) { m["files"].erase("shared/core.dll"); }, kCriticalFileDigestMissing},
      {"a digest that is no text", [](json& m) { m["files"]["host/host.dll"] = 5; }, kCriticalFileDigestMissing},
      {"no files at all", [](json& m) { m.erase("files"); }, kCriticalFileDigestMissing},
      {"a missing file",
       [](json& m) {
         m["critical_files"].push_back("gone.dll");
         // Has a digest, so the check gets as far as opening the file and reports the system's
         // error unchanged.
         m["files"]["gone.dll"] = test::sha256_of("");
       },
       "No such file or directory (os error 2)"},
      {"a damaged file", [](json& m) { m["files"]["shared/core.dll"] = test::sha256_of("other"); },
       "共享组件关键文件已损坏：shared/core.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so one case's change does not reach the next.
    json manifest = good;
    c.change(manifest);
    EXPECT_EQ(chain_of(verify_critical_files(dir.path(), manifest)), c.message);
  }
}

TEST(ComponentLaunchEntry, TheCriticalFilesWithTheirDigests) {
  test::TempDir dir;
  // This folder is never created: the entry is made from the manifest alone, without touching the
  // disk.
  auto entry = component_launch_entry(dir / "c" / "8.0.27", signed_manifest());
  ASSERT_TRUE(entry) << entry.error().one_line();
  EXPECT_EQ(
      *entry,
      (json{{"component_id", "tovik-dotnet8-wpf-x64"},
            {"version", "8.0.27"},
            {"path", (dir / "c" / "8.0.27").string()},
            {"files", {{"host/host.dll", test::sha256_of("host")}, {"shared/core.dll", test::sha256_of("core")}}}}));

  json empty = signed_manifest();
  empty["critical_files"] = json::array();
  // An empty list still gives an empty object, not null or a missing member.
  EXPECT_EQ((*component_launch_entry(dir.path(), empty))["files"], json::object());

  json no_id = signed_manifest();
  no_id.erase("component_id");
  EXPECT_EQ(chain_of(component_launch_entry(dir.path(), no_id)), "发布清单缺少 component_id");
  json no_version = signed_manifest();
  // A version that is a number is treated like a missing one.
  no_version["version"] = 8;
  EXPECT_EQ(chain_of(component_launch_entry(dir.path(), no_version)), "发布清单缺少 version");
  json no_list = signed_manifest();
  no_list.erase("critical_files");
  EXPECT_EQ(chain_of(component_launch_entry(dir.path(), no_list)), kNoCriticalFileList);
  // The path becomes JSON text, which has to be UTF-8, so a path with other bytes is refused
  // instead of being altered.
  EXPECT_EQ(chain_of(component_launch_entry(fs::path("/tmp/\xff"), signed_manifest())),
            "path contains invalid UTF-8 characters");
}

// Id and version must equal what the caller asked for, and the architecture must be present and
// the expected one. "files" has to be an object and "critical_files" a list; every mismatch gives
// the same message.
TEST(ReadComponentPackageManifest, TheOwnManifestMustDescribeThisComponent) {
  const json good = test::component_manifest("c", "1.0.0", kFiles, {"host/host.dll"});
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string message;
  } cases[] = {
      {"valid", [](json&) {}, "<ok>"},
      {"another id", [](json& m) { m["component_id"] = "d"; }, kComponentPackageManifestInvalid},
      {"another version", [](json& m) { m["version"] = "1.0.1"; }, kComponentPackageManifestInvalid},
      {"another architecture", [](json& m) { m["architecture"] = "arm64"; }, kComponentPackageManifestInvalid},
      {"no architecture", [](json& m) { m.erase("architecture"); }, kComponentPackageManifestInvalid},
      {"files as a list", [](json& m) { m["files"] = json::array(); }, kComponentPackageManifestInvalid},
      {"critical files as text", [](json& m) { m["critical_files"] = "host"; }, kComponentPackageManifestInvalid},
      {"no object", [](json& m) { m = json::array(); }, kComponentPackageManifestInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    json manifest = good;
    c.change(manifest);
    test::write_file(dir / "c.tvcomp", test::component_package(manifest, kFiles));
    auto read = read_component_package_manifest(dir / "c.tvcomp", "c", "1.0.0");
    EXPECT_EQ(chain_of(read), c.message);
    if (read) {
      // The manifest comes back as it was packed, with nothing added or dropped.
      EXPECT_EQ(*read, manifest);
    }
  }
  test::TempDir dir;
  test::write_file(dir / "c.tvcomp", test::build_zip({{"host/host.dll", "host"}}));
  // Without its manifest entry the package fails with the zip reader's own message, and with
  // unparsable text, below, with the parser's: column 4 of "[1,]" is the closing bracket.
  EXPECT_EQ(chain_of(read_component_package_manifest(dir / "c.tvcomp", "c", "1.0.0")), kZipEntryNotFound);
  test::write_file(dir / "c.tvcomp", test::build_zip({{"tovik-component.json", "[1,]"}}));
  EXPECT_EQ(chain_of(read_component_package_manifest(dir / "c.tvcomp", "c", "1.0.0")),
            "trailing comma at line 1 column 4");
}

class ComponentExtract : public ::testing::Test {
 protected:
  fs::path package() const { return dir_ / "c.tvcomp"; }
  // The stage stands where the version folder would, with the last part of the name replaced:
  // 8.0.27 becomes 8.0.installing.
  fs::path stage() const { return dir_ / "components" / "tovik-dotnet8-wpf-x64" / "8.0.installing"; }
  // Id and version stay fixed here, so a case can differ only in the package's bytes and the
  // signed manifest.
  Status extract(const json& manifest) {
    fs::create_directories(stage());
    return extract_component_package(package(), stage(), "tovik-dotnet8-wpf-x64", "8.0.27", manifest);
  }
  test::TempDir dir_;
};

TEST_F(ComponentExtract, StagesThePackageThatMatchesTheSignedManifest) {
  const json manifest = signed_manifest();
  test::write_file(package(),
                   test::component_package(test::component_manifest("tovik-dotnet8-wpf-x64", "8.0.27", kFiles,
                                                                    {"host/host.dll", "shared/core.dll"}),
                                           kFiles));
  // The second call, in the message, runs only if the first one failed.
  ASSERT_TRUE(extract(manifest)) << chain_of(extract(manifest));
  // All three files are staged, the one that is not critical too, but tovik-component.json is not
  // among them.
  EXPECT_EQ(test::file_digests(stage()),
            (std::map<std::string, std::string>{{"host/host.dll", test::sha256_of("host")},
                                                {"readme.txt", test::sha256_of("read me")},
                                                {"shared/core.dll", test::sha256_of("core")}}));
}

TEST_F(ComponentExtract, FailuresOfThePackageAgainstTheSignedManifest) {
  const json own =
      test::component_manifest("tovik-dotnet8-wpf-x64", "8.0.27", kFiles, {"host/host.dll", "shared/core.dll"});
  struct Case {
    const char* what;
    std::function<void(json& own, json& signed_m, std::vector<test::ZipItem>& items)> change;
    std::string message;
    // Checked only where true: the manifests disagree, which must be found before anything is
    // written. False makes no claim about what the stage holds.
    bool nothing_extracted;
  } cases[] = {
      {"the platform lists one file fewer", [](json&, json& s, auto&) { s["files"].erase("readme.txt"); },
       kComponentPackageDisagrees, true},
      {"critical files in another order",
       [](json&, json& s, auto&) {
         // Two strings in braces become a JSON list, not a key with its value. The same names in
         // another order already count as a disagreement.
         s["critical_files"] = {"shared/core.dll", "host/host.dll"};
       },
       kComponentPackageDisagrees, true},
      {"another version in the package", [](json& o, json&, auto&) { o["version"] = "8.0.28"; },
       kComponentPackageDisagrees, true},
      {"neither has files",
       [](json& o, json& s, auto&) {
         // Removed from both, so the manifests still agree and the missing digests are found by
         // the later step.
         o.erase("files");
         s.erase("files");
       },
       kComponentNoFileDigests, false},
      {"an unsafe entry",
       [](json&, json&, auto& items) {
         items.push_back({"..\\evil.dll", "x"});
       },
       kComponentUnsafePath, false},
      {"an entry that inflates past its size", [](json&, json&, auto& items) { items[1].declared_size = 1; },
       std::string(kComponentPackageDigestMismatch) + ": " + kZipEntryTooLong, false},
      {"a changed file", [](json&, json&, auto& items) { items[2].content = "changed"; },
       "组件文件校验失败: readme.txt", false},
      {"a critical file the package does not list",
       [](json& o, json& s, auto&) {
         // Listed with a digest in both manifests, so they agree, but no such entry is put into
         // the zip: a listed file has to be there after extraction.
         o["critical_files"].push_back("late.dll");
         s["critical_files"].push_back("late.dll");
         s["files"]["late.dll"] = test::sha256_of("late");
         o["files"]["late.dll"] = test::sha256_of("late");
       },
       "组件文件校验失败: late.dll", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the stage left by the case before, which would otherwise spoil the check for an empty
    // folder.
    fs::remove_all(dir_ / "components");
    json own_m = own;
    json signed_m = signed_manifest();
    // Entry 0 is reserved for the manifest and filled after the change, since the change may alter
    // the manifest. The cases use fixed positions after it: items[1] is host/host.dll, and
    // items[2] is readme.txt, as the expected text shows, so the names come in sorted order and
    // not as kFiles spells them.
    std::vector<test::ZipItem> items{{"tovik-component.json", ""}};
    for (const auto& [name, content] : kFiles) items.push_back({name, content});
    c.change(own_m, signed_m, items);
    items[0].content = own_m.dump();
    test::write_file(package(), test::build_zip(items));
    EXPECT_EQ(chain_of(extract(signed_m)), c.message);
    if (c.nothing_extracted) {
      EXPECT_TRUE(test::snapshot(stage()).empty());
    }
    EXPECT_FALSE(fs::exists(dir_ / "evil.dll"));
  }
}

TEST(WriteComponentManifest, CompactWithKeysInOrderAndAtomic) {
  test::TempDir dir;
  // Keys are given out of order on both levels, "b" before "a" inside "files", so the text
  // compared below shows that nested objects are sorted as well.
  const json manifest = {{"version", "1"}, {"component_id", "c"}, {"files", {{"b", "2"}, {"a", "1"}}}, {"size", 1.5}};
  ASSERT_TRUE(write_component_manifest(dir.path(), manifest));
  EXPECT_EQ(test::read_file(dir / ".component-manifest.json"),
            R"({"component_id":"c","files":{"a":"1","b":"2"},"size":1.5,"version":"1"})");
  EXPECT_EQ(test::snapshot(dir.path()).size(), 1u);  // no temporary file left
}

}  // namespace
}  // namespace tovik::desktop
