// Local test runs: the package checks, the installation under dev/, the
// launch through the agent, and the approval that needs such a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/tools/approvals.h"
#include "desktop/tools/components.h"
#include "desktop/tools/development_pipe.h"
#include "desktop/tools/install.h"
#include "desktop/tools/local_test.h"
#include "desktop/tools/tool_package.h"
#include "desktop/tools/zip_reader.h"
#include "storage/atomic_file.h"
#include "storage/file_digest.h"
#include "tests/desktop/tools/agent_link_fixtures.h"
#include "tests/desktop/tools/development_world.h"
#include "tests/support/control_client.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_reply;
using test::FakePlatform;
using test::package_request;
using test::PackageFiles;

// --- inspection: nothing but the package is read, nothing is written ---

class Inspection : public ::testing::Test {
 protected:
  // The manifest's digests and the packed contents both come from this map, so a case that changes
  // one side alone produces the mismatch it is after.
  const PackageFiles files_{{"bin/tool", "program"}, {"readme.txt", "text"}};
  // Built anew on every call: a case may change its copy without touching the next one.
  json manifest() const { return test::module_manifest("m", "1.0", files_, "bin/tool"); }
  // Packs the entries just as given, so the manifest is in the archive only when it is listed. The
  // digest is taken from the very bytes written; a refusal therefore comes from the archive's
  // content and not from the digest.
  test::LocalPackage zip(const std::vector<test::ZipItem>& items, const std::string& name = "p.tvpkg") {
    const std::string bytes = test::build_zip(items);
    test::write_tree(world_.dir() / "packages", {{name, bytes}});
    return {world_.dir() / "packages" / name, test::sha256_of(bytes)};
  }
  // Folds the result into one text, "ok" or the error's message, so that accepted and refused
  // packages can stand in the same comparison.
  std::string inspect(const test::LocalPackage& package) {
    auto r = inspect_local_test_package(package.path, package.sha256);
    return r ? "ok" : r.error().message();
  }
  test::DevelopmentWorld world_;
};

// Covers the two checks made from outside the archive: what the path is, and whether the bytes
// have the digest the caller named.
TEST_F(Inspection, ThePackageFileAndItsDigest) {
  const test::LocalPackage good = world_.write_package("tool.tvpkg", manifest(), files_);
  auto inspected = inspect_local_test_package(good.path, good.sha256);
  ASSERT_TRUE(inspected) << inspected.error().one_line();
  EXPECT_EQ(*inspected, manifest());

  // A folder with the right ending, to show that the name alone does not make a package.
  fs::create_directories(world_.dir() / "folder.tvpkg");
  // These files are valid packages given with their right digest, so the name is the one thing
  // left to refuse. The ending has to be ".tvpkg" in lower case and at the very end.
  for (const std::string name : {"TOOL.TVPKG", "tool.tvpkg.bak", "tool.TvPkg", "tool"}) {
    const test::LocalPackage renamed = world_.write_package(name, manifest(), files_);
    EXPECT_EQ(inspect(renamed), kLocalTestNotPackage) << name;
  }
  // The digest belongs to another file, yet the answer is "not a package": the kind of file is
  // settled before the digest is compared.
  EXPECT_EQ(inspect({world_.dir() / "folder.tvpkg", good.sha256}), kLocalTestNotPackage);
  EXPECT_EQ(inspect({world_.dir() / "missing.tvpkg", good.sha256}), kLocalTestNotPackage);
  // A link to a package counts as the package.
  fs::create_symlink(good.path, world_.dir() / "link.tvpkg");
  EXPECT_EQ(inspect({world_.dir() / "link.tvpkg", good.sha256}), "ok");

  // The digest is compared as text in lower-case hex. The same value in upper case is a mismatch,
  // and so are its first 16 digits, although that short form names the installation's folders.
  std::string upper = good.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(inspect({good.path, upper}), kLocalTestDigestMismatch);
  EXPECT_EQ(inspect({good.path, good.sha256.substr(0, 16)}), kLocalTestDigestMismatch);
}

