// Text helpers: UTF-8 checks and repair, Unicode white space, ASCII case.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovik {

bool is_valid_utf8(std::string_view bytes);

// Replaces each invalid UTF-8 sequence with U+FFFD (one per maximal invalid
// subpart, as Unicode recommends); valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a code point below 0x110000.
void append_utf8(std::string& out, char32_t code_point);

// A path as text, for replies, events, settings and messages: its bytes
// with invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// Removes leading and trailing characters with the Unicode White_Space
// property (U+0085, U+00A0, U+3000 and the others, not only ASCII).
std::string_view trim_unicode(std::string_view text);

std::string ascii_lower(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace tovik
