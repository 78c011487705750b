/*
 * Turns raw text into normalised, already encoded URL parts and joins such parts back into text.
 * The parser cuts the scheme off first, then the fragment, then splits authority from path and
 * takes the query before the path is parsed, so each step sees only the text left to it. These
 * cuts are views into one cleaned copy of the input, while the result owns its strings.
 * Serialising adds separators but encodes nothing, so fields filled in by hand must hold encoded
 * text. Replacing a host runs the same host parser as a full parse.
 */
#include "base/url.h"

#include <array>
#include <vector>

#include "base/text.h"

namespace tovik {

namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex. Setting bit 0x20 folds upper case to lower, so 'F' becomes
// 'f' and gives 5 + 10 = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

enum class Set { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Control bytes, 0x7f and non-ASCII bytes are encoded in each set; the switch only adds printable
// characters. '%' is in none of the lists, so an escape already in the input, such as "%20", stays
// as it is instead of turning into "%2520".
bool needs_encoding(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::kC0: return false;
    case Set::kFragment: return any(" \"<>`");
    case Set::kQuery: return any(" \"#<>");
    case Set::kSpecialQuery: return any(" \"#<>'");
    case Set::kPath: return any(" \"#<>?`{}");
    case Set::kUserinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void append_encoded(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // The value has to be unsigned before the shift: a negative char would give a negative index
    // into kHex. UTF-8 text is encoded byte by byte, so C3 A9 becomes "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied literally, so malformed escapes are not an
    // error here.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or 0 octal; none when it is no number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // The prefix is removed before the digits are read, so "0x" alone has no digits left and counts
  // as 0. A single "0" stays decimal, with the same result.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int d = -1;
    if (base == 16 && is_hex(c)) d = hex_value(c);
    if (base == 10 && is_digit(c)) d = c - '0';
    if (base == 8 && c >= '0' && c <= '7') d = c - '0';
    // A digit outside the base ends here too: "08" is read as octal and is no number.
    if (d < 0) return std::nullopt;
    value = value * base + d;
    // Stopping near 2^40 keeps the 64-bit value from wrapping on long input. The returned 2^40 is
    // above the largest limit in parse_ipv4, 2^32, so the address is refused there.
    if (value > 0xffffffffull * 256) return uint64_t{1} << 40;  // too large either way
  }
  return value;
}

// The dot-separated labels of a host; one final empty label is dropped.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running one step past the end pushes the last label as well, so the result has at least one
  // entry, even for an empty host; callers rely on that when they call back().
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Decides whether a host must be an IPv4 address. An all-digit last label counts even when it is
// no valid number: "a.09" answers true, and parse_ipv4 then refuses it rather than letting it
// through as a name.
bool ends_in_number(std::string_view host) {
  const std::vector<std::string_view> parts = host_labels(host);
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  const std::vector<std::string_view> parts = host_labels(host);
  if (parts.size() > 4) return Error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error("invalid IPv4 address");
  }
  // The last number fills all bytes the earlier ones leave over. With two parts the limit is 1 <<
  // 24, so in "127.1" the 1 covers three bytes and the sum is (127 << 24) + 1, which prints as
  // 127.0.0.1. Four parts leave a limit of 256, a lone number 2^32.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 3 || input.back() != ']') return Error("invalid IPv6 address");
    std::string out = "[";
    for (char c : input.substr(1, input.size() - 2)) {
      if (!is_hex(c) && c != ':' && c != '.') return Error("invalid IPv6 address");
      // Hex letters are lower-cased, so that two spellings of one address give the same text.
      out += static_cast<char>(c >= 'A' && c <= 'F' ? c | 0x20 : c);
    }
    return out + "]";
  }
  if (!special) {
    // Opaque host: kept as written, controls encoded.
    for (char c : input) {
      if (std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos) return Error("invalid host");
    }
    std::string out;
    append_encoded(out, input, Set::kC0);
    return out;
  }
  // Decoding comes before lower-casing and before the checks, so escapes can't hide anything from
  // them: "%41" becomes "a", and "%2F" becomes a '/' that is refused. A '%' still present after
  // this single pass is refused too, which rules out doubly encoded names.
  std::string host = ascii_lower(percent_decode(input));
  if (host.empty()) return Error("empty host");
  for (unsigned char c : host) {
    if (c >= 0x80) return Error("international host names are not supported");
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) {
      return Error("invalid host");
    }
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") || equals_ascii_ci(s, "%2e%2e");
}

