// Installing tool releases with their shared components, end to end
// against the fake platform: the layout on disk, what is asked and
// announced, and every failure with its exact text.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/writer.h"
#include "desktop/tools/component_package.h"
#include "desktop/tools/components.h"
#include "desktop/tools/install.h"
#include "desktop/tools/tool_package.h"
#include "desktop/tools/zip_reader.h"
#include "tests/desktop/tools/install_world.h"
#include "tests/support/expect.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::chain_of;
using test::PackageFiles;
using test::random_bytes;
using test::sha256_of;
using test::ZipItem;
using Files = std::map<std::string, std::string>;

// More than one 256 KiB download piece, so a download reports progress more
// than once.
const PackageFiles kToolFiles = {
    {"bin/tool", "program"}, {"data/big.bin", random_bytes(600 * 1024, 1)}, {"readme.txt", "read me"}};
const PackageFiles kDotnetFiles = {{"host/hostfxr.dll", "fxr"}, {"shared/runtime.dll", "runtime"}};
const PackageFiles kCodecFiles = {{"codec.dll", "codec"}, {"codec.json", "{}"}};

// The order matters to the event tests: the first entry is announced as 1/2 and the second as 2/2.
// The same array goes into the module manifest and the release manifest, and its canonical text is
// what .dependencies.json must hold.
const json kDependencies =
    json::array({{{"component_id", "tovik-dotnet8-wpf-x64"}, {"version", "8.0.28"}, {"architecture", "x64"}},
                 {{"component_id", "tovik-codec-x64"}, {"version", "2.0"}}});

// What the events say, without the download's rate and estimate; the
// download events of one package (one per piece the server happened to
// send) as the last of them, after checking that they only grow.
std::vector<std::string> phases(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  std::string downloading;
  uint64_t last = 0;
  for (const std::string& event : events) {
    // An event is its name, one space and a JSON object, as in "tool-download-progress {...}".
    // Cutting at the first space is enough because the name holds none, whatever spaces the JSON
    // has.
    const json p = json::parse(event.substr(event.find(' ') + 1));
    const std::string resource = p["resource_type"].get<std::string>() + p["resource_name"].get<std::string>();
    if (p["phase"] == "download") {
      // A further download event of the same resource takes the place of the line pushed for the
      // one before: pop here, push below. Three pieces of one package therefore leave one line,
      // the one with the highest count.
      if (downloading == resource) {
        // Strictly greater, so an event that repeats the previous byte count fails too. The first
        // download event of a resource has nothing to be compared with and skips this.
        EXPECT_GT(p["downloaded"].get<uint64_t>(), last) << event;
        out.pop_back();
      }
      downloading = resource;
      last = p["downloaded"].get<uint64_t>();
    } else {
      // Another phase ends the run. If the same package were downloaded again after its verify
      // event, that would show as a second download line instead of being folded into the first.
      downloading.clear();
    }
    // Gives lines such as "tool-download-progress m install component tovik-codec-x64 2/2 N/N",
    // with N the package size. The tool's own events have an empty resource name, which is why the
    // expected lines have two spaces in "tool  0/0".
    out.push_back(event.substr(0, event.find(' ')) + " " + p["module_id"].get<std::string>() + " " +
                  p["phase"].get<std::string>() + " " + p["resource_type"].get<std::string>() + " " +
                  p["resource_name"].get<std::string>() + " " + std::to_string(p["resource_index"].get<int>()) + "/" +
                  std::to_string(p["resource_total"].get<int>()) + " " + std::to_string(p["downloaded"].get<int>()) +
                  "/" + std::to_string(p["total"].get<int>()));
  }
  return out;
}

// A tool with a built-in and a published component.
class Install : public ::testing::Test {
 protected:
  // The built-in package comes first: provide_builtin() puts its digest and size into the
  // deployment and reopens the state, which is how the state learns of them. The other two calls
  // only script the fake platform and build the signed release.
  Install() {
    dotnet_ = world_.provide_builtin(kDotnetFiles, {"host/hostfxr.dll"});
    codec_ = world_.publish_component("tovik-codec-x64", "2.0", kCodecFiles, {"codec.dll"});
    package_ =
        test::tool_package(test::module_manifest("m", "1.0.0", kToolFiles, "bin/tool", kDependencies), kToolFiles);
    release_ = world_.publish_tool("m", "1.0.0", package_, kToolFiles, "bin/tool", kDependencies);
  }

  // Calls share one state and one storage root, so the first call in a test installs and a later
  // one meets whatever the test left on disk in between.
  Result<InstalledTool> install() { return install_tool_release(world_.state(), "m", release_); }

  // The record expected for the built-in component, which no platform release describes. Its URL
  // is put together from the download host, the id and the version; the request journal shows that
  // nothing is fetched from it. Digest and size are those of the package the installer provided.
  json dotnet_manifest() const {
    json m = test::component_manifest("tovik-dotnet8-wpf-x64", "8.0.28", kDotnetFiles, {"host/hostfxr.dll"});
    m["package_url"] = "https://127.0.0.1/downloads/components/tovik-dotnet8-wpf-x64/8.0.28.tvcomp";
    m["package_sha256"] = sha256_of(dotnet_);
    m["package_size"] = dotnet_.size();
    return m;
  }

