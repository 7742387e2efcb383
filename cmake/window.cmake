# The window host: WebKitGTK for the platform's window kit, the page's files embedded in the
# executable at build time, and the tool that prints the inline document.
#
# This file is also the embedding step itself when run as a script:
#   cmake -DVEXIL_UI_DIR=<ui folder> -DVEXIL_EMBED_OUT=<file.cpp> -P cmake/window.cmake
#
# The page's script js/app.js is not a file of ui/: it is joined here from js/core.js,
# js/shell.js, the screens js/pages/*.js in name order and js/boot.js, inside one private
# scope (tests/page/support/inline-document.mjs joins it the same way).

set(vexil_embedded_names
  index.html css/app.css js/app.js
  fonts/inter-latin.woff2 fonts/inter-latin-ext.woff2
  fonts/sourceserifpro-400-latin.woff2 fonts/sourceserifpro-400-latin-ext.woff2
  fonts/sourceserifpro-600-latin.woff2 fonts/sourceserifpro-600-latin-ext.woff2
  images/vexil-icon-sm.png images/vexil-logo-sm.png)

if(CMAKE_SCRIPT_MODE_FILE)
  # Files missing at build time are simply absent from the table; the inline document has
  # a fallback for each.
  set(body "")
  set(table "")
  set(index 0)
  function(vexil_join_page_script ui out)
    file(GLOB pages "${ui}/js/pages/*.js")
    set(text "(function () {\n'use strict';\n")
    foreach(part "${ui}/js/core.js" "${ui}/js/shell.js" ${pages} "${ui}/js/boot.js")
      if(EXISTS "${part}")
        file(READ "${part}" body)
        string(APPEND text "${body}\n")
      endif()
    endforeach()
    string(APPEND text "})();\n")
    file(WRITE "${out}" "${text}")
  endfunction()
  get_filename_component(joined_dir "${VEXIL_EMBED_OUT}" DIRECTORY)
  set(joined_script "${joined_dir}/app.js")
  if(EXISTS "${VEXIL_UI_DIR}/js/core.js")
    vexil_join_page_script("${VEXIL_UI_DIR}" "${joined_script}")
  endif()

  foreach(name ${vexil_embedded_names})
    set(path "${VEXIL_UI_DIR}/${name}")
    if(name STREQUAL "js/app.js")
      set(path "${joined_script}")
    endif()
    if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
      file(READ "${path}" hex HEX)
      file(SIZE "${path}" size)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
      string(REGEX REPLACE "((0x..,){32})" "\\1\n" hex "${hex}")
      string(APPEND body "alignas(16) const std::uint8_t kData${index}[] = {\n${hex}0};\n")
      string(APPEND table "    {\"ui/${name}\", {kData${index}, ${size}}},\n")
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(table STREQUAL "")
    set(table "    {\"\", {}},\n")
    set(count 0)
  else()
    set(count ${index})
  endif()
  set(text "// Generated at build time from ui/: do not edit.\n#include \"shell/inline_document.h\"\n\nnamespace vexil::shell {\nnamespace {\n${body}const EmbeddedResource kResources[] = {\n${table}};\n}  // namespace\n\nstd::span<const EmbeddedResource> EmbeddedResources() noexcept {\n  return std::span<const EmbeddedResource>(kResources, ${count});\n}\n\n}  // namespace vexil::shell\n")
  # Rewrite only on a change, so an unchanged ui/ rebuilds nothing.
  if(EXISTS "${VEXIL_EMBED_OUT}")
    file(READ "${VEXIL_EMBED_OUT}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${VEXIL_EMBED_OUT}" "${text}")
  return()
endif()

# The Windows build has no window kit (its web-view SDK cannot be had here).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VEXIL_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 x11)
  # Only the platform layer includes WebKitGTK; everything above it sees our own headers.
  target_link_libraries(vexil_platform PRIVATE PkgConfig::VEXIL_WEBKIT)
endif()

# Globbed with CONFIGURE_DEPENDS so that a file added to ui/ later is picked up by the next
# build, not only by the next configure.
file(GLOB_RECURSE vexil_ui_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
set(vexil_embed_out ${PROJECT_BINARY_DIR}/generated/embedded_resources.cpp)
add_custom_command(
  OUTPUT ${vexil_embed_out}
  COMMAND ${CMAKE_COMMAND} -DVEXIL_UI_DIR=${PROJECT_SOURCE_DIR}/ui -DVEXIL_EMBED_OUT=${vexil_embed_out}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${vexil_ui_files} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the page's files"
  VERBATIM)
target_sources(vexil_shell PRIVATE ${vexil_embed_out})

add_executable(vexil-inline-document ${PROJECT_SOURCE_DIR}/tools/inline-document/main.cpp)
target_link_libraries(vexil-inline-document PRIVATE vexil_shell)