// Each case spoils a valid manifest and packs it with unchanged files; the archive is sound, so
// the expected text names the manifest check that refused it.
TEST_F(Inspection, TheModuleManifestsChecks) {
  struct Case {
    std::string what;
    // Edits the manifest in place before it is packed.
    std::function<void(json&)> change;
    std::string result;
  };
  // The schema version has to be an integer: 2 passes, while 1.0 and the text "1" are refused
  // although they look like 1. An entry point or file digest of the wrong type is answered like a
  // missing or a wrong one, not with an error of its own.
  const Case cases[] = {
      {"schema 2", [](json& m) { m["schema_version"] = 2; }, "ok"},
      {"schema 3", [](json& m) { m["schema_version"] = 3; }, kLocalTestUnsupported},
      {"schema 0", [](json& m) { m["schema_version"] = 0; }, kLocalTestUnsupported},
      {"schema 1.0", [](json& m) { m["schema_version"] = 1.0; }, kLocalTestUnsupported},
      {"schema \"1\"", [](json& m) { m["schema_version"] = "1"; }, kLocalTestUnsupported},
      {"no schema", [](json& m) { m.erase("schema_version"); }, kLocalTestUnsupported},
      {"protocol", [](json& m) { m["protocol"] = "tovik-agent/2"; }, kLocalTestUnsupported},
      {"architecture", [](json& m) { m["architecture"] = "arm64"; }, kLocalTestUnsupported},
      {"no files", [](json& m) { m.erase("files"); }, kToolNoFileDigests},
      {"files list", [](json& m) { m["files"] = json::array({"bin/tool"}); }, kToolNoFileDigests},
      {"unlisted file", [](json& m) { m["files"].erase("readme.txt"); }, kLocalTestFilesIncomplete},
      {"listed, not packed", [](json& m) { m["files"]["extra.txt"] = test::sha256_of("x"); },
       kLocalTestFilesIncomplete},
      {"digest not text", [](json& m) { m["files"]["readme.txt"] = 7; },
       std::string(kLocalTestFileMismatchPrefix) + "readme.txt"},
      {"digest of other bytes", [](json& m) { m["files"]["bin/tool"] = test::sha256_of("other"); },
       std::string(kLocalTestFileMismatchPrefix) + "bin/tool"},
      {"no entry point", [](json& m) { m.erase("entrypoint"); }, "发布清单缺少 entrypoint"},
      {"entry point not text", [](json& m) { m["entrypoint"] = 1; }, "发布清单缺少 entrypoint"},
      {"entry point not listed", [](json& m) { m["entrypoint"] = "bin/other"; }, kLocalTestNoEntrypoint},
      // The file digests are compared first.
      {"both",
       [](json& m) {
         m["entrypoint"] = "bin/other";
         m["files"]["readme.txt"] = test::sha256_of("x");
       },
       std::string(kLocalTestFileMismatchPrefix) + "readme.txt"},
  };
  for (const Case& c : cases) {
    // A fresh manifest for each case; without it the changes would pile up and a later case would
    // fail for an earlier one's reason.
    json m = manifest();
    c.change(m);
    EXPECT_EQ(inspect(world_.write_package("tool.tvpkg", m, files_)), c.result) << c.what;
  }
}

