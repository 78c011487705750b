// Pruning: which versions, packages and components go and which stay.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app/app_state.h"
#include "desktop/tools/prune.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/unprivileged.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;
using Files = std::map<std::string, std::string>;

// Builds the text of a .dependencies.json by hand: deps({{"c", "1"}}) gives
// [{"component_id":"c","version":"1"}]. Nothing is escaped, so ids and versions must not contain
// quotes or backslashes. A size above 1 means an entry already follows the bracket, and a comma is
// due.
std::string deps(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (const auto& [id, version] : pairs) {
    if (out.size() > 1) out += ",";
    out += R"({"component_id":")" + id + R"(","version":")" + version + R"("})";
  }
  return out + "]";
}

class Prune : public ::testing::Test {
 protected:
  // Only the location is set; the root folder itself does not exist until a test writes into it,
  // which the test for nothing to prune relies on.
  Prune() { app_.storage.location.set(root()); }
  fs::path root() const { return dir_ / "root"; }
  // The files below the root (folders only where empty).
  Files files() const {
    Files out;
    for (const auto& [path, what] : test::snapshot(root())) {
      // An entry reads "file ", one more field, a space and the content. Searching from 5, just
      // past the prefix, finds the space that ends that field, so spaces inside the content
      // survive. Links keep their whole entry, and folders are dropped, so a test about an emptied
      // folder must look for it separately.
      if (what.starts_with("file ")) out[path] = what.substr(what.find(' ', 5) + 1);
      if (what.starts_with("link ")) out[path] = what;
    }
    return out;
  }
  test::TempDir dir_;
  AppState app_;
};

TEST_F(Prune, KeepsTheVersionsToKeepAndFilesOfTheToolFolder) {
  test::write_tree(root(), {{"tools/m/1.9.0/tool", "old"},
                            {"tools/m/2.0.installing/tool", "staged"},
                            {"tools/m/2.0.0/tool", "new"},
                            {"tools/m/notes.txt", "mine"},
                            {"tools/other/1.0/tool", "other tool"}});
  // Versions are compared by their whole name, so "2.0.installing" goes although it resembles the
  // kept one. The failure message runs the prune again, but only when the first call failed, so it
  // shows the error of that second attempt.
  ASSERT_TRUE(prune_tool_versions(app_, "m", {"2.0.0", ""})) << chain_of(prune_tool_versions(app_, "m", {"2.0.0", ""}));
  EXPECT_EQ(
      files(),
      (Files{{"tools/m/2.0.0/tool", "new"}, {"tools/m/notes.txt", "mine"}, {"tools/other/1.0/tool", "other tool"}}));
}

// Every file name contains the empty text, so an empty version used in the substring match for
// packages would keep them all. The package here must go, which means empty texts are left out of
// the match.
TEST_F(Prune, EmptyTextsKeepNothing) {
  test::write_tree(root(), {{"tools/m/1.0/tool", "a"}, {"packages/m-1.0.tvpkg", "p"}});
  ASSERT_TRUE(prune_tool_versions(app_, "m", {"", ""}));
  EXPECT_EQ(files(), Files{});
}

// A package belongs to the tool when its name starts with "abc-", and stays when it contains a
// kept version anywhere. So abc-11.2.3 survives because "1.2.3" occurs inside it, abc-pro-2.0 goes
// because it shares the prefix, and abc.tvpkg is not considered for lack of the dash.
TEST_F(Prune, PackagesAreMatchedByPrefixAndSubstring) {
  test::write_tree(root(), {{"packages/abc-1.2.3.tvpkg", "a"},
                            {"packages/abc-11.2.3.tvpkg", "b"},
                            {"packages/abc-1.2.0.tvpkg", "c"},
                            {"packages/abc-pro-2.0.tvpkg", "d"},
                            {"packages/abc.tvpkg", "e"},
                            {"packages/other-1.0.tvpkg", "f"}});
  ASSERT_TRUE(prune_tool_versions(app_, "abc", {"1.2.3", ""}));
  EXPECT_EQ(files(), (Files{{"packages/abc-1.2.3.tvpkg", "a"},
                            {"packages/abc-11.2.3.tvpkg", "b"},
                            {"packages/abc.tvpkg", "e"},
                            {"packages/other-1.0.tvpkg", "f"}}));
}