  // Paths are relative to the storage root and the comparison covers the whole map, so a leftover
  // staging file or any other stray file fails a test just as a missing one does.
  Files expected_layout() const {
    Files out;
    for (const auto& [path, content] : kToolFiles) out["tools/m/1.0.0/" + path] = content;
    // The marker holds the digest of the package the folder was unpacked from, not of the unpacked
    // files, and has no line end. The component folders below follow the same rule.
    out["tools/m/1.0.0/.verified"] = sha256_of(package_);
    out["tools/m/1.0.0/.dependencies.json"] = tovik::json::canonical(kDependencies);
    out["packages/m-1.0.0.tvpkg"] = package_;
    const std::string dotnet = "components/tovik-dotnet8-wpf-x64/8.0.28/";
    for (const auto& [path, content] : kDotnetFiles) out[dotnet + path] = content;
    out[dotnet + ".verified"] = sha256_of(dotnet_);
    out[dotnet + ".component-manifest.json"] = tovik::json::canonical(dotnet_manifest());
    out["component-packages/tovik-dotnet8-wpf-x64-8.0.28.tvcomp"] = dotnet_;
    const std::string codec = "components/tovik-codec-x64/2.0/";
    for (const auto& [path, content] : kCodecFiles) out[codec + path] = content;
    out[codec + ".verified"] = sha256_of(codec_.package);
    // For a published component the record is the signed manifest as the platform sent it,
    // including package_url, package_sha256 and package_size, which the manifest inside the
    // package does not have.
    out[codec + ".component-manifest.json"] = tovik::json::canonical(codec_.manifest);
    out["component-packages/tovik-codec-x64-2.0.tvcomp"] = codec_.package;
    return out;
  }

  test::InstallWorld world_;
  // The package's bytes, not its path. Expected digests, sizes and cached copies are all computed
  // from them, so changing the file tables above needs no other edit here.
  std::string dotnet_;
  test::PublishedComponent codec_;
  std::string package_;
  ReleaseEnvelope release_;
};

TEST_F(Install, ASignedReleaseWithTwoComponentsGivesTheLayout) {
  auto installed = install();
  ASSERT_TRUE(installed) << chain_of(installed);
  EXPECT_EQ(world_.files(), expected_layout());

  EXPECT_EQ(installed->module_id, "m");
  EXPECT_EQ(installed->version, "1.0.0");
  EXPECT_EQ(installed->executable, world_.root() / "tools" / "m" / "1.0.0" / "bin" / "tool");
  EXPECT_EQ(installed->executable_sha256, sha256_of("program"));
  // The entry can be started; the other files are no programs.
  EXPECT_NE(fs::status(installed->executable).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(world_.root() / "tools" / "m" / "1.0.0" / "readme.txt").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_EQ(installed->package_sha256, sha256_of(package_));
  EXPECT_FALSE(installed->single_instance);
  const fs::path components = world_.root() / "components";
  // Only critical files are reported with their digests: host/hostfxr.dll and codec.dll appear,
  // while shared/runtime.dll and codec.json are installed but left out. The order is that of the
  // dependencies.
  EXPECT_EQ(installed->components,
            (std::vector<json>{{{"component_id", "tovik-dotnet8-wpf-x64"},
                                {"version", "8.0.28"},
                                {"path", (components / "tovik-dotnet8-wpf-x64" / "8.0.28").string()},
                                {"files", {{"host/hostfxr.dll", sha256_of("fxr")}}}},
                               {{"component_id", "tovik-codec-x64"},
                                {"version", "2.0"},
                                {"path", (components / "tovik-codec-x64" / "2.0").string()},
                                {"files", {{"codec.dll", sha256_of("codec")}}}}}));

  // The built-in component is never looked up; the other one once.
  std::vector<std::string> asked;
  // The order is part of the check: the component's release, the component's package, and the
  // tool's package last. A component that cannot be installed thus stops the install before the
  // tool is downloaded.
  for (const auto& entry : world_.platform().journal()) asked.push_back(entry.method + " " + entry.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/v1/launcher/components/tovik-codec-x64/2.0",
                                             "GET /downloads/components/tovik-codec-x64-2.0.tvcomp",
                                             "GET /downloads/tools/m-1.0.0.tvpkg"}));
  const std::string dotnet_size = std::to_string(dotnet_.size()) + "/" + std::to_string(dotnet_.size());
  const std::string codec_size = std::to_string(codec_.package.size()) + "/" + std::to_string(codec_.package.size());
  const std::string tool_size = std::to_string(package_.size()) + "/" + std::to_string(package_.size());
  const std::string e = "tool-download-progress m ";
  EXPECT_EQ(phases(world_.events().take()),
            (std::vector<std::string>{
                // The built-in package, provided by the installer: complete twice, then checked.
                e + "verify component tovik-dotnet8-wpf-x64 1/2 " + dotnet_size,
                e + "verify component tovik-dotnet8-wpf-x64 1/2 " + dotnet_size,
                e + "verify component tovik-dotnet8-wpf-x64 1/2 " + dotnet_size,
                e + "install component tovik-dotnet8-wpf-x64 1/2 " + dotnet_size,
                e + "download component tovik-codec-x64 2/2 " + codec_size,
                e + "verify component tovik-codec-x64 2/2 " + codec_size,
                e + "install component tovik-codec-x64 2/2 " + codec_size,
                e + "download tool  0/0 " + tool_size,
                e + "verify tool  0/0 " + tool_size,
                e + "install tool  0/0 " + tool_size,
            }));

  // Installed: the next launch asks nothing and announces nothing.
  world_.platform().clear_journal();
  // Same release, same root: matching markers and records must be enough. The events were taken
  // above and the journal has just been cleared, so whatever shows up in either comes from this
  // call.
  auto again = install();
  ASSERT_TRUE(again) << chain_of(again);
  EXPECT_TRUE(world_.platform().journal().empty());
  EXPECT_TRUE(world_.events().take().empty());
  EXPECT_EQ(again->components, installed->components);
  EXPECT_EQ(world_.files(), expected_layout());
}

