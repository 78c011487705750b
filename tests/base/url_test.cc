/*
 * Runs URL texts through parse_url and compares the normalized text, or the error message, with a
 * table. Each URL that parses is then written out and parsed again, which must give the same
 * parts, so normalizing a second time changes nothing. Two smaller tests look at the separate
 * parts of a URL and at replacing its host.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/url.h"
#include "tests/support/expect.h"

namespace tovik {
namespace {

// One row of the table. A row is not marked as success or failure: href is compared with whichever
// of the two parse_url returns, so a wrong outcome shows up as a text mismatch.
struct Vector {
  std::string input;
  std::string href;                                // or the error text
  std::optional<std::string> host = std::nullopt;  // "<none>": the URL has none
};

// What parse_url gives back for its own text: the same URL, part by part.
void expect_round_trip(const Url& url) {
  // Comparing the text alone would not be enough: a path could turn into a host and still print
  // the same. For "x:/.//a" the second parse must again find no host and the path "//a".
  auto again = parse_url(url.text());
  ASSERT_TRUE(again) << url.text() << ": " << again.error().message();
  EXPECT_EQ(again->text(), url.text());
  EXPECT_EQ(again->scheme, url.scheme);
  EXPECT_EQ(again->username, url.username);
  EXPECT_EQ(again->password, url.password);
  EXPECT_EQ(again->host, url.host);
  EXPECT_EQ(again->port, url.port);
  EXPECT_EQ(again->path, url.path);
  EXPECT_EQ(again->query, url.query);
  EXPECT_EQ(again->fragment, url.fragment);
}

TEST(UrlParser, Vectors) {
  const Vector vectors[] = {
      // scheme and host case, default ports
      {"HTTPS://Download.Example.COM/a", "https://download.example.com/a", "download.example.com"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:80", "http://example.com/"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"https://example.com:/", "https://example.com/"},
      {"wss://example.com:443/", "wss://example.com/"},
      // dot segments, also percent-encoded
      {"https://h/a/b/../c", "https://h/a/c"},
      {"https://h/a/./b", "https://h/a/b"},
      {"https://h/a/%2e%2E/b", "https://h/b"},
      {"https://h/a/.%2e/b", "https://h/b"},
      {"https://h/a/%2e./b", "https://h/b"},
      {"https://h/a/%2E/b", "https://h/a/b"},
      {"https://h/../../x", "https://h/x"},
      {"https://h/a/..", "https://h/"},
      {"https://h/a/b/.", "https://h/a/b/"},
      {"https://h/a..b/...", "https://h/a..b/..."},
      // backslashes are slashes in special URLs
      {"https:\\\\h\\a\\..\\b", "https://h/b"},
      {"https://h/a\\b", "https://h/a/b"},
      {"https:////h/x", "https://h/x"},
      // tabs and newlines anywhere, surrounding controls and spaces
      {"  https://h/a\n/b\t/c \x01", "https://h/a/b/c"},
      {"ht\ttps://ex\nample.com/", "https://example.com/", "example.com"},
      // userinfo
      {"https://user:pa ss@h/", "https://user:pa%20ss@h/"},
      {"https://evil.com@good.example/x", "https://evil.com@good.example/x", "good.example"},
      {"https://a@b@c/", "https://a%40b@c/", "c"},
      {"https://:@h/", "https://h/"},
      // encoding of path, query and fragment
      {"https://h/a b?c d'#e f", "https://h/a%20b?c%20d%27#e%20f"},
      {"https://h/%41?x=%zz", "https://h/%41?x=%zz"},
      {"https://h/\xe4\xbd\xa0", "https://h/%E4%BD%A0"},
      {"https://h?q", "https://h/?q"},
      {"https://h#f", "https://h/#f"},
      // hosts
      {"https://%65xample.com/", "https://example.com/", "example.com"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]"},
      {"http://[FE80::1]/", "http://[fe80::1]/", "[fe80::1]"},
      // other schemes
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"x-app://Host/a/../b", "x-app://Host/b", "Host"},
      // only "//" opens an authority; a path without host that starts
      // with an empty segment is written after "/."
      {"x:///a", "x:///a", ""},
      {"x:////a", "x:////a", ""},
      {"x://h//a", "x://h//a", "h"},
      {"x:/.//a", "x:/.//a", "<none>"},
      {"x:/a/..//b", "x:/.//b", "<none>"},
      {"x:/./a", "x:/a", "<none>"},
      {"x:/", "x:/", "<none>"},
      {"x:", "x:", "<none>"},
      {"x://", "x://", ""},
      // refused
      {"/relative/path", "relative URL without a base"},
      {"://h", "relative URL without a base"},
      {"https://", "empty host"},
      {"https:///x", "https://x/", "x"},
      {"https://u@/x", "empty host"},
      {"https://h:99999/", "invalid port number"},
      {"https://h:8o/", "invalid port number"},
      {"https://exa mple.com/", "invalid host"},
      {"https://bücher.example/", "international host names are not supported"},
      {"http://256.256.256.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"file:///etc/passwd", "file URLs are not supported"},
  };
  for (size_t i = 0; i < std::size(vectors); ++i) {
    const Vector& v = vectors[i];
    SCOPED_TRACE(std::to_string(i) + ": " + v.input);
    auto url = parse_url(v.input);
    if (!url) {
      EXPECT_EQ(url.error().message(), v.href);
      // A refused input has no URL, so neither the host check nor the round trip applies.
      continue;
    }
    EXPECT_EQ(url->text(), v.href);
    if (v.host) {
      // The marker keeps a missing host apart from an empty one, which would otherwise both read
      // as "".
      EXPECT_EQ(url->host.value_or("<none>"), *v.host);
    }
    expect_round_trip(*url);
  }
}

TEST(UrlParser, Parts) {
  auto url = parse_url("https://u:p@Example.com:8443/p/q?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/p/q");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");

  // Port, query and fragment are absent here, not zero or empty; for the port this means that the
  // scheme's default applies.
  auto bare = parse_url("https://h/");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->port);
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);
}

TEST(UrlParser, HostReplacement) {
  auto url = parse_url("https://api.example.com:8443/downloads/a.tvpkg?x=1");
  ASSERT_TRUE(url);
  // The new host is normalized as in parsing, so "DL.Example.com" is stored in lower case, while
  // port, path and query stay as they were.
  ASSERT_TRUE(url->set_host("DL.Example.com"));
  EXPECT_EQ(url->text(), "https://dl.example.com:8443/downloads/a.tvpkg?x=1");
  EXPECT_EQ(test::message_of(url->set_host("a b")), "invalid host");
  // A mailto URL has no authority part to put a host in, so even a valid host name is refused.
  auto opaque = parse_url("mailto:x@y");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(test::message_of(opaque->set_host("h")), "URL has no host");
}

}  // namespace
}  // namespace tovik