// Here the archive itself is the subject, so the entries are listed by hand, with their order,
// their names and the manifest's raw text under the test's control.
TEST_F(Inspection, TheArchivesEntries) {
  const std::string m = manifest().dump();
  // Folder entries and the manifest itself are no files of the package.
  EXPECT_EQ(inspect(zip({{"bin/", ""}, {"tovik-module.json", m}, {"bin/tool", "program"}, {"readme.txt", "text"}})),
            "ok");
  // An unsafe name listed with its digest is refused, not followed.
  json unsafe = test::module_manifest("m", "1.0", {{"../evil", "x"}, {"bin/tool", "program"}}, "bin/tool");
  EXPECT_EQ(inspect(zip({{"tovik-module.json", unsafe.dump()}, {"../evil", "x"}, {"bin/tool", "program"}})),
            kToolUnsafePath);
  // The package's digest and the manifest's digest of readme.txt both fit, which leaves the
  // archive's own checksum as the reason for the refusal.
  EXPECT_EQ(inspect(zip({{"tovik-module.json", m}, {"bin/tool", "program"}, {"readme.txt", "text", true, 0x1234}})),
            kZipBadChecksum);
  // An archive without tovik-module.json gets the zip reader's error for an entry that is not
  // found; there is no message of its own for a missing manifest.
  EXPECT_EQ(inspect(zip({{"bin/tool", "program"}, {"readme.txt", "text"}})), kZipEntryNotFound);
  // The expected text is made by parsing the same cut-off manifest, which shows that the parser's
  // message reaches the caller unchanged.
  EXPECT_EQ(inspect(zip({{"tovik-module.json", "{\"schema_version\":1,"}})),
            tovik::json::parse("{\"schema_version\":1,").error().message());
  // The digest fits this plain text file, so the check passes and it is the archive reader that
  // turns it down.
  test::write_tree(world_.dir() / "packages", {{"text.tvpkg", "no zip"}});
  EXPECT_EQ(inspect({world_.dir() / "packages" / "text.tvpkg", test::sha256_of("no zip")}), kZipNotAnArchive);
}

// --- runs against a scripted agent: the requests and the odd replies ---

class RunWithScriptedAgent : public ::testing::Test {
 protected:
  // Signs in but starts no real agent: a test that needs one puts up a FakeAgent with the replies
  // it wants.
  void SetUp() override { world_.sign_in(true); }
  // Calls the run directly, not through the pipe, and always names module "m" in version "1.0". A
  // test with another id or version has to call run_local_test itself.
  Result<json> run(const test::LocalPackage& package) {
    return run_local_test(world_.state(), {package.path.string(), package.sha256, "m", "1.0"});
  }
  test::DevelopmentWorld world_;
};

