/*
 * Converts bytes to padded Base64 text and back, with both directions driven by one alphabet: the
 * encoder indexes it, and the decoder looks symbols up in a reverse table built from it at compile
 * time. The decoder checks symbols, padding and length over the whole text before it assembles a
 * byte, so its conversion loop needs no checks. Only the test on the last symbol's unused bits has
 * to wait until that loop has run.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tovik {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for every byte outside the alphabet. "=" is one of them, so the decoder has to tell
// padding apart before it looks a byte up.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(unsigned char byte, size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char keeps a byte of 0x80 or more from sign-extending over its
  // neighbours in the group.
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The 8 bits fill one symbol and 2 bits of the next, whose other four are zero: "M" (0x4d)
    // becomes "TQ==".
    uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // Symbols up to the first "=", then only padding.
  size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    unsigned char c = static_cast<unsigned char>(text[symbols]);
    if (kTable[c] < 0) return Error(invalid_symbol(c, symbols));
    ++symbols;
  }
  const size_t pad_start = symbols;
  for (size_t i = pad_start; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '=') {
      if (kTable[c] < 0) return Error(invalid_symbol(c, i));
      // Blames the first "=", not the valid symbol found after it.
      return Error(invalid_symbol('=', pad_start));  // padding with data after it
    }
  }
  const size_t pads = text.size() - pad_start;
  const size_t in_last_quad = symbols % 4;
  // Padding can only complete a group of two or three symbols. "TQ=" passes here and fails the sum
  // below, as 2 + 1 is no multiple of 4.
  if (pads > 0 && (in_last_quad < 2 || pads > 2)) return Error(invalid_symbol('=', pad_start));
  if (in_last_quad == 1) return Error("Invalid input length: " + std::to_string(symbols));
  if ((symbols + pads) % 4 != 0) return Error("Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // Bytes already written are not cleared from acc but shift out at its top; only the low `bits`
    // bits, at most 12, still count.
    acc = (acc << 6) | static_cast<uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Bits of the last symbol beyond the encoded bytes must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" ends here: R is 17, its low four bits are 0001, and the error names symbol 82 at
    // offset 1.
    unsigned char last = static_cast<unsigned char>(text[symbols - 1]);
    return Error("Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(symbols - 1) + ".");
  }
  return out;
}

}  // namespace tovik