TEST_F(Install, WaitsForTheInstallLockAndReleasesItOnEveryWayOut) {
  // Taken before the thread starts, so the install cannot get past the lock before the checks
  // below have run.
  std::unique_lock held(world_.state().tools.install_lock);
  std::atomic<pid_t> tid{0};
  // Written by the installing thread and read by this one only after join(), which is why it needs
  // no lock of its own. The optional lets it exist before there is a result.
  std::optional<Result<InstalledTool>> result;
  std::thread installing([&] {
    // /proc names threads by their kernel id, which std::thread does not give, so the thread
    // reports its own. It is atomic because the test thread polls it while it may still be unset.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    result = install();
  });
  // The install sleeps in the kernel on the lock (futex, system call 202)
  // and has neither asked nor written anything.
  EXPECT_TRUE(test::eventually([&] {
    // The zero test comes first, as there is no thread to look up until the id is set. The proc
    // file starts with the number of the call the thread is blocked in, followed by its arguments;
    // the space after 202 keeps longer numbers from matching. The number is that of x86-64 Linux.
    return tid != 0 && test::read_proc_file("/proc/self/task/" + std::to_string(tid) + "/syscall").starts_with("202 ");
  }));
  EXPECT_TRUE(world_.platform().journal().empty());
  EXPECT_FALSE(fs::exists(world_.root() / "tools"));
  EXPECT_FALSE(fs::exists(world_.root() / "components"));
  held.unlock();
  installing.join();
  ASSERT_TRUE(*result) << chain_of(*result);

  // A failing install lets go of it too.
  ReleaseEnvelope foreign = release_;
  // The manifest is unchanged and the signature well formed, but made with a fresh key. The
  // release therefore fails on the signature alone, although this version is already installed.
  foreign.signature = test::sign_manifest(test::TestSigner(), release_.manifest);
  EXPECT_EQ(chain_of(install_tool_release(world_.state(), "m", foreign)),
            "signature error: Verification equation was not satisfied");
  // The failed install ran on this same thread and has returned, so try_lock() succeeds only if
  // that call released the lock. It is unlocked again at once so the state is not left with a held
  // lock.
  ASSERT_TRUE(world_.state().tools.install_lock.try_lock());
  world_.state().tools.install_lock.unlock();
}

TEST_F(Install, TheReusedVersionGetsItsDependencyRecordBack) {
  ASSERT_TRUE(install());
  // The marker stays as it was, so the version still counts as installed. The missing record must
  // be written again with the same canonical text, or the layout differs.
  fs::remove(world_.root() / "tools" / "m" / "1.0.0" / ".dependencies.json");
  ASSERT_TRUE(install());
  EXPECT_EQ(world_.files(), expected_layout());
}

TEST_F(Install, ADamagedCriticalFileIsReinstalledFromTheCachedPackage) {
  ASSERT_TRUE(install());
  // One critical file of each component is overwritten while both markers stay valid, so only
  // digesting the files on use can reveal the damage.
  test::write_file(world_.root() / "components" / "tovik-codec-x64" / "2.0" / "codec.dll", "damaged");
  test::write_file(world_.root() / "components" / "tovik-dotnet8-wpf-x64" / "8.0.28" / "host" / "hostfxr.dll", "x");
  world_.platform().clear_journal();
  // The second install() is no extra run: gtest evaluates the streamed text only when the
  // assertion fails. On success there is a single install, which the request count below relies
  // on.
  ASSERT_TRUE(install()) << chain_of(install());
  EXPECT_EQ(world_.files(), expected_layout());
  // One release lookup for the published component, no download at all.
  ASSERT_EQ(world_.platform().journal().size(), 1u);
  EXPECT_EQ(world_.platform().journal()[0].target, "/api/v1/launcher/components/tovik-codec-x64/2.0");
}