// Follows one successful run from the leftovers of a failed one to the files on disk, and pins
// down each request the agent gets.
TEST_F(RunWithScriptedAgent, TheLaunchRequestOfADevelopmentInstance) {
  // Replies are chosen by the request's type, whatever the order. The order is therefore checked
  // separately, from the requests the agent recorded.
  test::FakeAgent agent(test::by_type({{"ping", test::line(R"({"ok":true})")},
                                       {"stop", test::line(R"({"ok":true,"stopped":false})")},
                                       {"launch", test::line(R"({"ok":true,"pid":4321})")}}));
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  // What a failed run left is cleared away.
  const fs::path staging = world_.root() / "dev" / "tools" / "m" / (package.sha256.substr(0, 16) + ".installing");
  // left.txt is in no package. Together with the count of four files below, it shows that the
  // leftovers are thrown away and not merged into the new installation.
  test::write_tree(staging, {{"bin/tool", "half"}, {"left.txt", "x"}});
  auto answer = run(package);
  ASSERT_TRUE(answer) << answer.error().one_line();
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(
      tovik::json::canonical(*answer),
      tovik::json::canonical(json{
          {"module_id", "m"}, {"ok", true}, {"package_sha256", package.sha256}, {"pid", 4321}, {"version", "1.0"}}));
  const auto requests = agent.requests();
  // The stop comes before the launch, so an earlier development instance is out of the way when
  // the new one starts.
  ASSERT_EQ(agent.request_types(), (std::vector<std::string>{"ping", "stop", "launch"}));
  // development_only keeps the stop from ending a tool that was started the ordinary way; the
  // agent refuses in that case, and the run ends there.
  EXPECT_EQ(requests[1], R"({"development_only":true,"module_id":"m","type":"stop"})"
                         "\n");
  json launch = *tovik::json::parse(requests[2]);
  // The first 16 digits of the package's digest name both the program folder and the data folder,
  // so two builds of the same version do not share either.
  const std::string short_sha = package.sha256.substr(0, 16);
  const fs::path folder = world_.root() / "dev" / "tools" / "m" / short_sha;
  // The launch id differs from run to run, so its form is checked: a random UUID, whose third
  // group starts with the version digit 4 and whose fourth starts with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(launch["launch_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // With the changing id removed, the rest can be compared as a whole, and a member too many or
  // too few fails the test as well as a wrong value.
  launch.erase("launch_id");
  EXPECT_EQ(launch, json({{"type", "launch"},
                          {"module_id", "m"},
                          {"version", "1.0"},
                          {"executable", (folder / "bin" / "tool").string()},
                          {"executable_sha256", test::sha256_of(test::DevelopmentWorld::tool_files().at("bin/tool"))},
                          {"single_instance", true},
                          {"components", json::array()},
                          {"development", true},
                          {"data_directory", (world_.root() / "dev" / "data" / "m" / short_sha).string()},
                          {"icon_path", (world_.root() / "icons" / "tovik-pellacor.png").string()}}));
  // The paths in the request have to exist by the time the agent reads them: the run puts the icon
  // and the data folder in place itself.
  EXPECT_TRUE(fs::is_regular_file(world_.root() / "icons" / "tovik-pellacor.png"));
  EXPECT_TRUE(fs::is_directory(world_.root() / "dev" / "data" / "m" / short_sha));
  // The marker is the full digest without a line end. A later run compares it with the package to
  // decide whether the folder can be reused.
  EXPECT_EQ(test::DevelopmentWorld::read_whole(folder / ".verified"), package.sha256);
  EXPECT_EQ(test::DevelopmentWorld::read_whole(folder / ".dependencies.json"), "[]");
  EXPECT_EQ(test::file_digests(folder).size(), 4u);  // the two files, the marker, the record
  // Extraction has to leave the entry file executable for its owner, or the agent could not start
  // it.
  EXPECT_NE(fs::status(folder / "bin" / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Tells apart the two steps at which the agent can say no, and shows how little is asked of a
// reply that says yes.
TEST_F(RunWithScriptedAgent, TheAgentsRefusalsAndOddReplies) {
  struct Case {
    std::string stop;
    // Empty where the run has to end at the stop; the loop then also checks that nothing was
    // installed.
    std::string launch;
    std::string answer;  // the error, or the pid member
  };
  // An error text from the agent is passed on as it is; without one the run supplies its own. "ok"
  // counts only as the boolean true, so 1 is a refusal. The pid is not checked: missing gives
  // null, text stays text. The refused stops have to stay first, because the later cases leave an
  // installation under dev/, which would break their check that there is none.
  const Case cases[] = {
      {R"({"error":"拒绝停止正式工具实例","ok":false})", "", "拒绝停止正式工具实例"},
      {R"({"ok":false})", "", kOrdinaryToolRunning},
      {R"({"ok":1})", "", kOrdinaryToolRunning},
      {R"({"ok":true})", R"({"error":"入口文件校验失败","ok":false})", "入口文件校验失败"},
      {R"({"ok":true})", R"({"ok":false})", kLocalTestLaunchFailed},
      {R"({"ok":true})", R"({"ok":true})", "pid null"},
      {R"({"ok":true})", R"({"ok":true,"pid":"12"})", "pid \"12\""},
  };
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  for (const Case& c : cases) {
    // A new agent for each case, so its record of requests holds this run's alone.
    test::FakeAgent agent(test::by_type(
        {{"ping", test::line(R"({"ok":true})")}, {"stop", test::line(c.stop)}, {"launch", test::line(c.launch)}}));
    auto answer = run(package);
    if (c.answer.starts_with("pid ")) {
      ASSERT_TRUE(answer) << answer.error().one_line();
      // dump() keeps the quotes of a text, so the pid "12" cannot be mistaken for the number 12.
      EXPECT_EQ("pid " + (*answer)["pid"].dump(), c.answer);
    } else {
      ASSERT_FALSE(answer) << c.stop << " " << c.launch;
      EXPECT_EQ(answer.error().message(), c.answer);
    }
    // A refused stop installs nothing.
    if (c.launch.empty()) {
      EXPECT_EQ(agent.request_types(), (std::vector<std::string>{"ping", "stop"}));
      EXPECT_FALSE(fs::exists(world_.root() / "dev")) << c.stop;
    }
  }
}

// The components are checked under the install lock, which every way out
// releases: the next run goes through.
TEST_F(RunWithScriptedAgent, AComponentFailureEndsTheRunBeforeTheLaunch) {
  test::FakeAgent agent(test::by_type({{"ping", test::line(R"({"ok":true})")},
                                       {"stop", test::line(R"({"ok":true})")},
                                       {"launch", test::line(R"({"ok":true,"pid":7})")}}));
  // Schema 2 passes the inspection, as the table of manifest cases shows, so this package gets as
  // far as the component check and fails there.
  const test::LocalPackage needs = world_.tool_package_of("m", "1.0", [](json& m) { m["schema_version"] = 2; });
  auto failed = run(needs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kComponentsNeedDependencies);
  // The marker is already there: the package is installed in full before its components are
  // checked, and a failure at the components does not undo that.
  EXPECT_TRUE(fs::exists(local_test_marker(world_.root(), "m", needs.sha256)));
  // Its manifest differs, so it has another digest and a folder of its own. This run has to
  // install, and would not get through if the failed one still held the lock.
  const test::LocalPackage plain = world_.tool_package_of("m", "1.0", {}, "plain.tvpkg");
  auto answer = run(plain);
  ASSERT_TRUE(answer) << answer.error().one_line();
  EXPECT_EQ((*answer)["pid"], 7);
  // The failed run stopped the earlier instance but sent no launch; the single launch belongs to
  // the second run.
  EXPECT_EQ(agent.request_types(), (std::vector<std::string>{"ping", "stop", "ping", "stop", "launch"}));
}

// No agent stands by in this test: the comparison has to come before the run needs one.
TEST_F(RunWithScriptedAgent, TheCommandMustNameThePackagesModuleAndVersion) {
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  // Both parts are compared as exact text. "M" is not "m", and "1.0.0" is not "1.0" even if the
  // two might be read as the same version.
  for (const auto& [id, version] : std::vector<std::pair<std::string, std::string>>{{"M", "1.0"}, {"m", "1.0.0"}}) {
    auto answer = run_local_test(world_.state(), {package.path.string(), package.sha256, id, version});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), kLocalTestCommandMismatch);
  }
  // A module id that is a number is treated as missing, and that is reported ahead of any mismatch
  // with the command.
  const test::LocalPackage no_id = world_.tool_package_of("m", "1.0", [](json& m) { m["module_id"] = 5; });
  auto answer = run(no_id);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "发布清单缺少 module_id");
  EXPECT_FALSE(fs::exists(world_.root() / "dev"));
}