TEST_F(Prune, ComponentsLiveWhileAnInstalledToolNamesThem) {
  // The contents give the reason for each outcome, so a failed comparison explains itself. Records
  // are read from both tools and dev/tools. One that is cut short, is no array or has a version
  // that is not text names no component, yet does not make the collection fail. The built-in
  // components need no record, but only their exact version stays.
  test::write_tree(root(), {
                               {"tools/a/1.0/.dependencies.json", deps({{"c1", "1.0"}})},
                               {"dev/tools/t/0123456789abcdef/.dependencies.json", deps({{"c2", "2.0"}})},
                               {"tools/b/3.0/.dependencies.json", "[{\"component_id\":\"c3\",\"version\":\"1"},
                               {"tools/b/4.0/.dependencies.json", R"({"component_id":"c4","version":"1.0"})"},
                               {"tools/b/5.0/.dependencies.json", R"([{"component_id":"c5","version":1.0},7])"},
                               {"components/c1/1.0/f", "kept: tools"},
                               {"components/c1/0.9/f", "gone"},
                               {"components/c2/2.0/f", "kept: local test"},
                               {"components/c3/1/f", "gone: damaged record"},
                               {"components/c4/1.0/f", "gone: not an array"},
                               {"components/c5/1.0/f", "gone: version no text"},
                               {"components/tovik-dotnet8-wpf-x64/8.0.28/f", "kept: built in"},
                               {"components/tovik-dotnet8-wpf-x64/8.0.27/f", "gone"},
                               {"components/tovik-media-kit-x64/1.0.0/f", "kept: built in"},
                               {"components/c1/notes.txt", "a file stays"},
                               {"component-packages/c1-0.9.tvcomp", "gone with its folder"},
                               {"component-packages/tovik-dotnet8-wpf-x64-8.0.27.tvcomp", "gone with its folder"},
                               {"component-packages/c9-1.0.tvcomp", "no folder: untouched"},
                               {"component-packages/c1-1.0.tvcomp", "kept"},
                           });
  // A cached package goes along with the component folder that is deleted: removing c1/0.9 takes
  // c1-0.9.tvcomp with it, while c9-1.0.tvcomp has no folder and is never looked at.
  ASSERT_TRUE(collect_unused_components(app_)) << chain_of(collect_unused_components(app_));
  EXPECT_EQ(files(), (Files{
                         {"tools/a/1.0/.dependencies.json", deps({{"c1", "1.0"}})},
                         {"dev/tools/t/0123456789abcdef/.dependencies.json", deps({{"c2", "2.0"}})},
                         {"tools/b/3.0/.dependencies.json", "[{\"component_id\":\"c3\",\"version\":\"1"},
                         {"tools/b/4.0/.dependencies.json", R"({"component_id":"c4","version":"1.0"})"},
                         {"tools/b/5.0/.dependencies.json", R"([{"component_id":"c5","version":1.0},7])"},
                         {"components/c1/1.0/f", "kept: tools"},
                         {"components/c2/2.0/f", "kept: local test"},
                         {"components/tovik-dotnet8-wpf-x64/8.0.28/f", "kept: built in"},
                         {"components/tovik-media-kit-x64/1.0.0/f", "kept: built in"},
                         {"components/c1/notes.txt", "a file stays"},
                         {"component-packages/c9-1.0.tvcomp", "no folder: untouched"},
                         {"component-packages/c1-1.0.tvcomp", "kept"},
                     }));
  // Emptied id folders stay.
  EXPECT_TRUE(fs::is_directory(root() / "components" / "c3"));
}