TEST_F(Install, ALostComponentRecordCostsOneLookupAndNoDownload) {
  ASSERT_TRUE(install());
  fs::remove(world_.root() / "components" / "tovik-codec-x64" / "2.0" / ".component-manifest.json");
  fs::remove(world_.root() / "components" / "tovik-dotnet8-wpf-x64" / "8.0.28" / ".component-manifest.json");
  world_.platform().clear_journal();
  // Drops the events of the first install, so the list checked at the end holds those of the
  // second one alone.
  world_.events().take();
  ASSERT_TRUE(install());
  EXPECT_EQ(world_.files(), expected_layout());
  ASSERT_EQ(world_.platform().journal().size(), 1u);
  EXPECT_EQ(world_.platform().journal()[0].target, "/api/v1/launcher/components/tovik-codec-x64/2.0");
  // The built-in one is adopted after its cached package is found complete.
  const std::string dotnet_size = std::to_string(dotnet_.size()) + "/" + std::to_string(dotnet_.size());
  // A verify event with no install event after it means the folder was kept and only its record
  // written again. The published component is also kept, after its release lookup, and announces
  // nothing.
  EXPECT_EQ(
      phases(world_.events().take()),
      (std::vector<std::string>{"tool-download-progress m verify component tovik-dotnet8-wpf-x64 1/2 " + dotnet_size}));
}

TEST_F(Install, AComponentMarkerWithALineEndStillCounts) {
  ASSERT_TRUE(install());
  const fs::path marker = world_.root() / "components" / "tovik-codec-x64" / "2.0" / ".verified";
  // For components, line-end characters after the digest are ignored. The tool's marker, in the
  // next test, is compared exactly.
  test::write_file(marker, test::read_file(marker) + "\r\n");
  world_.platform().clear_journal();
  ASSERT_TRUE(install());
  EXPECT_TRUE(world_.platform().journal().empty());
}

TEST_F(Install, AToolMarkerWithALineEndDoesNot) {
  ASSERT_TRUE(install());
  const fs::path marker = world_.root() / "tools" / "m" / "1.0.0" / ".verified";
  test::write_file(marker, test::read_file(marker) + "\n");
  world_.events().take();
  ASSERT_TRUE(install());
  EXPECT_EQ(world_.files(), expected_layout());  // marked again, without the line end
  EXPECT_FALSE(world_.events().take().empty());  // installed again from the cached package
}

TEST_F(Install, APlatformManifestWithOneFileFewerIsRefusedBeforeExtracting) {
  // The manifest is changed before it is signed, so the signature holds. What disagrees is the
  // package, whose own manifest still lists codec.json as well as codec.dll.
  world_.publish_component("tovik-codec-x64", "3.0", kCodecFiles, {"codec.dll"},
                           [](json& m) { m["files"].erase("codec.json"); });
  const json deps = json::array({{{"component_id", "tovik-codec-x64"}, {"version", "3.0"}}});
  EXPECT_EQ(chain_of(ensure_tool_components(world_.state(), "m", {{"dependencies", deps}})),
            kComponentPackageDisagrees);
  EXPECT_FALSE(fs::exists(world_.root() / "components" / "tovik-codec-x64" / "3.0"));
  // The staging folder's name replaces the last part of the version, so 3.0 becomes 3.installing.
  // It has been created but is empty, which shows that the refusal came before the first file was
  // written.
  EXPECT_TRUE(fs::is_empty(world_.root() / "components" / "tovik-codec-x64" / "3.installing"));
}

TEST_F(Install, OnlyTheBuiltInVersionIsBuiltIn) {
  // 8.0.27 of the same id is an ordinary release from the platform.
  const auto older = world_.publish_component("tovik-dotnet8-wpf-x64", "8.0.27", kDotnetFiles, {"host/hostfxr.dll"});
  const json deps = json::array({{{"component_id", "tovik-dotnet8-wpf-x64"}, {"version", "8.0.27"}}});
  auto launch = ensure_tool_components(world_.state(), "m", {{"dependencies", deps}});
  ASSERT_TRUE(launch) << chain_of(launch);
  // The same id as the built-in component but another version must go through the platform. The
  // record checked next is the signed manifest sent for it, not one put together from the
  // deployment.
  EXPECT_EQ(world_.platform().count("GET", "/api/v1/launcher/components/tovik-dotnet8-wpf-x64/8.0.27"), 1u);
  EXPECT_EQ(
      test::read_file(world_.root() / "components" / "tovik-dotnet8-wpf-x64" / "8.0.27" / ".component-manifest.json"),
      tovik::json::canonical(older.manifest));
}

