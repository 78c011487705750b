// The page in the real web view: where it comes from, the policy it lives
// under, where it may not go, and what it looks like.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <tuple>

#include "base/json/writer.h"
#include "tests/shell/shell_harness.h"

namespace tovik::test {
namespace {

using namespace std::chrono_literals;

TEST(ShellPage, ComesFromTheAppSchemeWithThePolicyOnEveryResponse) {
  ShellHarness harness;
  ASSERT_TRUE(harness.wait_ready());
  EXPECT_EQ(harness.loads(), (std::vector<std::string>{"tovik://app/index.html"}));
  EXPECT_EQ(harness.content_policy(),
            "default-src 'self'; connect-src 'self' https://api.tovik-pellacor.example "
            "https://download.tovik-pellacor.example http://127.0.0.1:8010; frame-src 'self' "
            "https://api.tovik-pellacor.example http://127.0.0.1:8010 https://www.tovik-pellacor.example "
            "https://help.tovik-pellacor.example; img-src 'self' asset: https://download.tovik-pellacor.example "
            "data:; style-src 'self' 'unsafe-inline'");

  // The page's own response, as the web view received it.
  WebKitWebResource* main = webkit_web_view_get_main_resource(harness.shell().web_view());
  ASSERT_NE(main, nullptr);
  WebKitURIResponse* response = webkit_web_resource_get_response(main);
  EXPECT_EQ(webkit_uri_response_get_status_code(response), 200u);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/html");

  // Every file, the page's own included, and one that is not there, as
  // the page fetches them.
  auto files = harness.eval(R"(
    const answers = [];
    for (const path of ['/index.html', '/', '/test.js', '/bridge.js', '/test.css', '/missing.js']) {
      const response = await fetch(path);
      answers.push([path, response.status, response.headers.get('Content-Type'),
                    response.headers.get('Content-Security-Policy')]);
    }
    return answers;)");
  ASSERT_TRUE(files) << files.error().one_line();
  ASSERT_TRUE(files->is_array());
  const std::vector<std::tuple<std::string, int, std::string>> expected = {
      {"/index.html", 200, "text/html"},      {"/", 200, "text/html"},        {"/test.js", 200, "text/javascript"},
      {"/bridge.js", 200, "text/javascript"}, {"/test.css", 200, "text/css"}, {"/missing.js", 404, "text/plain"}};
  ASSERT_EQ(files->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& answer = (*files)[i];
    EXPECT_EQ(answer[0], std::get<0>(expected[i]));
    EXPECT_EQ(answer[1], std::get<1>(expected[i]));
    EXPECT_EQ(answer[2], std::get<2>(expected[i]));
    EXPECT_EQ(answer[3], harness.content_policy());
  }
}

TEST(ShellPage, ThePolicyBlocksHostsOutsideIt) {
  ShellHarness harness;
  ASSERT_TRUE(harness.wait_ready());
  auto blocked = harness.eval(R"(
    const outcome = await fetch('https://outside.test/data').then(() => 'fetched', (error) => String(error));
    // An inline script is no script of the page's own origin either.
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.append(script);
    return outcome;)");
  ASSERT_TRUE(blocked) << blocked.error().one_line();
  EXPECT_EQ(*blocked, Json("TypeError: Load failed"));
  // The violation events come as tasks of their own.
  Result<Json> seen = Json();
  ASSERT_TRUE(run_until([&] {
    seen = harness.eval("return window.violations;");
    return !seen || seen->size() >= 2;
  }));
  ASSERT_TRUE(seen) << seen.error().one_line();
  EXPECT_EQ(json::write(*seen), R"([{"blocked":"https://outside.test/data","directive":"connect-src"},)"
                                R"({"blocked":"inline","directive":"script-src-elem"}])");
  EXPECT_EQ(*harness.eval("return window.inlineRan === true;"), Json(false));
}

TEST(ShellPage, StaysOnItsOriginAndOpensNoWindows) {
  ShellHarness harness;
  ASSERT_TRUE(harness.wait_ready());
  auto opened = harness.eval(R"(
    const other = window.open('tovik://app/second.html');
    const outside = window.open('https://outside.test/');
    return [other === null, outside === null];)");
  ASSERT_TRUE(opened) << opened.error().one_line();
  EXPECT_EQ(*opened, Json::parse("[true,true]"));
  // Refused: a page elsewhere. Then a page of the program's own origin, as
  // the mark that every navigation before it was decided.
  ASSERT_TRUE(harness.eval("location.href = 'https://outside.test/away'; return null;"));
  ASSERT_TRUE(harness.eval("setTimeout(() => { location.href = 'tovik://app/second.html'; }, 0); return null;"));
  ASSERT_TRUE(run_until([&] { return harness.loads().size() == 2; }));
  EXPECT_EQ(harness.loads(), (std::vector<std::string>{"tovik://app/index.html", "tovik://app/second.html"}));
  EXPECT_STREQ(webkit_web_view_get_uri(harness.shell().web_view()), "tovik://app/second.html");
}

TEST(ShellPage, SnapshotOfTheWindowIsDrawn) {
  ShellHarness harness;
  ASSERT_TRUE(harness.wait_ready());
  auto colours = harness.snapshot("shell-test-page");
  ASSERT_TRUE(colours) << "no snapshot";
  // The title bar, its buttons, the background and the text.
  EXPECT_GE(*colours, 4u);
  std::cout << "screenshot: " << screenshot_path("shell-test-page").string() << "\n";
}

TEST(ShellPage, TheInterfaceStartsSignedOutThroughTheBridge) {
  ShellHarness::Options options;
  options.assets = shell::WebAssets::web();
  // Signed out, as the program answers without a saved session.
  options.commands = [](desktop::CommandTable& table) {
    table.add("bootstrap", desktop::Runs::kTask, [](desktop::AppState&) {
      return Result<desktop::Answer>(desktop::Answer(Json{{"authenticated", false}, {"user", nullptr}}));
    });
  };
  ShellHarness harness(options);
  ASSERT_TRUE(run_until([&] { return !harness.loads().empty(); }));
  ASSERT_TRUE(run_until([&] { return harness.read("document.body.dataset.phase || ''") == "signed-out"; }))
      << "phase " << harness.read("document.body.dataset.phase || ''");
  // The version the program reports, shown on the page.
  ASSERT_TRUE(run_until([&] { return harness.read("document.body.innerText.includes('1.3.54')") == true; }));
  // The page sized its window for the signed-out screens.
  auto window = harness.x_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(run_until([&] {
    auto geometry = ShellEnvironment::get().probe().geometry(*window);
    return geometry && geometry->width == 440 && geometry->height == 688;
  }));
  auto colours = harness.snapshot("interface-signed-out");
  ASSERT_TRUE(colours);
  EXPECT_GE(*colours, 4u);
}

}  // namespace
}  // namespace tovik::test
