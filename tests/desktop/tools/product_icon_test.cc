// The icons a launch hands the agent: the built-in product icon kept on
// disk, and tool icons fetched once per address under the icon checks,
// over HTTPS from the fake platform on "localhost".
#include "desktop/tools/product_icon.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "desktop/services/icon.h"
#include "tests/desktop/tools/install_world.h"
#include "tests/support/png_fixture.h"
#include "tests/support/temp_dir.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::FakePlatform;

TEST(ProductIcon, TheBuiltInImageIsWrittenOnceAndRestoredWhenAltered) {
  test::InstallWorld world;
  // The built-in bytes must decode on their own, because the comparisons below only show that the
  // file equals those same bytes and would also hold for a damaged image.
  auto image = decode_icon_image(product_icon_bytes());
  ASSERT_TRUE(image) << image.error().one_line();
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 256u);

  auto path = ensure_product_icon_file(world.state());
  ASSERT_TRUE(path) << path.error().one_line();
  EXPECT_EQ(*path, world.root() / "icons" / "tovik-pellacor.png");
  EXPECT_EQ(test::read_file(*path), product_icon_bytes());
  // A second name for the file: a replacement would leave it behind.
  fs::create_hard_link(*path, world.dir() / "icon-link");
  // Renaming a new file over the path would leave that file with one name, so the count would fall
  // to 1.
  ASSERT_TRUE(ensure_product_icon_file(world.state()));
  EXPECT_EQ(fs::hard_link_count(*path), 2u) << "an intact file is not written again";
  fs::remove(world.dir() / "icon-link");

  // The original bytes stay as a prefix here, so a check that compared only the start of the file
  // would miss the change.
  test::write_file(*path, std::string(product_icon_bytes()) + "x");
  ASSERT_TRUE(ensure_product_icon_file(world.state()));
  EXPECT_EQ(test::read_file(*path), product_icon_bytes());

  // A folder in the file's place cannot be replaced: the write's error.
  fs::remove(*path);
  // The child keeps the folder non-empty, so it can neither be renamed over nor removed with a
  // plain rmdir.
  fs::create_directories(*path / "inside");
  auto blocked = ensure_product_icon_file(world.state());
  ASSERT_FALSE(blocked);
  // With position 0, rfind can match only at the very start, which makes this a prefix test and
  // leaves the rest of the message free.
  EXPECT_EQ(blocked.error().message().rfind("replace ", 0), 0u) << blocked.error().one_line();
}

class ToolIcon : public ::testing::Test {
 protected:
  ToolIcon() : world_(test::make_test_certificate(certs_.path().string()), "localhost") {}
  std::string url(const std::string& name) { return world_.platform().base_url() + "/downloads/assets/icons/" + name; }
  // Names the cache path before anything is fetched, using the same naming function as the code
  // under test. The caching test spells the name out itself, so a change to the scheme still shows
  // there.
  fs::path cache_file(const std::string& module_id, const std::string& address) {
    return world_.root() / "icons" / tool_icon_file_name(module_id, address);
  }
  // One call must outlast one request: the caching test fetches ok.png twice from a single script
  // entry.
  void serve(const std::string& name, FakePlatform::Reply reply) {
    world_.platform().script("GET", "/downloads/assets/icons/" + name, std::move(reply), -1);
  }
  // The content type is image/png whatever the bytes are, so the JPEG case has to be recognised by
  // its content and not by its header.
  static FakePlatform::Reply png(std::string bytes, int status = 200) {
    return FakePlatform::Reply{status, std::move(bytes), "image/png", {}, false, {}};
  }

  // Must stay above world_: members are built in this order, and the certificate is made in this
  // folder while world_ is being initialised.
  test::TempDir certs_;
  test::InstallWorld world_;
};