TEST_F(Install, AComponentWithoutCriticalFilesDigestsNothing) {
  const auto bare = world_.publish_component("tovik-bare-x64", "1.0", kCodecFiles, {});
  const json deps = json::array({{{"component_id", "tovik-bare-x64"}, {"version", "1.0"}}});
  ASSERT_TRUE(ensure_tool_components(world_.state(), "m", {{"dependencies", deps}}));
  // Its files may go: only critical files are checked on use.
  fs::remove(world_.root() / "components" / "tovik-bare-x64" / "1.0" / "codec.dll");
  world_.platform().clear_journal();
  auto launch = ensure_tool_components(world_.state(), "m", {{"dependencies", deps}});
  ASSERT_TRUE(launch) << chain_of(launch);
  // An empty object, not null and not a missing key, so a reader of the launch data can go through
  // "files" without a special case.
  EXPECT_EQ((*launch)[0]["files"], json::object());
  EXPECT_TRUE(world_.platform().journal().empty());
}

TEST_F(Install, ComponentReleasesComeFromTheServerOfTheMoment) {
  test::FakePlatform other;
  // This server answers only the release lookup. The manifest's package_url still points to the
  // world's own platform, so the package comes from there, and the world's key signs the reply
  // because that is the key the state's deployment holds.
  other.script(
      "GET", "/api/v1/launcher/components/tovik-codec-x64/2.0",
      test::FakePlatform::json_reply(
          200, {{"manifest", codec_.manifest}, {"signature", test::sign_manifest(world_.signer(), codec_.manifest)}}));
  {
    // Set after the state was opened, so the lookup must read the variable when it runs rather
    // than keep the address from the start. The variable is put back at the end of this block.
    test::ScopedEnv server("TOVIK_DESKTOP_SERVER", other.base_url());
    const json deps = json::array({{{"component_id", "tovik-codec-x64"}, {"version", "2.0"}}});
    auto launch = ensure_tool_components(world_.state(), "m", {{"dependencies", deps}});
    EXPECT_TRUE(launch) << chain_of(launch);
  }
  EXPECT_EQ(other.count("GET", "/api/v1/launcher/components/tovik-codec-x64/2.0"), 1u);
  EXPECT_EQ(world_.platform().count("GET", "/api/v1/launcher/components/tovik-codec-x64/2.0"), 0u);
  world_.reopen();  // closes the state's connection to the other server before it stops
}

TEST_F(Install, EveryComponentFailureWithItsText) {
  auto codec = [](const std::string& version) {
    return json{{"dependencies", {{{"component_id", "tovik-codec-x64"}, {"version", version}}}}};
  };
  // Gives an action to run later, when the loop reaches its case. It copies the version and the
  // change because the arguments are gone by then. The change is applied before signing, so these
  // cases get past the signature check and fail on the content.
  auto publish = [&](const std::string& version, std::function<void(json&)> change) {
    return [this, version, change] {
      world_.publish_component("tovik-codec-x64", version, kCodecFiles, {"codec.dll"}, change);
    };
  };
  // For replies that are not a properly signed release. The body is sent as compact JSON:
  // {"manifest":{}} is 15 characters long, hence "column 15" in the text expected for the reply
  // without a signature.
  auto script = [&](const std::string& version, int status, json body) {
    return [this, version, status, body] {
      world_.platform().script("GET", "/api/v1/launcher/components/tovik-codec-x64/" + version,
                               test::FakePlatform::json_reply(status, body));
    };
  };
  // The cases share one world, so those that reach the platform use versions 9.1 to 9.9, one each.
  // That keeps their scripted replies and cached packages apart.
  struct Case {
    const char* what;
    json manifest;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"schema 2 without dependencies", {{"schema_version", 2}}, [] {}, kComponentsNeedDependencies},
      {"schema 2 with an empty list",
       {{"schema_version", 2}, {"dependencies", json::array()}},
       [] {},
       kComponentsNeedDependencies},
      {"no component id", {{"dependencies", {{{"version", "1"}}}}}, [] {}, "发布清单缺少 component_id"},
      {"a version that is no text",
       {{"dependencies", {{{"component_id", "c"}, {"version", 1}}}}},
       [] {},
       "发布清单缺少 version"},
      {"an id above the components folder",
       {{"dependencies", {{{"component_id", ".."}, {"version", "1"}}}}},
       [] {},
       kComponentFolderNameInvalid},
      {"an id with a separator",
       {{"dependencies", {{{"component_id", "a/../../x"}, {"version", "1"}}}}},
       [] {},
       kComponentFolderNameInvalid},
      {"a version named like its staging folder",
       {{"dependencies", {{{"component_id", "c"}, {"version", "1.installing"}}}}},
       [] {},
       kComponentFolderNameInvalid},
      {"a release the platform does not know", codec("9.1"), script("9.1", 404, {{"code", "NOT_FOUND"}}),
       "HTTP status 404 for url (" + world_.url("/api/v1/launcher/components/tovik-codec-x64/9.1") + ")"},
      {"a reply that is no envelope", codec("9.2"), script("9.2", 200, {{"manifest", json::object()}}),
       "missing field `signature` at line 1 column 15"},
      {"a release signed by another key", codec("9.3"),
       [&] {
         // The version is set to 9.3 to match the request, so the signature is the only thing
         // wrong. The trailing call runs the action at once, as this lambda is itself the deferred
         // step.
         test::TestSigner stranger;
         json m = codec_.manifest;
         m["version"] = "9.3";
         script("9.3", 200, {{"manifest", m}, {"signature", test::sign_manifest(stranger, m)}})();
       },
       "signature error: Verification equation was not satisfied"},
      {"a release of another version", codec("9.4"), publish("9.4", [](json& m) { m["version"] = "2.0"; }),
       kComponentReleaseMismatch},
      {"a release for another architecture", codec("9.5"), publish("9.5", [](json& m) { m["architecture"] = "arm64"; }),
       kComponentReleaseMismatch},
      {"a release without its package", codec("9.6"), publish("9.6", [](json& m) { m.erase("package_url"); }),
       "发布清单缺少 package_url"},
      {"a release whose digest is no text", codec("9.7"), publish("9.7", [](json& m) { m["package_sha256"] = 1; }),
       "发布清单缺少 package_sha256"},
      {"a package of another digest", codec("9.8"),
       publish("9.8", [](json& m) { m["package_sha256"] = sha256_of("other"); }), kComponentPackageDigestMismatch},
      {"a critical file the release does not list", codec("9.9"),
       publish("9.9", [](json& m) { m["files"].erase("codec.dll"); }), kComponentPackageDisagrees},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(chain_of(ensure_tool_components(world_.state(), "m", c.manifest)), c.message);
  }
  // The package of another digest was deleted; nothing was installed.
  EXPECT_FALSE(fs::exists(world_.root() / "component-packages" / "tovik-codec-x64-9.8.tvcomp"));
  // This package matched the digest in its release and was refused only for its list of files, so
  // it stays cached. The one for 9.8 failed its digest and had to go.
  EXPECT_TRUE(fs::exists(world_.root() / "component-packages" / "tovik-codec-x64-9.9.tvcomp"));
  // files() lists files and not folders, so empty staging folders left by refused releases do not
  // count here.
  for (const auto& [path, content] : world_.files()) EXPECT_FALSE(path.starts_with("components/")) << path;
}

