# Embeds every file under the given folders into a static library as one
# GResource bundle. The files are looked for again at every build
# (CONFIGURE_DEPENDS), so a file added to a folder needs no CMake edit.
#
#   tovik_embed_assets(TARGET C_NAME PREFIX FOLDER...)
#
# The bundle's paths are PREFIX/<path below its folder>; where two folders
# hold the same path, the first folder's file is embedded. The library's
# header, "<folder of the calling CMakeLists>/<C_NAME>.h" ("shell/tovik_web.h"),
# declares `GResource* <C_NAME>_get_resource(void)`; the bundle is also
# registered with GIO at start.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(tovik_embed_assets target c_name prefix)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(xml "")
  set(seen "")
  set(depends "")
  set(source_dirs "")
  foreach(folder IN LISTS ARGN)
    get_filename_component(folder "${folder}" ABSOLUTE)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${folder}" "${folder}/*")
    list(SORT files)
    list(APPEND source_dirs "--sourcedir=${folder}")
    foreach(name IN LISTS files)
      if(name IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${name}")
      list(APPEND depends "${folder}/${name}")
      string(APPEND xml "    <file>${name}</file>\n")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT "${out_dir}/${c_name}.gresource.xml" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<gresources>
  <gresource prefix=\"${prefix}\">
${xml}  </gresource>
</gresources>
")
  add_custom_command(
    OUTPUT "${out_dir}/${c_name}.c" "${out_dir}/${c_name}.h"
    COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name=${c_name}
            --target=${out_dir}/${c_name}.c ${source_dirs} ${out_dir}/${c_name}.gresource.xml
    COMMAND ${GLIB_COMPILE_RESOURCES} --generate-header --c-name=${c_name}
            --target=${out_dir}/${c_name}.h ${source_dirs} ${out_dir}/${c_name}.gresource.xml
    DEPENDS "${out_dir}/${c_name}.gresource.xml" ${depends}
    COMMENT "Embedding ${prefix}"
    VERBATIM)
  add_library(${target} STATIC "${out_dir}/${c_name}.c")
  # Generated code: not ours to keep free of warnings.
  set_source_files_properties("${out_dir}/${c_name}.c" PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(${target} PUBLIC "${PROJECT_BINARY_DIR}")
  target_link_libraries(${target} PUBLIC PkgConfig::GIO)
endfunction()