// The reused installation is not trusted blindly: its entry file is
// compared again before every launch.
TEST_F(RunWithScriptedAgent, AReusedInstallationsEntryFileIsCheckedAgain) {
  test::FakeAgent agent(test::by_type({{"ping", test::line(R"({"ok":true})")},
                                       {"stop", test::line(R"({"ok":true})")},
                                       {"launch", test::line(R"({"ok":true,"pid":7})")}}));
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  ASSERT_TRUE(run(package));
  (void)world_.take_steps();
  const fs::path folder = local_test_folder(world_.root(), "m", package.sha256);
  // The marker still fits the package, so the folder counts as installed. The digest of the entry
  // file is what gives the change away.
  test::write_tree(folder, {{"bin/tool", "changed after the install"}});
  auto answer = run(package);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), kLocalTestEntrypointMismatch);
  EXPECT_TRUE(world_.take_steps().empty());  // reused, not extracted again
  // The second run ends after its stop: the earlier instance has been asked to go, but the changed
  // file is not handed to the agent.
  EXPECT_EQ(agent.request_types(), (std::vector<std::string>{"ping", "stop", "launch", "ping", "stop"}));
}

// A value of another type falls back to true and is not converted: the text "false" and the number
// 0 both send true.
TEST_F(RunWithScriptedAgent, SingleInstanceComesFromTheManifestWhenItIsABoolean) {
  test::FakeAgent agent(test::by_type({{"ping", test::line(R"({"ok":true})")},
                                       {"stop", test::line(R"({"ok":true})")},
                                       {"launch", test::line(R"({"ok":true,"pid":7})")}}));
  const std::pair<json, bool> cases[] = {{false, false}, {true, true}, {"false", true}, {0, true}, {nullptr, true}};
  int n = 0;
  for (const auto& [given, sent] : cases) {
    // Each value changes the manifest and with it the digest, so no run reuses the installation of
    // the one before.
    const test::LocalPackage package = world_.tool_package_of(
        "m", "1.0", [&](json& m) { m["single_instance"] = given; }, "p" + std::to_string(n++) + ".tvpkg");
    ASSERT_TRUE(run(package)) << given;
    // The launch is the last request of a successful run, so the newest entry is the one for this
    // value.
    const json launch = *tovik::json::parse(agent.requests().back());
    EXPECT_EQ(launch["single_instance"], sent) << given;
  }
}

