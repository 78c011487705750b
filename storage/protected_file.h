// Files that hold a user's secrets (session.dat, credentials.dat): the
// record as compact JSON, sealed with the user's data-protection key
// (platform/protect.h), stored as canonical padded Base64 text without line
// breaks, through write_file_atomic. Only the same user can open them.
//
// The JSON never touches the disk or an error text in the clear.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace tovik::storage {

// Seals the bytes and writes the Base64 text atomically. Errors: the sealing
// error ("CryptProtectData failed") or the atomic write's.
Status write_protected_bytes(const std::filesystem::path& path, std::string_view plain);

// The sealed bytes of the file. Errors: "read {path}", "decode protected
// data" over the Base64 decoder's error, "CryptUnprotectData failed".
Result<std::string> read_protected_bytes(const std::filesystem::path& path);

// Erases a buffer that held a secret before it is freed.
void wipe_secret(std::string& bytes);

// Compact JSON: records in field order, json::Json in key order.
template <class T>
Status write_protected_json(const std::filesystem::path& path, const T& value) {
  std::string plain = json::write(value);
  Status written = write_protected_bytes(path, plain);
  wipe_secret(plain);
  return written;
}

// Reads by the strict record rules; "decode protected JSON" over the
// reader's error.
template <class T>
Result<T> read_protected_json(const std::filesystem::path& path) {
  auto plain = read_protected_bytes(path);
  TOVIK_TRY(plain);
  Result<T> value = json::decode<T>(*plain);
  wipe_secret(*plain);
  if (!value) return std::move(value).error().context("decode protected JSON");
  return value;
}

}  // namespace tovik::storage