// Builds the path from segments, with dot segments resolved before encoding. Backslashes separate
// only for special schemes.
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  size_t start = 0;
  // The path always starts with a separator here.
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
  for (size_t i = start;; ++i) {
    const bool end = i == input.size();
    if (end || input[i] == '/' || (special && input[i] == '\\')) {
      std::string_view segment = input.substr(start, i - start);
      if (is_double_dot(segment)) {
        // Going up from the root stays at the root: "/../a" gives "/a".
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end leaves an empty segment, which keeps the trailing slash:
        // "/a/b/.." gives "/a/", not "/a".
        if (end) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (end) segments.emplace_back();
      } else {
        std::string encoded;
        append_encoded(encoded, segment, Set::kPath);
        segments.push_back(std::move(encoded));
      }
      if (end) break;
      start = i + 1;
    }
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

Result<std::optional<uint16_t>> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::optional<uint16_t>();
  uint32_t port = 0;
  for (char c : text) {
    if (!is_digit(c)) return Error("invalid port number");
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so port never exceeds 655359 and can't wrap however long the text
    // is. Leading zeros are accepted: "0080" is 80.
    if (port > 65535) return Error("invalid port number");
  }
  if (default_port(scheme) == port) return std::optional<uint16_t>();
  return std::optional<uint16_t>(static_cast<uint16_t>(port));
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::string Url::text() const {
  // Appended piece by piece: `"x" + string` makes GCC 12 at -O3 warn about
  // an overlapping copy that cannot happen (-Wrestrict).
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (path.starts_with("//")) {
    // Without "/." the path's empty first segment would read back as an
    // authority.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

// The new host replaces the old one only after it has parsed, so a failure leaves the URL
// unchanged. Port, userinfo and path are kept, and text such as "a:80" or "u@a" is refused because
// ':' and '@' are forbidden in a host name.
Status Url::set_host(std::string_view new_host) {
  if (!host) return Error("URL has no host");
  auto parsed = parse_host(new_host, special());
  if (!parsed) return std::move(parsed).error();
  host = std::move(*parsed);
  return {};
}

Result<Url> parse_url(std::string_view raw) {
  // Surrounding C0 controls and spaces go, tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  size_t colon = input.find(':');
  if (input.empty() || !is_alpha(input[0]) || colon == std::string::npos) {
    return Error("relative URL without a base");
  }
  for (size_t i = 1; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return Error("relative URL without a base");
  }
  url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
  if (url.scheme == "file") return Error("file URLs are not supported");
  // This and the later views point into input, which must not change from here on.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = url.special();

  // Fragment and query come off the end first.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // Set before anything is appended, so "x:a#" keeps an empty fragment, distinct from having
    // none. The query below works the same way.
    url.fragment.emplace();
    append_encoded(*url.fragment, rest.substr(hash + 1), Set::kFragment);
    rest = rest.substr(0, hash);
  }
  // Cuts the query off part and shortens part to what came before it. The fragment must be gone by
  // now, or a '?' inside it would be taken for a query.
  auto take_query = [&](std::string_view& part) {
    if (size_t q = part.find('?'); q != std::string_view::npos) {
      url.query.emplace();
      append_encoded(*url.query, part.substr(q + 1), special ? Set::kSpecialQuery : Set::kQuery);
      part = part.substr(0, q);
    }
  };

  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  const bool has_authority = special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/');
  if (!has_authority) {
    take_query(rest);
    // An opaque path ("mailto:a@b") or a path without host ("x:/a/b").
    if (!rest.empty() && rest[0] == '/') {
      url.path = parse_path(rest, false);
    } else {
      append_encoded(url.path, rest, Set::kC0);
    }
    return url;
  }
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    // Exactly "//" opens the authority; a third slash begins the path.
    rest.remove_prefix(2);
  }
  size_t auth_end = 0;
  while (auth_end < rest.size() && !is_slash(rest[auth_end]) && rest[auth_end] != '?') ++auth_end;
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = rest.substr(auth_end);
  take_query(after);

  // The last '@' ends the userinfo and the first ':' within it starts the password. "u@v:p:q@h"
  // gives user "u%40v", password "p%3Aq" and host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t c = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, c), Set::kUserinfo);
    if (c != std::string_view::npos) append_encoded(url.password, userinfo.substr(c + 1), Set::kUserinfo);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  size_t bracket = authority.rfind(']');
  size_t port_colon = authority.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 address. In "[::1]:81" the last colon
  // follows the bracket and starts the port; in "[::1]" it does not, so the whole text is the
  // host.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  if (host_text.empty() && special) return Error("empty host");
  auto host = parse_host(host_text, special);
  if (!host) return std::move(host).error();
  url.host = std::move(*host);
  auto port = parse_port(port_text, url.scheme);
  if (!port) return std::move(port).error();
  url.port = *port;
  // Another scheme with nothing after its host keeps an empty path, while a special one gets "/".
  if (special || !after.empty()) url.path = parse_path(after, special);
  return url;
}

}  // namespace tovik
