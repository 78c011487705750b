/*
 * Tests what the program remembers between sign-ins: the readable preferences file and the sealed
 * store of accounts. Preferences are read leniently, falling back to defaults, and their remember
 * switch decides whether the store counts at all. An email from the preferences can stand in when
 * there is no store. The later tests put both together in an opened AppState and ask for a saved
 * account, first by a direct call and then through a Dispatcher, where the arguments are checked
 * as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/app/app_state.h"
#include "desktop/app/pool.h"
#include "desktop/services/commands.h"
#include "desktop/services/preferences.h"
#include "storage/protected_file.h"
#include "tests/desktop/desktop_world.h"
#include "tests/support/expect.h"
#include "tests/support/numbered.h"

namespace tovik::desktop {
namespace {

using test::message_of;
using test::read_file;
using test::write_file;

// One file and the values expected from it. With no usable file these are the defaults: preview
// off, remember and auto_login on.
struct PrefCase {
  std::string file;  // empty: no file
  bool preview, remember, auto_login;
  std::string remembered_email = "";
};

TEST(Preferences, ReadingRules) {
  // A faulty member discards the whole file, not just itself: with auto_login given as a string,
  // the valid preview_enabled is lost too. Unknown members are skipped, and names are
  // case-sensitive, so Preview_Enabled counts as unknown.
  const PrefCase cases[] = {
      {"", false, true, true},
      {R"({"remember_account":false})", false, false, true},
      {R"({"remember_credentials":false})", false, false, true},
      // both names of one member: the whole file is invalid
      {R"({"remember_account":false,"remember_credentials":false,"preview_enabled":true})", false, true, true},
      {R"({"auto_login":"false","preview_enabled":true})", false, true, true},
      {R"({"auto_login":false,"theme":"dark"})", false, true, false},
      {R"({"preview_enabled":true,"preview_enabled":true})", false, true, true},
      {R"({"preview_enabled":null})", false, true, true},
      {R"({"Preview_Enabled":true})", false, true, true},
      {R"({"preview_enabled":true} x)", false, true, true},
      {R"([true,false,"",false])", false, true, true},
      {"garbage", false, true, true},
      {"{\"preview_enabled\":true}\n  ", true, true, true},
      {R"({"remembered_email":" Old@Mail.com ","auto_login":false})", false, true, false, " Old@Mail.com "},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    test::DesktopWorld world;
    if (!cases[i].file.empty()) write_file(world / "preferences.json", cases[i].file);
    Preferences p = load_preferences(world.config());
    EXPECT_EQ(p.preview_enabled, cases[i].preview);
    EXPECT_EQ(p.remember_credentials, cases[i].remember);
    EXPECT_EQ(p.auto_login, cases[i].auto_login);
    // The address comes back with its spaces; trimming is left to the loading of credentials.
    EXPECT_EQ(p.remembered_email, cases[i].remembered_email);
  }
}

TEST(Preferences, ALinkInPlaceOfTheFileIsFollowed) {
  test::DesktopWorld world;
  write_file(world / "elsewhere.json", R"({"preview_enabled":true})");
  std::filesystem::create_symlink(world / "elsewhere.json", world / "preferences.json");
  // True is not the default, so it can only have come from the link's target.
  EXPECT_TRUE(load_preferences(world.config()).preview_enabled);
}

TEST(Preferences, SaveWritesThreeMembersWithoutFinalLineFeed) {
  test::DesktopWorld world;
  // The file uses the older name remember_account, which the save below turns into
  // remember_credentials.
  write_file(world / "preferences.json", R"({"auto_login":false,"remembered_email":"a@b.c","remember_account":false})");
  Preferences p = load_preferences(world.config());
  p.preview_enabled = true;
  ASSERT_TRUE(save_preferences(world.config(), p));
  EXPECT_EQ(read_file(world / "preferences.json"),
            "{\n  \"preview_enabled\": true,\n  \"remember_credentials\": false,\n  \"auto_login\": false\n}");
  // The address was loaded but is not among the members written, so a single save drops it for
  // good.
  EXPECT_EQ(load_preferences(world.config()).remembered_email, "");
}

TEST(Preferences, SaveFailureIsReported) {
  test::DesktopWorld world;
  write_file(world / "blocker", "a file where a folder should be");
  // The configuration folder is a plain file here, so the save already fails while creating the
  // folder.
  EXPECT_EQ(test::chain_of(save_preferences(world / "blocker", Preferences{})),
            "create " + (world / "blocker").string() + ": Not a directory (os error 20)");
  // A folder in the file's place: the replacing rename fails, nothing is left.
  std::filesystem::create_directories(world / "preferences.json" / "inside");
  EXPECT_EQ(test::chain_of(save_preferences(world.config(), Preferences{})),
            "replace " + (world / "preferences.json").string() + ": Is a directory (os error 21)");
  // The two entries are blocker and the preferences.json folder. A third would be a temporary file
  // left by the failed rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(world.config()), {}), 2);
}

// The accounts come newest first; email and password are the single pair kept beside the list.
RememberedCredentials store(std::vector<SavedAccount> accounts, std::string email = "", std::string password = "") {
  return RememberedCredentials{std::move(accounts), std::move(email), std::move(password)};
}

std::vector<std::string> emails(const RememberedCredentials& s) {
  std::vector<std::string> out;
  for (const auto& a : s.accounts) out.push_back(a.email);
  return out;
}

TEST(SavedAccounts, Normalisation) {
  // The legacy address comes first with its own password; the same address
  // in lower case later is a duplicate.
  auto n = normalize_saved_accounts(
      store({{"user@mail.com", "new"}, {"second@mail.com", "2"}}, "  USER@Mail.COM ", "legacy"));
  EXPECT_EQ(emails(n), (std::vector<std::string>{"USER@Mail.COM", "second@mail.com"}));
  EXPECT_EQ(n.accounts[0].password, "legacy");
  // The single pair mirrors the first account after normalising: trimmed, but with its capitals
  // kept.
  EXPECT_EQ(n.email, "USER@Mail.COM");
  EXPECT_EQ(n.password, "legacy");

  std::vector<SavedAccount> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({test::numbered("u", i, "@m.c"), " pw "});
  // Blank addresses placed near the front show that they are dropped before the limit of eight
  // applies. Cutting first would leave six accounts; here u0 to u7 remain.
  twelve.insert(twelve.begin() + 1, {"   ", "x"});
  twelve.insert(twelve.begin() + 2, {"\xe3\x80\x80", "x"});  // an ideographic space
  auto eight = normalize_saved_accounts(store(twelve));
  ASSERT_EQ(eight.accounts.size(), 8u);
  EXPECT_EQ(eight.accounts[1].email, "u1@m.c");
  EXPECT_EQ(eight.accounts[7].email, "u7@m.c");
  EXPECT_EQ(eight.accounts[0].password, " pw ");  // passwords as typed

  // A password without an address is discarded.
  auto empty = normalize_saved_accounts(store({}, " ", "orphan"));
  EXPECT_TRUE(empty.accounts.empty());
  EXPECT_EQ(empty.email, "");
  EXPECT_EQ(empty.password, "");

  // Only ASCII letters fold: full-width and accented capitals stay apart.
  auto kept = normalize_saved_accounts(
      store({{"\xef\xbd\x81@m.c", "1"}, {"\xef\xbc\xa1@m.c", "2"}, {"\xc3\xa9@m.c", "3"}, {"\xc3\x89@m.c", "4"}}));
  EXPECT_EQ(kept.accounts.size(), 4u);
}

TEST(SavedAccounts, Remembering) {
  test::DesktopWorld world;
  const auto path = world / "credentials.dat";
  // Each update puts its account at the front, so the order of these calls decides the order
  // checked below.
  ASSERT_TRUE(update_remembered_accounts(path, "first@m.c", "1", true));
  ASSERT_TRUE(update_remembered_accounts(path, "second@m.c", "2", true));
  ASSERT_TRUE(update_remembered_accounts(path, "third@m.c", "3", true));
  // The second account again, other case, surrounding spaces, new password.
  ASSERT_TRUE(update_remembered_accounts(path, "  Second@M.C\t", "new", true));
  // Reads the store directly, so the checks see what was written and not what a loader makes of
  // it.
  auto s = storage::read_protected_json<RememberedCredentials>(path);
  ASSERT_TRUE(s);
  // The list was third, second, first. The repeated account moves to the front with its new
  // spelling instead of being added again.
  EXPECT_EQ(emails(*s), (std::vector<std::string>{"Second@M.C", "third@m.c", "first@m.c"}));
  EXPECT_EQ(s->accounts[0].password, "new");
  EXPECT_EQ(s->email, "Second@M.C");
  EXPECT_EQ(s->password, "new");

  // Nothing readable in the clear: the file is sealed text.
  const std::string sealed = read_file(path);
  EXPECT_EQ(sealed.find("new"), std::string::npos);
  EXPECT_EQ(sealed.find("third"), std::string::npos);

  // A whitespace-only address changes nothing but still rewrites the file.
  ASSERT_TRUE(update_remembered_accounts(path, " ", "x", true));
  // Sealing the same accounts again gives different bytes, which is how the rewrite can be seen.
  EXPECT_NE(read_file(path), sealed);
  EXPECT_EQ(emails(*storage::read_protected_json<RememberedCredentials>(path)), emails(*s));

  // A ninth distinct account drops the oldest.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(update_remembered_accounts(path, "n" + std::to_string(i) + "@m.c", "p", true));
  auto full = storage::read_protected_json<RememberedCredentials>(path);
  ASSERT_EQ(full->accounts.size(), 8u);
  EXPECT_EQ(full->accounts.back().email, "third@m.c");
  ASSERT_TRUE(update_remembered_accounts(path, "ninth@m.c", "p", true));
  full = storage::read_protected_json<RememberedCredentials>(path);
  ASSERT_EQ(full->accounts.size(), 8u);
  EXPECT_EQ(full->accounts.front().email, "ninth@m.c");
  EXPECT_EQ(full->accounts.back().email, "Second@M.C");

  // Remember off deletes the file, and succeeds when it is already gone.
  ASSERT_TRUE(update_remembered_accounts(path, "a@m.c", "p", false));
  // The whole store goes, not only the account named in the call.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(update_remembered_accounts(path, "a@m.c", "p", false));

  // Garbage is replaced by a store of the new account alone.
  write_file(path, "not sealed at all");
  ASSERT_TRUE(update_remembered_accounts(path, "only@m.c", "p", true));
  // An unreadable store counts as empty, so it does not stop a new account from being remembered.
  EXPECT_EQ(emails(*storage::read_protected_json<RememberedCredentials>(path)), (std::vector<std::string>{"only@m.c"}));
}

TEST(SavedAccounts, LoadingFallsBackToTheLegacyEmail) {
  test::DesktopWorld world;
  const auto path = world / "credentials.dat";
  Preferences prefs;
  prefs.remembered_email = "  Legacy@m.c ";
  // No store has been written yet, so the address from the preferences becomes the one account,
  // trimmed and without a password.
  auto s = load_remembered_credentials(path, prefs);
  EXPECT_EQ(emails(s), (std::vector<std::string>{"Legacy@m.c"}));
  EXPECT_EQ(s.accounts[0].password, "");

  prefs.remember_credentials = false;
  ASSERT_TRUE(update_remembered_accounts(path, "a@m.c", "p", true));
  // The store now holds an account, yet the switch hides it and the older address alike.
  EXPECT_TRUE(load_remembered_credentials(path, prefs).accounts.empty());
}

// Opens a real AppState on a temporary folder for each test. world_ is declared before state_ and
// so is destroyed after it, which keeps the folder in place while the fixture lets go of the
// state.
class SavedAccountCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    StartOptions options;
    options.config_dir = world_.config();
    // A loopback address, so that a request could not leave this machine.
    options.server = "http://127.0.0.1:1";
    auto opened = open_app_state(options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use state_
    // without checking it.
    ASSERT_TRUE(opened) << opened.error().one_line();
    state_ = *opened;
  }
  test::DesktopWorld world_;
  std::shared_ptr<AppState> state_;
};

TEST_F(SavedAccountCommand, FoundAndNotFound) {
  // Takes the path from the state, so the test writes the same file the command reads.
  ASSERT_TRUE(update_remembered_accounts(state_->credentials_path, "user@mail.com", "secret", true));
  struct Case {
    std::string email;
    std::string answer;
  };
  // The lookup trims and ignores ASCII case, but the answer carries the stored spelling. The third
  // address starts with a full-width u, which does not fold and so is not found.
  const Case cases[] = {
      {"user@mail.com", R"({"email":"user@mail.com","password":"secret"})"},
      {"  USER@Mail.Com ", R"({"email":"user@mail.com","password":"secret"})"},
      {"\xef\xbd\x95ser@mail.com", "这个账号没有已保存的登录信息，请重新输入账号和密码。"},
      {"other@mail.com", "这个账号没有已保存的登录信息，请重新输入账号和密码。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    auto r = saved_account(*state_, c.email);
    EXPECT_EQ(r ? r->dump() : r.error().message(), c.answer);
  }

  // With remembering off nothing is found.
  write_file(world_ / "preferences.json", R"({"remember_credentials":false})");
  // The state was opened before this file was written, and the store is still there: the switch
  // takes effect at the next call, without reopening.
  EXPECT_EQ(message_of(saved_account(*state_, "user@mail.com")),
            "这个账号没有已保存的登录信息，请重新输入账号和密码。");
}

TEST_F(SavedAccountCommand, LegacyEmailWithoutCredentialsFile) {
  write_file(world_ / "preferences.json", R"({"remembered_email":" Old@Mail.com "})");
  auto r = saved_account(*state_, "old@mail.COM");
  ASSERT_TRUE(r) << r.error().message();
  // The spelling comes from the preferences, trimmed, and the empty password tells the caller that
  // only the address is known.
  EXPECT_EQ(r->dump(), R"({"email":"Old@Mail.com","password":""})");
}

TEST_F(SavedAccountCommand, DispatchedWithItsArgumentRules) {
  CommandTable table;
  add_platform_commands(table);
  WorkerPool pool(1);
  // The dispatcher is declared last and so destroyed first, before the table and pool it was
  // given.
  Dispatcher dispatcher(state_, table, pool);
  // A bad argument is answered with a text naming the command and key. No account is saved here,
  // so a call that got as far as the lookup would report that instead.
  EXPECT_EQ(message_of(call_command(dispatcher, "saved_account", Json::object())),
            "invalid args `email` for command `saved_account`: missing required key `email`");
  EXPECT_EQ(message_of(call_command(dispatcher, "saved_account", Json{{"email", 5}})),
            "invalid args `email` for command `saved_account`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(message_of(call_command(dispatcher, "no_such_command", Json::object())),
            "command no_such_command not found");
}

}  // namespace
}  // namespace tovik::desktop