// --- the tool package's failures, as one table ---

struct Scenario {
  // What the release lists, what the archive holds and what the archive's own manifest says are
  // kept apart, so a case can change one of them and leave the others right. By default all three
  // agree and the install succeeds.
  PackageFiles listed = {{"bin/tool", "program"}, {"readme.txt", "read me"}};
  std::vector<ZipItem> items = {{"bin/tool", "program"}, {"readme.txt", "read me"}};
  json module = test::module_manifest("m", "1.0.0", {{"bin/tool", "program"}, {"readme.txt", "read me"}}, "bin/tool");
  // These name the release and its folders. The module manifest above keeps "m" and "1.0.0" when
  // they are changed, which does no harm in the table because those cases are refused by their
  // folder name before a package is read.
  std::string module_id = "m";
  std::string version = "1.0.0";
  // Runs on the manifest of the release, which is signed again afterwards, so a change made here
  // does not show up as a bad signature.
  std::function<void(json& release_manifest)> release = [](json&) {};
  bool foreign_signature = false;
  // Installed once before, then ".verified" given a line end.
  bool marker_with_line_end = false;
};

// From least to most: no file and no tools folder at all; a staging folder and perhaps the cached
// package, but no version folder; the version folder with its marker and no staging folder.
enum class Remains { kNothing, kStaging, kInstalled };