// The old version has to be gone before the records are read. In the other order its record would
// still name version 1 of the component, and components/c/1 would stay behind.
TEST_F(Prune, PruningEndsWithTheComponents) {
  test::write_tree(root(), {{"tools/m/1.0/.dependencies.json", deps({{"c", "1"}})},
                            {"tools/m/2.0/.dependencies.json", deps({{"c", "2"}})},
                            {"components/c/1/f", "old version's"},
                            {"components/c/2/f", "new version's"}});
  ASSERT_TRUE(prune_tool_versions(app_, "m", {"2.0", ""}));
  EXPECT_EQ(files(),
            (Files{{"tools/m/2.0/.dependencies.json", deps({{"c", "2"}})}, {"components/c/2/f", "new version's"}}));
}

TEST_F(Prune, NothingToPruneIsSuccess) {
  // The missing pieces are tried in turn: no root at all, an empty root, then a tool whose record
  // names a component while there is no components folder.
  EXPECT_TRUE(prune_tool_versions(app_, "m", {"1.0", ""}));
  fs::create_directories(root());
  EXPECT_TRUE(prune_tool_versions(app_, "m", {"1.0", ""}));
  test::write_tree(root(), {{"tools/m/1.0/.dependencies.json", deps({{"c", "1"}})}});
  EXPECT_TRUE(collect_unused_components(app_));
}

TEST_F(Prune, AnIdThatIsNoFolderNameNamesNoFolderOfOurs) {
  // "tools/.." would be the root itself, "tools/." and "tools/" every tool.
  const test::TreeLayout tree = {{"tools/m/1.0/tool", "a tool"},
                                 {"tools/x/2.0/tool", "another"},
                                 {"packages/m-1.0.tvpkg", "its package"},
                                 {"notes.txt", "the user's"}};
  test::write_tree(root(), tree);
  // Joined to the tools folder, "m/.." leads back to it and "m/../.." to the root. The last id
  // does the same where a backslash separates folders.
  for (const char* id : {"", ".", "..", "m/..", "m/../..", "m\\..\\.."}) {
    SCOPED_TRACE(id);
    // No folder in the tree is called 9.9, so an id that slipped through would have everything it
    // reached deleted. A refused id counts as success with nothing done.
    EXPECT_EQ(chain_of(prune_tool_versions(app_, id, {"9.9", ""})), "<ok>");
    EXPECT_EQ(files(), tree);
  }
}