// The id becomes a folder name: one that is none ends the run before the
// agent is asked or a folder made.
TEST_F(RunWithScriptedAgent, AModuleIdThatIsNoFolderNameEndsTheRunFirst) {
  test::FakeAgent agent(test::by_type({{"ping", test::line(R"({"ok":true})")}}));
  // The backslash and the colon are ordinary characters in a Linux file name, but they are refused
  // as well.
  for (const std::string id : {"..", ".", "a/b", "a\\b", "a:b"}) {
    const test::LocalPackage package = world_.tool_package_of(id, "1.0");
    // The package and the command name the same id, so the mismatch check passes and the folder
    // name check is the one that answers.
    auto answer = run_local_test(world_.state(), {package.path.string(), package.sha256, id, "1.0"});
    ASSERT_FALSE(answer) << id;
    EXPECT_EQ(answer.error().message(), kToolFolderNameInvalid) << id;
  }
  EXPECT_TRUE(agent.requests().empty());
  EXPECT_FALSE(fs::exists(world_.root() / "dev"));
  // Looked for beside the root too, in case an id such as ".." had led a path upwards.
  EXPECT_FALSE(fs::exists(world_.root().parent_path() / "dev"));
}

// The agent is told paths as text; a storage root that has none cannot
// be launched from.
TEST_F(RunWithScriptedAgent, APathWithoutATextFormEndsTheRunBeforeTheLaunch) {
  test::FakeAgent agent(
      test::by_type({{"ping", test::line(R"({"ok":true})")}, {"stop", test::line(R"({"ok":true})")}}));
  // The byte 0xff does not occur in valid UTF-8, yet Linux allows it in a file name: the folder
  // can exist, but its path cannot be put into a JSON request.
  world_.state().storage.location.set(world_.dir() / "root\xff");
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  auto answer = run(package);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(agent.request_types(), (std::vector<std::string>{"ping", "stop"}));
}

// --- through the pipe, with the real agent and the scripted test tool ---

class LocalTestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.start_agent();
    world_.sign_in(true);
    world_.serve();
  }
  // Goes by the package's digest, so a script written for one build does not reach another build
  // of the same version.
  fs::path data_of(const test::LocalPackage& package) const {
    return local_test_data_folder(world_.root(), "m", package.sha256);
  }
  // Scripts the tool of this build and runs it; the reply.
  json run(const test::LocalPackage& package) {
    // The script has to be in the data folder before the run, since the tool looks for it there
    // when it starts. Its last step keeps the tool alive, so that the tests can ask for its status
    // and stop it.
    world_.script_tool(data_of(package), json::array({{{"do", "hello"}, {"module_id", "m"}, {"version", "1.0"}},
                                                      {{"do", "sleep"}, {"ms", -1}}}));
    return world_.exchange_json(package_request("run", package, "m", "1.0"));
  }
  // Picks the module's entry from the running instances the pipe reports. Null means it is not
  // listed, which is how a test sees that the instance has ended.
  json status_item() {
    json reply = world_.exchange_json({{"type", "status"}});
    for (const json& item : reply["running"]) {
      if (item["module_id"] == "m") return item;
    }
    return nullptr;
  }
  test::DevelopmentWorld world_;
};

