# Embeds one file's bytes into a C++ source at configure time:
#
#   tovik_embed_bytes(OUT_SOURCE FILE NAMESPACE NAME)
#
# writes OUT_SOURCE defining `std::string_view NAMESPACE::NAME()`, the
# file's bytes; the file is read again whenever it changes.
function(tovik_embed_bytes out_source file namespace name)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(CONFIGURE OUTPUT "${out_source}" CONTENT "// Generated from ${file}; do not edit.
#include <string_view>

namespace ${namespace} {

std::string_view ${name}();

namespace {
constexpr char kBytes[] = {
    ${bytes}
};
}  // namespace

std::string_view ${name}() { return {kBytes, ${size}}; }

}  // namespace ${namespace}
" @ONLY)
endfunction()