TEST_F(Prune, LinksAreNeverFoldersAndNeverEntered) {
  // Each outside item would be deleted if its link were followed: v as an unkept version,
  // m-0.1.tvpkg as a package of m without "2.0" in its name, and c/1.0 as a component no record
  // names.
  test::write_tree(dir_ / "outside",
                   {{"v/f", "outside version"}, {"m-0.1.tvpkg", "outside package"}, {"c/1.0/f", "outside component"}});
  test::write_tree(root(), {{"tools/m/2.0/tool", "kept"}, {"components/d/1/f", "gone"}});
  fs::create_directory_symlink(dir_ / "outside" / "v", root() / "tools" / "m" / "1.0");
  fs::create_directory_symlink(dir_ / "outside" / "c", root() / "components" / "linked-id");
  fs::create_directory_symlink(dir_ / "outside" / "c" / "1.0", root() / "components" / "d" / "0.5");
  fs::create_directory_symlink(dir_ / "outside", root() / "packages");
  ASSERT_TRUE(prune_tool_versions(app_, "m", {"2.0", ""})) << chain_of(prune_tool_versions(app_, "m", {"2.0", ""}));
  const Files after = files();
  // The links themselves must remain too, not just what they point to. The real folder d/1 still
  // goes, so a link beside it does not stop the work.
  EXPECT_EQ(after.count("tools/m/1.0"), 1u);
  EXPECT_EQ(after.count("components/linked-id"), 1u);
  EXPECT_EQ(after.count("components/d/0.5"), 1u);
  EXPECT_EQ(after.count("components/d/1/f"), 0u);
  // Counts the files reached by the links; all three must have survived.
  EXPECT_EQ(test::file_digests(dir_ / "outside").size(), 3u);

  // A linked tool folder is not entered either.
  test::write_tree(dir_ / "linked-tool", {{"1.0/f", "a version elsewhere"}});
  // Version 1.0 behind this link is not the one to keep, so it would be lost if the link were
  // entered.
  fs::create_directory_symlink(dir_ / "linked-tool", root() / "tools" / "n");
  ASSERT_TRUE(prune_tool_versions(app_, "n", {"2.0", ""})) << chain_of(prune_tool_versions(app_, "n", {"2.0", ""}));
  EXPECT_EQ(test::file_digests(dir_ / "linked-tool").size(), 1u);

  // A linked tools folder still keeps the components its tools name.
  test::write_tree(dir_ / "elsewhere", {{"t/1.0/.dependencies.json", deps({{"kept", "1"}})}});
  // The entry dev/x is there to create the dev folder, which the link below needs as its parent.
  test::write_tree(root(), {{"dev/x", ""}, {"components/kept/1/f", "kept"}});
  fs::create_directory_symlink(dir_ / "elsewhere", root() / "dev" / "tools");
  // Deleting stops at links, but the search for records follows this one. If it did not, the
  // record would go unseen and a component that a tool still names would be deleted.
  ASSERT_TRUE(collect_unused_components(app_)) << chain_of(collect_unused_components(app_));
  EXPECT_EQ(files().count("components/kept/1/f"), 1u);
}