// The runs build on one another: the first installs, the second reuses, the third installs again
// because of a spoilt marker, and the fourth puts another build beside the first.
TEST_F(LocalTestRun, ARunStartsADevelopmentInstanceAndASecondOneReusesTheInstallation) {
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  const json first = run(package);
  ASSERT_EQ(first["ok"], true) << first;
  const pid_t pid = first["pid"].template get<pid_t>();
  const fs::path folder = local_test_folder(world_.root(), "m", package.sha256);
  // Linux links /proc/<pid>/exe to the program a process runs, which proves that the installed
  // copy was started.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), folder / "bin" / "tool");
  // A run's answer gives the pid but says nothing of health, so the status is polled until the
  // tool is reported healthy.
  ASSERT_TRUE(test::eventually([&] { return status_item().value("healthy", false); }));
  EXPECT_EQ(status_item()["development"], true);
  EXPECT_EQ(status_item()["pid"], pid);
  // Taking the steps also clears them. An empty list after the next run therefore means that
  // nothing was staged in between.
  const auto steps = world_.take_steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "local test/staging"), steps.end());

  // Again: no extraction, the record written anew, the earlier instance
  // stopped and a new one started.
  fs::remove(folder / ".dependencies.json");
  const json second = run(package);
  ASSERT_EQ(second["ok"], true) << second;
  EXPECT_TRUE(world_.take_steps().empty());
  EXPECT_TRUE(fs::exists(folder / ".dependencies.json"));
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_NE(second["pid"], first["pid"]);

  // A marker with a line end is no marker of this build: installed again.
  test::write_tree(folder, {{".verified", package.sha256 + "\n"}});
  ASSERT_EQ(run(package)["ok"], true);
  const auto again = world_.take_steps();
  EXPECT_NE(std::find(again.begin(), again.end(), "local test/staging"), again.end());
  // The new installation writes the bare digest again, so the folder can be reused from here on.
  EXPECT_EQ(test::DevelopmentWorld::read_whole(folder / ".verified"), package.sha256);

  // Another build installs beside it, with a data folder of its own.
  const test::LocalPackage other = world_.tool_package_of(
      "m", "1.0", [](json& m) { m["single_instance"] = false; }, "other.tvpkg");
  // One changed manifest member is enough for another digest, and so for another folder, while the
  // id and version stay the same.
  ASSERT_EQ(run(other)["ok"], true);
  EXPECT_TRUE(fs::exists(folder / ".verified"));
  EXPECT_TRUE(fs::exists(local_test_folder(world_.root(), "m", other.sha256) / ".verified"));
  EXPECT_TRUE(fs::is_directory(data_of(other)));

  // The stop names the module and no build; it ends the instance of the build that was run last.
  EXPECT_EQ(world_.exchange({{"type", "stop"}, {"module_id", "m"}}), R"({"ok":true,"stopped":true})");
  EXPECT_TRUE(test::eventually([&] { return status_item().is_null(); }));
}

TEST_F(LocalTestRun, AToolRunningTheOrdinaryWayIsNeitherStoppedNorReplaced) {
  const fs::path data = world_.dir() / "ordinary";
  world_.script_tool(
      data, json::array({{{"do", "hello"}, {"module_id", "m"}, {"version", "1.0"}}, {{"do", "sleep"}, {"ms", -1}}}));
  // Resolved to an absolute path without links, so the path sent and the file whose digest is
  // taken are the same.
  const std::string tool = fs::canonical(TOVIK_TEST_TOOL_BINARY).string();
  // Sent straight to the agent, past the desktop's code, and without the "development" member;
  // that absence is what makes this an ordinary instance.
  auto launched = tovik::json::parse(
      *test::control_exchange(tovik::json::canonical(json{{"type", "launch"},
                                                          {"launch_id", "3e7d0a51-0000-4000-8000-000000000001"},
                                                          {"module_id", "m"},
                                                          {"version", "1.0"},
                                                          {"executable", tool},
                                                          {"executable_sha256", *storage::sha256_file_hex(tool)},
                                                          {"single_instance", false},
                                                          {"data_directory", data.string()}}) +
                              "\n"));
  ASSERT_TRUE(launched && (*launched)["ok"] == true);
  const pid_t pid = (*launched)["pid"].template get<pid_t>();

  // A stop and a run give the same refusal, because a run begins with the same development-only
  // stop and passes the agent's error on.
  const std::string refusal = error_reply("拒绝停止正式工具实例");
  EXPECT_EQ(world_.exchange({{"type", "stop"}, {"module_id", "m"}}), refusal);
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  EXPECT_EQ(world_.exchange(package_request("run", package, "m", "1.0")), refusal);
  EXPECT_FALSE(fs::exists(world_.root() / "dev" / "tools"));
  // The refusals must leave the tool's process alive, not merely answer with an error.
  EXPECT_FALSE(test::process_gone(pid));
}

