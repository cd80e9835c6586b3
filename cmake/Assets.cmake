# The embedded web UI: builds ui/ with npm (unless TOLVARIN_BUILD_UI is OFF, when a placeholder page
# stands in) and generates the asset table as C++ in the build tree. Defines tolvarin_ui_assets.

set(TOLVARIN_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(generated_assets ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)

if(TOLVARIN_BUILD_UI)
  find_program(NPM_PROGRAM npm REQUIRED)
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${TOLVARIN_UI_DIR}/src/*)
  # Each build tree gets its own copy of the build output, so parallel trees never race.
  # Type checking runs with the UI's tests (scripts/run-ui-tests.sh), not here.
  set(ui_dist ${CMAKE_BINARY_DIR}/ui-dist)
  add_custom_command(
    OUTPUT ${ui_dist}/index.html
    COMMAND sh -c "[ -d node_modules ] || ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error"
    COMMAND ${NPM_PROGRAM} exec --no -- vite build --logLevel warn --outDir ${ui_dist} --emptyOutDir
    WORKING_DIRECTORY ${TOLVARIN_UI_DIR}
    DEPENDS ${ui_sources} ${TOLVARIN_UI_DIR}/index.html ${TOLVARIN_UI_DIR}/pill.html ${TOLVARIN_UI_DIR}/package.json
            ${TOLVARIN_UI_DIR}/package-lock.json ${TOLVARIN_UI_DIR}/vite.config.ts ${TOLVARIN_UI_DIR}/tsconfig.json
    COMMENT "Building the web UI"
    VERBATIM)
else()
  set(ui_dist ${CMAKE_SOURCE_DIR}/src/shell/placeholder)
endif()

add_custom_command(
  OUTPUT ${generated_assets}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tolvarin_assetgen ${ui_dist} ${generated_assets}
  DEPENDS tolvarin_assetgen ${ui_dist}/index.html
  COMMENT "Generating the asset table"
  VERBATIM)

add_library(tolvarin_ui_assets ${generated_assets})
target_link_libraries(tolvarin_ui_assets PUBLIC tolvarin_shell)