TEST(InstallFailures, EachWithItsTextAndWhatRemains) {
  struct Case {
    const char* what;
    std::function<void(Scenario&)> change;
    std::string message;
    Remains remains;
  } cases[] = {
      {"all well", [](Scenario&) {}, "<ok>", Remains::kInstalled},
      {"a changed file", [](Scenario& s) { s.items[1].content = "changed"; }, "工具文件校验失败: readme.txt",
       Remains::kStaging},
      {"a bad CRC", [](Scenario& s) { s.items[1].crc = 7; }, kZipBadChecksum, Remains::kStaging},
      {"../x",
       [](Scenario& s) {
         // Hostile entries come after the good ones and carry the content "escaped". The check
         // after the install searches the whole world for that word, so it finds the file wherever
         // it might have landed.
         s.items.push_back({"../x", "escaped"});
       },
       kToolUnsafePath, Remains::kStaging},
      {"C:\\x",
       [](Scenario& s) {
         // To Linux, where this test runs, a backslash or a drive letter is an ordinary part of a
         // file name. The install must refuse such names by its own rule, as the system would
         // accept them.
         s.items.push_back({"C:\\x", "escaped"});
       },
       kToolUnsafePath, Remains::kStaging},
      {"\\\\srv\\x",
       [](Scenario& s) {
         s.items.push_back({"\\\\srv\\x", "escaped"});
       },
       kToolUnsafePath, Remains::kStaging},
      {"/x",
       [](Scenario& s) {
         s.items.push_back({"/x", "escaped"});
       },
       kToolUnsafePath, Remains::kStaging},
      {"a NUL in a name",
       [](Scenario& s) {
         // The length has to be given: built from the literal alone, the string would end at the
         // NUL and be just "x". The 13 counts x, the NUL and the eleven characters of
         // "/../../../x".
         s.items.push_back({std::string("x\0/../../../x", 13), "escaped"});
       },
       kToolUnsafePath, Remains::kStaging},
      // Only the NUL makes these unsafe: the system would cut the name
      // there, to "x" in the folder, or to the folder's parent.
      {"a NUL inside a part",
       [](Scenario& s) {
         s.items.push_back({std::string("x\0.txt", 6), "escaped"});
       },
       kToolUnsafePath, Remains::kStaging},
      {"a NUL after two dots",
       [](Scenario& s) {
         s.items.push_back({std::string("..\0/x", 5), "escaped"});
       },
       kToolUnsafePath, Remains::kStaging},
      {"a file missing from the archive", [](Scenario& s) { s.items.pop_back(); }, "工具文件校验失败: readme.txt",
       Remains::kStaging},
      {"an extra file",
       [](Scenario& s) {
         s.items.push_back({"extra/notes.txt", "unlisted"});
       },
       "<ok>", Remains::kInstalled},
      {"an installed version whose marker ends in a line end", [](Scenario& s) { s.marker_with_line_end = true; },
       "<ok>", Remains::kInstalled},
      {"a wrong module version", [](Scenario& s) { s.module["version"] = "1.0.1"; }, kToolModuleMismatch,
       Remains::kStaging},
      {"an entry that inflates past its size", [](Scenario& s) { s.items[1].declared_size = 3; },
       std::string(kToolPackageDigestMismatch) + ": " + kZipEntryTooLong, Remains::kStaging},
      {"no files in the module manifest", [](Scenario& s) { s.module.erase("files"); }, kToolNoFileDigests,
       Remains::kStaging},
      {"a release signed by another key", [](Scenario& s) { s.foreign_signature = true; },
       "signature error: Verification equation was not satisfied", Remains::kNothing},
      {"no package digest", [](Scenario& s) { s.release = [](json& m) { m.erase("package_sha256"); }; },
       "发布清单缺少 package_sha256", Remains::kNothing},
      {"no entry point", [](Scenario& s) { s.release = [](json& m) { m["entrypoint"] = 5; }; },
       "发布清单缺少 entrypoint", Remains::kNothing},
      {"no digest for the entry point", [](Scenario& s) { s.release = [](json& m) { m["files"].erase("bin/tool"); }; },
       kNoEntrypointDigest, Remains::kNothing},
      {"an entry point outside the version",
       [](Scenario& s) {
         // The path outside also gets a digest in the release's list. Without it the release would
         // be refused for the missing digest, and the path check would not be reached.
         s.release = [](json& m) {
           m["entrypoint"] = "../../../../bin/sh";
           m["files"]["../../../../bin/sh"] = sha256_of("program");
         };
       },
       kToolUnsafePath, Remains::kNothing},
      {"an absolute entry point",
       [](Scenario& s) {
         s.release = [](json& m) {
           m["entrypoint"] = "/bin/sh";
           m["files"]["/bin/sh"] = sha256_of("program");
         };
       },
       kToolUnsafePath, Remains::kNothing},
      {"a version named like its staging folder", [](Scenario& s) { s.version = "1.0.installing"; },
       kToolFolderNameInvalid, Remains::kNothing},
      {"a version with a separator", [](Scenario& s) { s.version = "../1.0"; }, kToolFolderNameInvalid,
       Remains::kNothing},
      {"a module id with a separator", [](Scenario& s) { s.module_id = "a\\b"; }, kToolFolderNameInvalid,
       Remains::kNothing},
      {"a package of another digest",
       [](Scenario& s) { s.release = [](json& m) { m["package_sha256"] = sha256_of("other"); }; },
       kToolPackageDigestMismatch, Remains::kNothing},
  };
  // Each case gets a world and a scenario of its own, so no cached package, marker or staging
  // folder of one case can influence the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::InstallWorld world;
    Scenario s;
    c.change(s);
    std::vector<ZipItem> items = s.items;
    // Added after the case has made its change, so items[1] in the table is readme.txt and
    // pop_back() removes it. The manifest is written from the module as the case left it.
    items.insert(items.begin(), ZipItem{"tovik-module.json", s.module.dump()});
    const std::string package = test::build_zip(items);
    ReleaseEnvelope release = world.publish_tool(s.module_id, s.version, package, s.listed, "bin/tool");
    s.release(release.manifest);
    // publish_tool() has already signed the manifest, but the case may have changed it since.
    // Without a new signature every such case would stop at the signature error instead of its
    // own.
    release.signature = test::sign_manifest(world.signer(), release.manifest);
    if (s.foreign_signature) release.signature = test::sign_manifest(test::TestSigner(), release.manifest);

    if (s.marker_with_line_end) {
      ASSERT_TRUE(install_tool_release(world.state(), s.module_id, release));
      // The folder is spelled out with the scenario's default id and version, so a case that sets
      // this flag must leave both alone.
      const fs::path marker = world.root() / "tools" / "m" / "1.0.0" / ".verified";
      test::write_file(marker, test::read_file(marker) + "\n");
      world.events().take();
    }

    auto installed = install_tool_release(world.state(), s.module_id, release);
    EXPECT_EQ(chain_of(installed), c.message);
    // Not reused: installed again from the cached package, with events.
    if (s.marker_with_line_end) {
      EXPECT_FALSE(world.events().take().empty());
    }
    Files files = world.files();
    const std::string staged = "tools/m/1.0.installing/";
    // What a hostile name carried lands nowhere, inside the staging folder
    // or anywhere else in the world.
    for (const auto& [path, what] : test::snapshot(world.dir()))
      EXPECT_EQ(what.find("escaped"), std::string::npos) << path;
    switch (c.remains) {
      case Remains::kNothing:
        // An empty list also rules out a cached package. The case with the wrong package digest
        // depends on this: its package is downloaded and must be deleted again.
        EXPECT_TRUE(files.empty());
        EXPECT_FALSE(fs::exists(world.root() / "tools"));
        break;
      case Remains::kStaging:
        EXPECT_FALSE(fs::exists(world.root() / "tools" / "m" / "1.0.0"));
        EXPECT_TRUE(fs::is_directory(world.root() / "tools" / "m" / "1.0.installing"));
        // Files unpacked before the failure may stay in the staging folder, and the package may
        // stay cached. A file in any other place fails the case.
        for (const auto& [path, content] : files) {
          EXPECT_TRUE(path.starts_with(staged) || path.starts_with("packages/")) << path;
        }
        break;
      case Remains::kInstalled:
        // at() throws if there is no marker, which fails the test as well. In the case with the
        // line end, the exact comparison shows that the marker was written anew.
        EXPECT_EQ(files.at("tools/m/1.0.0/.verified"), sha256_of(package));
        EXPECT_FALSE(fs::exists(world.root() / "tools" / "m" / "1.0.installing"));
        break;
    }
  }
}