// An approval needs a local run of the very package first; then the platform is asked, and then
// the approval is written to disk.
TEST_F(LocalTestRun, ApproveAfterARunAsksThePlatformAndRecordsTheApproval) {
  world_.platform().script("POST", kDevelopmentApprovalsPath, FakePlatform::json_reply(200, {{"approved", true}}));
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  const json approve = package_request("approve", package, "m", "1.0");
  EXPECT_EQ(world_.exchange(approve), error_reply(kNotRunHere));
  // The refusal is decided on this device: without a run, no request goes out.
  EXPECT_EQ(world_.platform().count("POST", kDevelopmentApprovalsPath), 0u);

  ASSERT_EQ(run(package)["ok"], true);
  EXPECT_EQ(world_.exchange(approve), tovik::json::canonical(json{{"approved", true},
                                                                  {"module_id", "m"},
                                                                  {"ok", true},
                                                                  {"package_sha256", package.sha256},
                                                                  {"version", "1.0"}}));
  std::vector<FakePlatform::Entry> posts;
  // The journal can hold other requests too, so the approval posts are picked out by method and
  // path before they are counted.
  for (const auto& e : world_.platform().journal()) {
    if (e.method == "POST" && e.target == kDevelopmentApprovalsPath) posts.push_back(e);
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, tovik::json::canonical(json{{"device_id", world_.state().device.device_id},
                                                       {"module_id", "m"},
                                                       {"package_sha256", package.sha256},
                                                       {"version", "1.0"}}));
  EXPECT_EQ(posts[0].authorization, "Bearer " + world_.platform().access_token());
  // The file maps "module@version" to the digest of the approved package, so there is room for one
  // approved build per version.
  EXPECT_EQ(test::DevelopmentWorld::read_whole(approvals_path(world_.location())),
            "{\n  \"m@1.0\": \"" + package.sha256 + "\"\n}");

  // Another build of the same version replaces the entry; others stay.
  ASSERT_TRUE(save_approvals(world_.location(), {{"m@1.0", package.sha256}, {"a@1", "x"}}));
  const test::LocalPackage other = world_.tool_package_of(
      "m", "1.0", [](json& m) { m["single_instance"] = false; }, "other.tvpkg");
  ASSERT_EQ(run(other)["ok"], true);
  json approve_other = approve;
  approve_other["package"] = other.path;
  approve_other["package_sha256"] = other.sha256;
  // A successful answer that has no "approved" member: the reply then shows null for it, but the
  // approval is recorded all the same, as the file and the status below show.
  world_.platform().script("POST", kDevelopmentApprovalsPath, FakePlatform::json_reply(200, {{"id", 1}}));
  EXPECT_EQ(world_.exchange_json(approve_other)["approved"], nullptr);
  EXPECT_EQ(test::DevelopmentWorld::read_whole(approvals_path(world_.location())),
            "{\n  \"a@1\": \"x\",\n  \"m@1.0\": \"" + other.sha256 + "\"\n}");
  // With an id, a version and a digest, the status also says whether this very build is approved,
  // beside the full list of approvals.
  const json status = world_.exchange_json(
      {{"type", "status"}, {"module_id", "m"}, {"version", "1.0"}, {"package_sha256", other.sha256}});
  EXPECT_EQ(status["approved"], true);
  EXPECT_EQ(status["approvals"], json({{"a@1", "x"}, {"m@1.0", other.sha256}}));
}

}  // namespace
}  // namespace tovik::desktop
