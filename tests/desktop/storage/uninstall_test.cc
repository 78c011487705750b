/*
 * Exercises uninstall cleanup and the size estimate on an imitation of a user's disk. One fixture
 * fills that disk with an installation, a storage root, configuration, web data and unrelated
 * files; its tests mostly take a snapshot, run the cleanup in standard or complete mode and expect
 * the same snapshot minus a list of paths. Injected hooks record the pauses between attempts and
 * make chosen deletions fail, so retries run without waiting. The path helpers are tested
 * directly, and a second, initially empty fixture checks the estimate with files of exact sizes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "desktop/storage/settings.h"
#include "desktop/storage/storage_root.h"
#include "desktop/storage/uninstall.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/unprivileged.h"
#include "tests/support/user_world.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;
using test::message_of;
using Snapshot = std::map<std::string, std::string>;

// A user's whole world: the local application-data folder with the account
// configuration, web data and settings folders, an installation with its
// default storage root, and a folder of the user's own outside all of it.
class Cleanup : public ::testing::Test {
 protected:
  // Expectations are used here because the ASSERT macros return a value-less result, which a
  // constructor does not allow. The installation folder is recorded first, and the root is
  // prepared with its marker before being filled, since cleanup refuses an existing root that has
  // no marker.
  Cleanup() {
    EXPECT_TRUE(desktop::write_setting("", install().string()));
    auto prepared = desktop::prepare_storage_root(root(), config());
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(prepared) << prepared.error().one_line();
    test::write_tree(root(), {
                                 {"components/dotnet/8.0/host", "host"},
                                 {"component-packages/dotnet.tvcomp", "pkg"},
                                 {"tools/m/1.0/tool", "tool"},
                                 {"packages/m-1.0.tvpkg", "pkg"},
                                 {"desktop-update-cache/setup", "setup"},
                                 {"dev/tools/t/1/tool", "dev tool"},
                                 {"dev/approvals.json", "[]"},
                                 {"data/m/save", "save"},
                                 {"icons/tovik-pellacor.png", "png"},
                                 {"notes.txt", "mine"},
                             });
    test::write_tree(config(), {{"session.dat", "s"}, {"diagnostics/desktop-queue.json", "[]"}});
    EXPECT_TRUE(desktop::save_storage_config(config(), root()));
    test::write_tree(web(), {{"cache/blob", "b"}});
    test::write_tree(install(), {{"TovikPellacor", "program"}});
    test::write_tree(outside(), {{"keep", "keep"}, {"tools/x", "x"}, {"approvals.json", "a"}});
    // Pauses are recorded in milliseconds instead of being slept, so tests can check both their
    // number and their length.
    hooks_.sleep = [this](std::chrono::milliseconds pause) { sleeps_.push_back(pause.count()); };
  }

  fs::path lad() const { return disk_ / "lad"; }
  fs::path config() const { return lad() / "TovikPellacor"; }
  fs::path web() const { return lad() / "com.tovik.pellacor"; }
  fs::path install() const { return disk_ / "opt" / "Tovik Pellacor"; }
  // The default root lies inside the installation. That is accepted for this folder, while a
  // different root inside the installation is refused.
  fs::path root() const { return install() / "工具数据"; }
  fs::path outside() const { return disk_ / "home" / "user"; }

  // Covers the whole disk, so a deletion outside the expected folders shows up as a difference
  // too.
  Snapshot snapshot() const { return test::snapshot(disk_.path()); }
  std::string relative(const fs::path& path) const { return path.lexically_relative(disk_.path()).generic_string(); }
  // The snapshot without the given paths and everything below them.
  Snapshot without(Snapshot snap, const std::vector<fs::path>& gone) const {
    std::erase_if(snap, [&](const auto& entry) {
      for (const fs::path& path : gone) {
        // Built like the snapshot's own keys, relative to the disk and with forward slashes.
        const std::string key = relative(path);
        // The added slash keeps the match to whole names: "tools" covers "tools/m/1.0/tool" but
        // would not cover "tools-old". A path that is not in the snapshot removes nothing, so
        // callers may list entries that do not exist.
        if (entry.first == key || entry.first.starts_with(key + "/")) return true;
      }
      return false;
    });
    return snap;
  }
  // What standard mode takes from the root. User data, icons, notes.txt and the marker are absent
  // on purpose, and so is dev itself, which goes only when it ends up empty.
  std::vector<fs::path> standard_removals() const {
    return {root() / "components",
            root() / "component-packages",
            root() / "tools",
            root() / "packages",
            root() / "desktop-update-cache",
            root() / "dev" / "tools",
            root() / "dev" / "approvals.json"};
  }

  test::UserWorld disk_;
  RemovalHooks hooks_;
  std::vector<long> sleeps_;
};

TEST(CleanupPathKey, ComparesWholeComponents) {
  // Trailing separators are dropped, which turns the disk root into an empty key.
  EXPECT_EQ(cleanup_path_key("/a/b//"), "/a/b");
  EXPECT_EQ(cleanup_path_key("/"), "");
  EXPECT_EQ(cleanup_path_key("/a/./b"), "/a/./b");  // nothing else is normalised
  // The near misses matter here: "/ab" shares a prefix with "/a" without lying inside it, letter
  // case counts, and a backslash is part of a name rather than a separator.
  struct Case {
    const char* outer;
    const char* inner;
    bool inside;
  } cases[] = {
      {"/a", "/a", true},     {"/a/", "/a", true},    {"/a", "/a/b", true}, {"/a/", "/a/b/c", true},
      {"/a", "/ab", false},   {"/a/b", "/a", false},  {"/", "/a", true},    {"/A", "/a/b", false},
      {"/a\\b", "/a", false}, {"/a", "/a\\b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outer) + " " + c.inner);
    EXPECT_EQ(is_same_or_inside(c.outer, c.inner), c.inside);
  }
}

TEST(CollectCleanupDirs, DropsRepeatsAndFoldersInsideOthers) {
  using V = std::vector<fs::path>;
  // Unrelated folders keep the order they were given in.
  EXPECT_EQ(collect_cleanup_dirs({"/r", "/c", "/w"}), (V{"/r", "/c", "/w"}));
  // The fallback root lies inside the configuration folder.
  EXPECT_EQ(collect_cleanup_dirs({"/c/storage", "/c", "/w"}), (V{"/c", "/w"}));
  // The inner folder is dropped whether it comes before or after the one containing it.
  EXPECT_EQ(collect_cleanup_dirs({"/c", "/w", "/c/storage"}), (V{"/c", "/w"}));
  // Two spellings of one folder count as a repeat, and the first spelling is kept.
  EXPECT_EQ(collect_cleanup_dirs({"/c", "/c/", "/w"}), (V{"/c", "/w"}));
  // An outer folder arriving last displaces both inner ones already collected.
  EXPECT_EQ(collect_cleanup_dirs({"/a/x", "/a/y", "/a"}), (V{"/a"}));
  EXPECT_EQ(collect_cleanup_dirs({"/ab", "/a"}), (V{"/ab", "/a"}));
}

TEST(CheckCleanupDir, FullPathsThatAreNoLinks) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The second argument is the label that opens the message, so one check can serve several
  // folders.
  EXPECT_EQ(message_of(check_cleanup_dir("relative/x", "L")), "L不是安全的完整路径，已停止卸载");
  EXPECT_EQ(message_of(check_cleanup_dir("/", "L")), "L不是安全的完整路径，已停止卸载");
  EXPECT_EQ(message_of(check_cleanup_dir(dir / "link", "L")), "L是目录连接或符号链接，已停止卸载");
  EXPECT_TRUE(check_cleanup_dir(dir / "real", "L"));
  // A missing folder passes, since there is nothing in it to delete.
  EXPECT_TRUE(check_cleanup_dir(dir / "missing", "L"));
  test::write_file(dir / "file", "");
  // Looking below a regular file gives ENOTDIR, not ENOENT. Only plain absence is accepted; other
  // errors stop the uninstall.
  EXPECT_EQ(chain_of(check_cleanup_dir(dir / "file" / "below", "L")),
            "无法检查卸载目录：" + (dir / "file" / "below").string() + ": Not a directory (os error 20)");
}

TEST_F(Cleanup, EveryRefusalLeavesEverythingInPlace) {
  // One row per reason to refuse. "arrange" damages the prepared world in a single way, and the
  // message has to match exactly, which shows that the intended check fired and not a neighbouring
  // one.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"a settings file that cannot be read",
       [&] { test::write_file(lad() / "TovikPellacor-user" / "settings.json", "{\"StorageRoot\": 1"); },
       "无法读取Pellacor本地设置"},
      {"a relative local application-data folder", [&] { setenv("LOCALAPPDATA", "relative-lad", 1); },
       "Pellacor账号配置目录不是安全的完整路径，已停止卸载"},
      {"the configuration folder is a link",
       [&] {
         // The real folder is moved and linked back, so its content is still reachable and the
         // link alone causes the refusal.
         fs::rename(config(), disk_ / "config-real");
         fs::create_directory_symlink(disk_ / "config-real", config());
       },
       "Pellacor账号配置目录是目录连接或符号链接，已停止卸载"},
      {"the web data folder is a link",
       [&] {
         fs::rename(web(), disk_ / "web-real");
         fs::create_directory_symlink(disk_ / "web-real", web());
       },
       "Pellacor网页数据目录是目录连接或符号链接，已停止卸载"},
      {"the installation holds the data", [&] { ASSERT_TRUE(desktop::write_setting("", lad().string())); },
       "Pellacor安装目录与数据目录重叠，已停止卸载"},
      {"the installation lies in the configuration folder",
       [&] { ASSERT_TRUE(desktop::write_setting("", (config() / "app").string())); },
       "Pellacor安装目录与数据目录重叠，已停止卸载"},
      {"the installation is the web data folder",
       [&] { ASSERT_TRUE(desktop::write_setting("", web().string() + "/")); },
       "Pellacor安装目录与数据目录重叠，已停止卸载"},
      {"a relative root", [&] { ASSERT_TRUE(desktop::write_setting("StorageRoot", "tools-data")); },
       "存储位置必须使用完整路径"},
      {"the disk root", [&] { ASSERT_TRUE(desktop::write_setting("StorageRoot", "/")); },
       "不能把磁盘根目录直接作为Pellacor存储位置"},
      {"the configuration folder as root",
       [&] { ASSERT_TRUE(desktop::write_setting("StorageRoot", config().string())); },
       "Pellacor大文件目录不能与账号配置目录相同"},
      {"a root holding the configuration folder",
       [&] { ASSERT_TRUE(desktop::write_setting("StorageRoot", lad().string())); },
       "Pellacor大文件目录不能包含账号配置目录"},
      {"another root inside the installation",
       [&] { ASSERT_TRUE(desktop::write_setting("StorageRoot", (install() / "其他").string())); },
       "存储位置位于Pellacor安装目录内，已停止卸载"},
      {"a root holding the installation",
       [&] { ASSERT_TRUE(desktop::write_setting("StorageRoot", (disk_ / "opt").string())); },
       "存储位置位于Pellacor安装目录内，已停止卸载"},
      {"the root is a link",
       [&] {
         // The link leads to the valid, marked root, so the marker cannot be the reason for
         // refusing.
         fs::create_directory_symlink(root(), disk_ / "root-link");
         ASSERT_TRUE(desktop::write_setting("StorageRoot", (disk_ / "root-link").string()));
       },
       "Pellacor数据目录是目录连接或符号链接，已停止卸载"},
      {"the default root is a link",
       [&] {
         // The marker moves along with the folder and stays readable through the link, which
         // leaves the link as the reason.
         fs::rename(root(), disk_ / "real-root");
         fs::create_directory_symlink(disk_ / "real-root", root());
       },
       "Pellacor数据目录是目录连接或符号链接，已停止卸载"},
      {"the root has no marker", [&] { fs::remove(root() / ".tovik-storage-v1"); },
       "Pellacor数据目录缺少有效的产品标记，已停止卸载"},
      {"the root's marker is another product's",
       [&] { test::write_file(root() / ".tovik-storage-v1", R"({"schema_version":1,"product":"other"})"); },
       "Pellacor数据目录缺少有效的产品标记，已停止卸载"},
      {"the root storage.json names has no marker",
       [&] {
         // The folder has to exist for this row, because a missing root needs no marker.
         test::write_tree(disk_ / "data-root", {{"tools/x", "x"}});
         test::write_file(config() / "storage.json",
                          "{\n  \"schema_version\": 1,\n  \"root\": \"" + (disk_ / "data-root").string() + "\"\n}");
       },
       "Pellacor数据目录缺少有效的产品标记，已停止卸载"},
  };
  for (const Case& c : cases) {
    for (bool complete : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (complete ? " (complete)" : " (standard)"));
      test::TempDir scratch;
      // Links are copied as links, so the saved world has the same shape as the real one.
      fs::copy(disk_.path(), scratch.path() / "saved", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      test::ScopedEnv restore_lad("LOCALAPPDATA", lad().string());
      c.arrange();
      // Taken after the arrangement, so the comparison shows the effect of the cleanup alone.
      const Snapshot before = snapshot();
      EXPECT_EQ(message_of(uninstall_cleanup(complete, hooks_)), c.message);
      EXPECT_EQ(snapshot(), before);
      // Back to the untouched world for the next row.
      setenv("LOCALAPPDATA", lad().c_str(), 1);
      // The entries are replaced while the top folder stays. remove_all deletes links without
      // following them.
      for (const auto& entry : fs::directory_iterator(disk_.path())) fs::remove_all(entry.path());
      fs::copy(scratch.path() / "saved", disk_.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
}

TEST_F(Cleanup, StandardModeKeepsDataAccountAndWebFiles) {
  // The link sits in a folder that will be removed; the snapshot comparison also covers its
  // target, which must stay complete.
  fs::create_directory_symlink(outside(), root() / "tools" / "junction");
  // Gives dev something standard mode does not remove, so dev itself has to survive.
  test::write_tree(root(), {{"dev/data/t/save", "dev data"}});
  const Snapshot before = snapshot();
  ASSERT_TRUE(uninstall_cleanup(false, hooks_));
  EXPECT_EQ(snapshot(), without(before, standard_removals()));
  // No deletion failed, so there was no reason to pause.
  EXPECT_TRUE(sleeps_.empty());
  // dev keeps what is not developer mode's tools and approvals.
  EXPECT_EQ(test::read_file(root() / "dev" / "data" / "t" / "save"), "dev data");
}

TEST_F(Cleanup, StandardModeRemovesDevWhenNothingElseIsLeft) {
  const Snapshot before = snapshot();
  ASSERT_TRUE(uninstall_cleanup(false, hooks_));
  auto removed = standard_removals();
  // In the prepared world dev holds just tools and approvals.json; once both are gone the empty
  // folder goes as well.
  removed.push_back(root() / "dev");
  EXPECT_EQ(snapshot(), without(before, removed));
  // With the marker in place a later cleanup can still accept this root.
  EXPECT_TRUE(fs::exists(root() / ".tovik-storage-v1"));
}

TEST_F(Cleanup, StandardModeNeverEntersALinkedDevFolder) {
  fs::remove_all(root() / "dev");
  // The target holds "tools" and "approvals.json", the very names standard mode deletes below dev,
  // so following the link would destroy the user's own files.
  fs::create_directory_symlink(outside(), root() / "dev");
  const Snapshot before = snapshot();
  ASSERT_TRUE(uninstall_cleanup(false, hooks_));
  // dev itself is not added to the list, so the link is expected to stay.
  auto removed = standard_removals();
  EXPECT_EQ(snapshot(), without(before, removed));
  EXPECT_EQ(test::read_file(outside() / "tools" / "x"), "x");
  EXPECT_EQ(test::read_file(outside() / "approvals.json"), "a");
}

TEST_F(Cleanup, CompleteModeRemovesRootConfigurationAndWebDataWhole) {
  fs::create_directory_symlink(outside(), root() / "data" / "junction");
  fs::create_symlink(outside() / "keep", config() / "file-link");
  const Snapshot before = snapshot();
  ASSERT_TRUE(uninstall_cleanup(true, hooks_));
  // Three whole folders go. The installation stays although the root was inside it.
  EXPECT_EQ(snapshot(), without(before, {root(), config(), web()}));
  // Links went as links; their targets, the program and its settings stay.
  EXPECT_EQ(test::read_file(outside() / "keep"), "keep");
  EXPECT_EQ(test::read_file(install() / "TovikPellacor"), "program");
  EXPECT_TRUE(fs::exists(lad() / "TovikPellacor-user" / "settings.json"));
}

TEST_F(Cleanup, TheRootComesFromTheSettingThenStorageJsonThenTheFallback) {
  // storage.json (no setting): a root outside the installation.
  ASSERT_TRUE(desktop::prepare_storage_root(disk_ / "data-root", config()));
  test::write_tree(disk_ / "data-root", {{"tools/x", "x"}, {"data/y", "y"}});
  ASSERT_TRUE(desktop::save_storage_config(config(), disk_ / "data-root"));
  ASSERT_TRUE(uninstall_cleanup(false, hooks_));
  // Standard rules apply to this root as well: tools goes and data stays.
  EXPECT_FALSE(fs::exists(disk_ / "data-root" / "tools"));
  EXPECT_TRUE(fs::exists(disk_ / "data-root" / "data" / "y"));
  // Only the chosen root is cleaned; the default one is not touched in addition.
  EXPECT_TRUE(fs::exists(root() / "tools"));

  // The setting wins over storage.json; the default root given with
  // trailing separators is still the default root.
  ASSERT_TRUE(desktop::write_setting("StorageRoot", root().string() + "//"));
  ASSERT_TRUE(uninstall_cleanup(false, hooks_));
  EXPECT_FALSE(fs::exists(root() / "tools"));

  // Neither: the storage folder of the configuration folder, which the
  // complete mode removes once with the configuration folder.
  ASSERT_TRUE(desktop::write_setting("StorageRoot", ""));
  fs::remove(config() / "storage.json");
  // The fallback root will exist, so it needs its marker like any other root.
  ASSERT_TRUE(desktop::prepare_storage_root(config() / "storage", config() / "elsewhere"));
  test::write_tree(config() / "storage", {{"tools/z", "z"}});
  // Taken again because the two runs above have already changed the disk.
  const Snapshot before = snapshot();
  ASSERT_TRUE(uninstall_cleanup(true, hooks_));
  // The storage folder needs no entry of its own since it lies below config(). The default root in
  // the installation is no longer the chosen one and stays.
  EXPECT_EQ(snapshot(), without(before, {config(), web()}));
}

TEST_F(Cleanup, AMissingRootNeedsNoMarker) {
  // storage.json still names this folder, so the cleanup works with a root that is not there.
  fs::remove_all(root());
  const Snapshot before = snapshot();
  ASSERT_TRUE(uninstall_cleanup(false, hooks_));
  // Standard mode finds nothing to remove and still succeeds.
  EXPECT_EQ(snapshot(), before);
  ASSERT_TRUE(uninstall_cleanup(true, hooks_));
  EXPECT_EQ(snapshot(), without(before, {config(), web()}));
}

TEST_F(Cleanup, DeletionsAreRetriedAndAFailureStopsWhereItHappened) {
  // Busy four times, then gone: one path, four pauses of 120 ms.
  std::map<std::string, int> failures;
  hooks_.fail_attempt = [&](const fs::path& path, bool) -> Status {
    // The path is compared first, so only attempts on this file are counted: numbers one to four
    // report busy, and the fifth goes through. An empty Status lets the real deletion proceed.
    if (path == root() / "packages" / "m-1.0.tvpkg" && ++failures[path.string()] <= 4) return errno_error(EBUSY);
    return {};
  };
  ASSERT_TRUE(uninstall_cleanup(false, hooks_));
  EXPECT_FALSE(fs::exists(root() / "packages"));
  EXPECT_EQ(sleeps_, (std::vector<long>{120, 120, 120, 120}));

  // Never deletable: five attempts, the last error under the message, and
  // what comes after it stays.
  test::write_tree(root(), {{"components/c", "c"}, {"tools/t/tool", "t"}, {"packages/p", "p"}});
  sleeps_.clear();
  hooks_.fail_attempt = [&](const fs::path& path, bool is_folder) -> Status {
    // The flag limits the failure to the folder, whose content has been deleted by then.
    if (path == root() / "tools" / "t" && is_folder) return errno_error(EBUSY);
    return {};
  };
  const Snapshot before = snapshot();
  EXPECT_EQ(chain_of(uninstall_cleanup(false, hooks_)),
            "无法删除Pellacor数据：" + (root() / "tools" / "t").string() + ": Device or resource busy (os error 16)");
  // Five attempts have four gaps between them; nothing is waited for after the last.
  EXPECT_EQ(sleeps_.size(), 4u);
  // Shows the order of work: components is gone, tools/t has lost its file but remains, and
  // packages, which comes later, is untouched.
  EXPECT_EQ(snapshot(), without(before, {root() / "components", root() / "tools" / "t" / "tool"}));

  // Gone meanwhile counts as deleted, at once.
  sleeps_.clear();
  // ENOENT is reported for whatever is attempted, and the cleanup must take that as success
  // without a retry.
  hooks_.fail_attempt = [&](const fs::path&, bool) -> Status { return errno_error(ENOENT); };
  ASSERT_TRUE(uninstall_cleanup(false, hooks_));
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(Cleanup, AFolderSwappedForALinkDuringTheWalkIsNotEntered) {
  test::write_tree(root(), {{"tools/m/a", "a"}, {"tools/m/b", "b"}});
  bool swapped = false;
  hooks_.fail_attempt = [&](const fs::path& path, bool) -> Status {
    // Fires once, at the first deletion directly inside tools/m, when the walk has already entered
    // that folder. From then on the name leads to the user's files while the opened folder lies
    // elsewhere.
    if (!swapped && path.parent_path() == root() / "tools" / "m") {
      swapped = true;
      fs::rename(root() / "tools" / "m", disk_ / "m-moved");
      fs::create_directory_symlink(outside(), root() / "tools" / "m");
    }
    return {};
  };
  // The emptied folder is no longer at its old name. A link is there instead, so removing it as a
  // folder fails and the message names that path.
  EXPECT_EQ(message_of(uninstall_cleanup(false, hooks_)), "无法删除Pellacor数据：" + (root() / "tools" / "m").string());
  // Without this check the test could not show that the swap took place.
  EXPECT_TRUE(swapped);
  // The walk went on in the folder it had opened; the link's target is
  // untouched.
  EXPECT_FALSE(fs::exists(disk_ / "m-moved" / "a"));
  EXPECT_FALSE(fs::exists(disk_ / "m-moved" / "b"));
  EXPECT_EQ(test::read_file(outside() / "keep"), "keep");
  EXPECT_EQ(test::read_file(outside() / "tools" / "x"), "x");
}

TEST_F(Cleanup, ReadOnlyEntriesAreDeleted) {
  test::write_tree(root(), {{"tools/ro/file", "x"}});
  chmod((root() / "tools" / "ro" / "file").c_str(), 0444);
  // Deleting a file needs write permission on its folder, not on the file, so this mode is the
  // real obstacle and the removal has to get past it.
  chmod((root() / "tools" / "ro").c_str(), 0555);
  chmod(disk_.path().c_str(), 0755);
  // Runs without privileges because root ignores permission bits, which would make the test pass
  // for the wrong reason. The outcome comes back as an exit code, with details on stderr.
  auto end = test::run_unprivileged(disk_.path(), [&] {
    Status done = remove_tree(root() / "tools", hooks_);
    if (done && !fs::exists(root() / "tools")) return 0;
    std::cerr << chain_of(done) << "\n";
    return 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST_F(Cleanup, AFolderThatCannotBeListedStopsTheRemoval) {
  test::write_tree(root(), {{"tools/closed/file", "x"}});
  // Mode 0 denies listing as well. Unlike the read-only folder above, this one is expected to stop
  // the removal with a read error rather than be opened up.
  chmod((root() / "tools" / "closed").c_str(), 0);
  chmod(disk_.path().c_str(), 0755);
  auto end = test::run_unprivileged(disk_.path(), [&] {
    const std::string got = chain_of(remove_tree(root() / "tools", hooks_));
    const std::string want =
        "无法读取Pellacor数据目录：" + (root() / "tools" / "closed").string() + ": Permission denied (os error 13)";
    if (got == want && fs::exists(root() / "tools")) return 0;
    std::cerr << got << "\n";
    return 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(RemoveTree, FilesLinksAndMissingPaths) {
  test::TempDir dir;
  test::write_tree(dir.path(), {{"target/keep", "k"}, {"file", "f"}});
  fs::create_directory_symlink(dir / "target", dir / "link");
  // A link given as the start is deleted itself and its target is kept, whereas
  // remove_tree_checked refuses such a start.
  EXPECT_TRUE(remove_tree(dir / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(test::read_file(dir / "target" / "keep"), "k");
  EXPECT_TRUE(remove_tree(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "file"));
  // Counts as removed even though the parent is missing too.
  EXPECT_TRUE(remove_tree(dir / "missing" / "deeper"));
  EXPECT_TRUE(remove_tree(dir / "target/"));
  EXPECT_FALSE(fs::exists(dir / "target"));
  // x does not exist either, yet a path ending in ".." is an error and is not taken for something
  // already gone.
  EXPECT_EQ(message_of(remove_tree(dir / "x" / "..")), "无法读取Pellacor数据：" + (dir / "x" / "..").string());
}

// The last multiple of 1048576 that fits is kMax - 1048575, exactly 17592186044415 MiB, and adding
// 1048575 to it just reaches kMax. One byte more would wrap around, so from there on the result
// stays at that number instead of rising to 17592186044416.
TEST(MegabytesRoundedUp, WholeMebibytesUpwards) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t bytes, megabytes;
  } cases[] = {
      {0, 0},
      {1, 1},
      {1048576, 1},
      {1048577, 2},
      {kMax - 1048575, 17592186044415u},
      {kMax - 1048574, 17592186044415u},  // the rounding would overflow
      {kMax, 17592186044415u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(megabytes_rounded_up(c.bytes), c.megabytes);
  }
}

class Estimate : public ::testing::Test {
 protected:
  fs::path lad() const { return disk_ / "lad"; }
  fs::path config() const { return lad() / "TovikPellacor"; }
  fs::path web() const { return lad() / "com.tovik.pellacor"; }
  // Sets an exact length without writing the content. The estimate therefore has to go by file
  // length, not by the disk blocks in use.
  void sized(const fs::path& path, uint64_t size) {
    fs::create_directories(path.parent_path());
    test::write_file(path, "");
    fs::resize_file(path, size);
  }

  test::UserWorld disk_;
};

TEST_F(Estimate, CountsTheThreeFoldersOnce) {
  // None of the folders exists yet, and missing ones count as zero.
  EXPECT_EQ(estimate_uninstall_megabytes(), 0u);
  sized(config() / "a", 1);
  EXPECT_EQ(estimate_uninstall_megabytes(), 1u);
  sized(web() / "cache" / "b", 1048575);
  // 1 + 1048575 bytes make exactly one mebibyte. The sum is rounded once; rounding per folder
  // would give 2.
  EXPECT_EQ(estimate_uninstall_megabytes(), 1u);
  // The fallback root lies inside the configuration folder: counted once.
  sized(config() / "storage" / "tools" / "c", 1);
  // The total is now 1048577 bytes, one past a full mebibyte.
  EXPECT_EQ(estimate_uninstall_megabytes(), 2u);

  // The setting's root, elsewhere; links below a start add nothing.
  sized(disk_ / "root" / "tools" / "t", 1048576);
  sized(disk_ / "big", 5 * 1048576);
  fs::create_symlink(disk_ / "big", disk_ / "root" / "tools" / "link");
  // Following this link would lead back to the disk containing it.
  fs::create_directory_symlink(disk_.path(), disk_ / "root" / "loop");
  ASSERT_TRUE(desktop::write_setting("StorageRoot", (disk_ / "root").string()));
  // 1048577 + 1048576 = 2097153 bytes, which rounds up to 3. Following the link to the 5 MiB file
  // would add five more.
  EXPECT_EQ(estimate_uninstall_megabytes(), 3u);
}

TEST_F(Estimate, AStartThatIsALinkIsFollowedAndUnreadableSettingsCountAsAbsent) {
  sized(disk_ / "web-real" / "x", 1048577);
  fs::create_directories(lad());
  fs::create_directory_symlink(disk_ / "web-real", web());
  // The web data folder is itself a link and its target is counted: 1048577 bytes give 2. Links
  // found below a start are not followed.
  EXPECT_EQ(estimate_uninstall_megabytes(), 2u);

  // storage.json names the root when the settings cannot be read.
  ASSERT_TRUE(desktop::prepare_storage_root(disk_ / "root", config()));
  sized(disk_ / "root" / "data" / "d", 3 * 1048576);
  ASSERT_TRUE(desktop::save_storage_config(config(), disk_ / "root"));
  ASSERT_TRUE(desktop::write_setting("StorageRoot", (disk_ / "other").string()));
  // The setting wins over storage.json and names a folder that does not exist, so the 3 MiB in the
  // other root are not counted.
  EXPECT_EQ(estimate_uninstall_megabytes(), 2u);
  // The cleanup refuses to run with unreadable settings, but the estimate carries on and falls
  // back to storage.json.
  test::write_file(lad() / "TovikPellacor-user" / "settings.json", "not json");
  EXPECT_EQ(estimate_uninstall_megabytes(), 5u);  // 1048577 + 3 MiB + the marker and storage.json
}

}  // namespace
}  // namespace tovik::desktop