TEST_F(Prune, AListingFailureEndsTheWork) {
  test::write_tree(root(), {{"components/a/1/f", "x"}, {"components/b/1/f", "x"}});
  // Other users need to pass through the temporary folder; otherwise the denial could come from
  // here instead of from components/b.
  chmod(dir_.path().c_str(), 0755);
  // Mode 0 does not hold back root, which is why the collection has to run without privileges.
  chmod((root() / "components" / "b").c_str(), 0);
  // The outcome comes back as an exit code: 0 when the error text matches, 1 after printing the
  // text that came instead.
  auto end = test::run_unprivileged(dir_.path(), [&] {
    const std::string got = chain_of(collect_unused_components(app_));
    if (got == "Permission denied (os error 13)") return 0;
    std::cerr << got << "\n";
    return 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

// Where the system refuses a listing or a deletion, the work ends there
// with its error: what went before stays gone, what comes after is not
// touched. Only a cached component package may fail to go.
TEST(PruneFailures, EndTheWorkWhereTheSystemRefuses) {
  // The work goes through versions, then packages, then components, and the rows stop it at
  // different stages. With packages locked, for instance, the old version is already gone while
  // components/c/1 has not been touched.
  const Files tree = {{"tools/m/1.0/tool", "old"},
                      {"tools/m/2.0/.dependencies.json", deps({{"c", "2"}})},
                      {"packages/m-1.0.tvpkg", "old package"},
                      {"components/c/1/f", "unneeded"},
                      {"components/c/2/f", "needed"},
                      {"component-packages/c-1.tvcomp", "unneeded package"}};
  // Expected trees are given as this tree less the paths that go, so a row lists only its losses.
  auto without = [&](std::vector<std::string> gone) {
    Files out = tree;
    for (const std::string& path : gone) out.erase(path);
    return out;
  };
  const std::string denied = "Permission denied (os error 13)";
  // Lets the rows below read as prune or !prune instead of a bare true or false.
  const bool prune = true;
  struct Case {
    const char* what;
    const char* locked;
    // Mode 0 forbids listing the folder. Mode 0555 allows listing and entering it but not removing
    // its entries, while folders further down keep their own modes. So with tools/m at 0555 the
    // file 1.0/tool is deleted first, and then removing the folder 1.0 fails, which is why that
    // row expects the file to be gone.
    mode_t mode;
    bool prune;  // else only the components are collected
    std::string message;
    Files after;
  } cases[] = {
      {"all well", "tools", 0755, prune, "<ok>",
       without({"tools/m/1.0/tool", "packages/m-1.0.tvpkg", "components/c/1/f", "component-packages/c-1.tvcomp"})},
      {"the tool's folder cannot be listed", "tools/m", 0, prune, denied, tree},
      {"a version cannot be deleted", "tools/m", 0555, prune, denied, without({"tools/m/1.0/tool"})},
      {"a package cannot be deleted", "packages", 0555, prune, denied, without({"tools/m/1.0/tool"})},
      {"a tool's versions cannot be listed", "tools/m", 0, !prune, denied, tree},
      {"a component id cannot be listed", "components/c", 0, !prune, denied, tree},
      {"a component version cannot be deleted", "components/c", 0555, !prune, denied, without({"components/c/1/f"})},
      {"its cached package cannot be deleted", "component-packages", 0555, !prune, "<ok>",
       without({"components/c/1/f"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path root = dir / "root";
    test::write_tree(root, tree);
    AppState app;
    app.storage.location.set(root);
    chmod(dir.path().c_str(), 0755);
    auto end = test::run_unprivileged(dir.path(), [&] {
      chmod((root / c.locked).c_str(), c.mode);
      const std::string got =
          chain_of(c.prune ? prune_tool_versions(app, "m", {"2.0", ""}) : collect_unused_components(app));
      if (got == c.message) return 0;
      std::cerr << got << "\n";
      return 1;
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    Files after;
    // The disk is compared for rows that end in an error as well, since what was deleted before
    // the error is part of the expected result. Empty folders do not appear, so a version folder
    // left empty does not count as a difference.
    for (const auto& [path, what] : test::snapshot(root)) {
      if (what.starts_with("file ")) after[path] = what.substr(what.find(' ', 5) + 1);
    }
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(Prune, WaitsForAnInstallInProgress) {
  struct Case {
    const char* what;
    std::function<Status(AppState&)> prune;
    // Exists at the start and must be gone at the end, so its presence shows whether the work has
    // begun deleting.
    const char* gone;
  } cases[] = {
      {"the tool's versions", [](AppState& app) { return prune_tool_versions(app, "m", {"2.0"}); }, "tools/m/1.0"},
      {"the components alone", [](AppState& app) { return collect_unused_components(app); }, "components/c/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, because the case before has deleted these paths.
    test::write_tree(root(), {{"tools/m/1.0/tool", "old"}, {"components/c/1/f", "unneeded"}});
    // Stands for a running install. It must be taken before the thread starts, or the prune could
    // finish before there is anything to wait for.
    std::unique_lock install(app_.tools.install_lock);
    std::atomic<pid_t> tid{0};
    std::thread pruning([&] {
      // Stored before the prune begins, with 0 meaning not started yet. The kernel's thread id is
      // needed because the folders under /proc/self/task are named by it.
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      (void)c.prune(app_);
    });
    // The pruning thread sleeps in the kernel on the lock (futex, system
    // call 202) while the install holds it, and nothing is gone yet.
    EXPECT_TRUE(test::eventually([&] {
      // The first field of that file is the number of the system call the thread is blocked in.
      // The space after 202 ends the number, so a longer one beginning with the same digits does
      // not match.
      return tid != 0 &&
             test::read_proc_file("/proc/self/task/" + std::to_string(tid) + "/syscall").starts_with("202 ");
    }));
    EXPECT_TRUE(fs::exists(root() / c.gone));
    // The lock must be released before the join, since the thread cannot end while it waits for
    // it.
    install.unlock();
    pruning.join();
    EXPECT_FALSE(fs::exists(root() / c.gone));
  }
}

}  // namespace
}  // namespace tovik::desktop