TEST(InstallFailures, AWrongVersionLeavesTheInstalledOneAlone) {
  test::InstallWorld world;
  const PackageFiles files = {{"bin/tool", "program"}};
  const std::string good = test::tool_package(test::module_manifest("m", "1.0.0", files, "bin/tool"), files);
  ASSERT_TRUE(install_tool_release(world.state(), "m", world.publish_tool("m", "1.0.0", good, files, "bin/tool")));
  const Files before = world.files();
  // The same version again, from a package that says it is another one.
  const std::string bad = test::tool_package(test::module_manifest("m", "2.0.0", files, "bin/tool"), files);
  // A marker that matches no package keeps the folder from being taken as installed. Its odd
  // content also shows below that the failed install did not touch even the marker.
  test::write_file(world.root() / "tools" / "m" / "1.0.0" / ".verified", "outdated");
  ReleaseEnvelope release = world.publish_tool("m", "1.0.0", bad, files, "bin/tool");
  // Takes the good package out of the cache, so the one now served under the same version is what
  // gets read.
  fs::remove(world.root() / "packages" / "m-1.0.0.tvpkg");
  EXPECT_EQ(chain_of(install_tool_release(world.state(), "m", release)), kToolModuleMismatch);
  Files after = world.files();
  // The cached package is now the bad one, if it is there at all, so it is left out on both sides.
  // Files in a staging folder would still show up as a difference, so the comparison also proves
  // that nothing was unpacked before the refusal.
  after.erase("packages/m-1.0.0.tvpkg");
  Files expected = before;
  expected.erase("packages/m-1.0.0.tvpkg");
  expected["tools/m/1.0.0/.verified"] = "outdated";
  EXPECT_EQ(after, expected);
}

TEST(InstallFailures, ALeftoverStagingFolderIsReplaced) {
  test::InstallWorld world;
  const PackageFiles files = {{"bin/tool", "program"}};
  // Version 1.2.3 is staged in 1.2.installing, as would be any other version that differs only in
  // its last part. A file left there must not be carried into the version folder by the next
  // install.
  test::write_tree(world.root(), {{"tools/m/1.2.installing/stale", "from a failed install"}});
  const std::string package = test::tool_package(test::module_manifest("m", "1.2.3", files, "bin/tool"), files);
  ASSERT_TRUE(install_tool_release(world.state(), "m", world.publish_tool("m", "1.2.3", package, files, "bin/tool")));
  // The release names no dependencies, and the record is still written, as an empty list. The
  // comparison is exact, so a surviving "stale" file would fail it in either folder.
  EXPECT_EQ(world.files(), (Files{{"tools/m/1.2.3/bin/tool", "program"},
                                  {"tools/m/1.2.3/.verified", sha256_of(package)},
                                  {"tools/m/1.2.3/.dependencies.json", "[]"},
                                  {"packages/m-1.2.3.tvpkg", package}}));
}

}  // namespace
}  // namespace tovik::desktop
