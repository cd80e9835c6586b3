# Writes tolvarin_version.hpp into DIR: VERSION (the top CMakeLists.txt's project version) and the
# release channel from packaging/. The main tree and the fuzz tree both make it this way.
function(tolvarin_version_header dir version)
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  file(STRINGS ${root}/packaging/update-feed.url TOLVARIN_UPDATE_FEED LIMIT_COUNT 1)
  file(STRINGS ${root}/packaging/release.pub release_pub_lines)
  list(JOIN release_pub_lines "\\n" TOLVARIN_RELEASE_PUBKEY_C)
  string(APPEND TOLVARIN_RELEASE_PUBKEY_C "\\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${root}/packaging/update-feed.url ${root}/packaging/release.pub)
  set(PROJECT_VERSION ${version})
  configure_file(${root}/src/core/tolvarin_version.hpp.in ${dir}/tolvarin_version.hpp @ONLY)
endfunction()