TEST_F(ToolIcon, AnIconThatPassesItsChecksIsCachedUnderItsAddress) {
  serve("ok.png", png(test::make_png(64, 64)));
  auto icon = ensure_tool_icon_file(world_.state(), "m", url("ok.png"));
  ASSERT_TRUE(icon) << icon.error().one_line();
  // The module id, a dash and the first 16 hex digits of the SHA-256 of the whole address, so two
  // addresses of one module get different files.
  const std::string name = "m-" + sha256_hex(url("ok.png")).substr(0, 16) + ".png";
  // The result has two layers: the outer one fails on an error, the inner one is empty when there
  // is no icon to use. Hence the double dereference below.
  ASSERT_TRUE(*icon);
  EXPECT_EQ(**icon, world_.root() / "icons" / name);
  EXPECT_EQ(test::read_file(**icon), test::make_png(64, 64));
  EXPECT_EQ(world_.platform().count("GET", "/downloads/assets/icons/ok.png"), 1u);

  // Kept: no second request.
  ASSERT_TRUE(ensure_tool_icon_file(world_.state(), "m", url("ok.png")));
  EXPECT_EQ(world_.platform().count("GET", "/downloads/assets/icons/ok.png"), 1u);
  // A kept file that no longer passes is deleted and fetched again.
  test::write_file(**icon, "not a picture");
  auto again = ensure_tool_icon_file(world_.state(), "m", url("ok.png"));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(test::read_file(**again), test::make_png(64, 64));
  EXPECT_EQ(world_.platform().count("GET", "/downloads/assets/icons/ok.png"), 2u);
}

// Every way an icon can be bad keeps the product icon, and nothing is
// cached for it.
TEST_F(ToolIcon, ABadIconKeepsTheProductIcon) {
  // A good icon sits behind the refused addresses and the redirect, so a check that let one of
  // them through would end with an icon.
  serve("ok.png", png(test::make_png(64, 64)));
  serve("gone.png", png(test::make_png(64, 64), 404));
  serve("wide.png", png(test::make_png(600, 600)));
  serve("jpeg.png", png(std::string("\xff\xd8\xff\xe0", 4) + std::string(100, 'j')));
  FakePlatform::Reply announced = png(test::make_png(64, 64));
  // Above the 2 MiB limit of 2,097,152 bytes, though the body sent is small. The connection closes
  // because a body shorter than its length leaves it unusable for another reply.
  announced.announced_length = 3000000;
  announced.headers = {{"Connection", "close"}};
  serve("announced.png", announced);
  serve("big.png", png(test::make_png(512, 512, kMaxIconBytes + 1)));
  FakePlatform::Reply moved = png("", 302);
  moved.headers = {{"Location", url("ok.png")}};
  serve("moved.png", moved);
  const std::string port = std::to_string(world_.platform().port());
  struct Case {
    std::string what;
    std::string module_id;
    std::string address;
    // Whether the request may reach the platform: faults of the reply cost one request, while a
    // bad address or module id is refused before any is made.
    bool fetched;
  };
  const Case cases[] = {
      {"404", "m", url("gone.png"), true},
      {"600 pixels", "m", url("wide.png"), true},
      {"not PNG", "m", url("jpeg.png"), true},
      {"3,000,000 bytes announced", "m", url("announced.png"), true},
      {"one byte over 2 MiB", "m", url("big.png"), true},
      {"a redirect, not followed", "m", url("moved.png"), true},
      {"another host", "m", "https://127.0.0.1:" + port + "/downloads/assets/icons/ok.png", false},
      {"http", "m", "http://localhost:" + port + "/downloads/assets/icons/ok.png", false},
      {"outside the icons path", "m", world_.platform().base_url() + "/downloads/ok.png", false},
      {"no address", "m", "not an address", false},
      {"a module id with a slash", "a/b", url("ok.png"), false},
      {"a module id of dots", "..", url("ok.png"), false},
      {"an empty module id", "", url("ok.png"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_.platform().clear_journal();
    auto icon = ensure_tool_icon_file(world_.state(), c.module_id, c.address);
    // A bad icon is no error: the outer result succeeds and only the inner one is empty.
    ASSERT_TRUE(icon) << icon.error().one_line();
    EXPECT_FALSE(*icon);
    EXPECT_EQ(world_.platform().journal().size(), c.fetched ? 1u : 0u);
    // Matters for the redirect: its single journal entry is moved.png, and following it would add
    // this one.
    EXPECT_EQ(world_.platform().count("GET", "/downloads/assets/icons/ok.png"), 0u);
  }
  EXPECT_FALSE(fs::exists(world_.root() / "icons"));
}

TEST_F(ToolIcon, OnlyAFailedWriteOfTheCacheFileIsAnError) {
  serve("ok.png", png(test::make_png(64, 64)));
  // The served icon is good, so the folder in the way of the cache file is what makes this call
  // fail.
  fs::create_directories(cache_file("m", url("ok.png")) / "inside");
  auto icon = ensure_tool_icon_file(world_.state(), "m", url("ok.png"));
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().message().rfind("replace ", 0), 0u) << icon.error().one_line();
}

}  // namespace
}  // namespace tovik::desktop
