// A parser for the part of the WHATWG URL Standard the system uses:
// absolute URLs of the special schemes http, https, ws, wss and ftp, and of
// other schemes in their basic forms. It does what browsers do where it
// matters for checks: strips surrounding control characters and spaces and
// removes tabs and newlines, lower-cases scheme and host, reads backslashes
// as slashes, drops the scheme's default port, resolves "." and ".."
// segments (also written %2e), percent-encodes what the standard encodes,
// and normalises IPv4 hosts ("0x7f.1" is 127.0.0.1).
//
// Not supported, and refused rather than guessed: relative references (no
// base URL), "file" URLs and hosts with non-ASCII characters (no IDNA).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // none for opaque paths ("mailto:x")
  std::optional<uint16_t> port;     // none when absent or the default
  std::string path;                 // "/..." for special schemes
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The serialised URL ("href").
  std::string text() const;
  // Replaces the host of a URL that has one; the new host is parsed like the
  // host of a URL.
  Status set_host(std::string_view host);
};

Result<Url> parse_url(std::string_view input);

}  // namespace tovik
