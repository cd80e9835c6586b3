# The application icon: rendered from its SVG source with rsvg-convert into the hicolor layout
# under <build>/icons (what install, release and deb copy), and the window icons (16 to 128 px)
# embedded as raw pixels (tolvarin_window_icon).

find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_package(PNG REQUIRED)
set(TOLVARIN_ICON_SOURCE ${CMAKE_SOURCE_DIR}/packaging/icons/com.wendrak.tolvarin.svg)
set(TOLVARIN_ICON_SYMBOLIC ${CMAKE_SOURCE_DIR}/packaging/icons/com.wendrak.tolvarin-symbolic.svg)
set(TOLVARIN_ICON_DIR ${CMAKE_BINARY_DIR}/icons/hicolor)

set(icon_outputs)
# size folder and pixel size
foreach(entry 16x16:16 24x24:24 32x32:32 48x48:48 64x64:64 128x128:128 256x256:256 512x512:512 128x128@2:256)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 folder)
  list(GET parts 1 pixels)
  set(png ${TOLVARIN_ICON_DIR}/${folder}/apps/com.wendrak.tolvarin.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOLVARIN_ICON_DIR}/${folder}/apps
    COMMAND ${RSVG_CONVERT} --width=${pixels} --height=${pixels} --keep-aspect-ratio --format=png
            --output=${png} ${TOLVARIN_ICON_SOURCE}
    DEPENDS ${TOLVARIN_ICON_SOURCE}
    COMMENT "Rendering the ${folder} icon"
    VERBATIM)
  list(APPEND icon_outputs ${png})
endforeach()
set(symbolic ${TOLVARIN_ICON_DIR}/symbolic/apps/com.wendrak.tolvarin-symbolic.svg)
add_custom_command(
  OUTPUT ${symbolic}
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVARIN_ICON_SYMBOLIC} ${symbolic}
  DEPENDS ${TOLVARIN_ICON_SYMBOLIC}
  VERBATIM)
list(APPEND icon_outputs ${symbolic})
add_custom_target(tolvarin_icons ALL DEPENDS ${icon_outputs})

# Build tool that turns the renderings into C++; never sanitized (it runs during the build).
add_executable(tolvarin_icongen ${CMAKE_SOURCE_DIR}/src/shell/icongen/icongen.cpp)
target_compile_options(tolvarin_icongen PRIVATE -fno-sanitize=all)
target_link_options(tolvarin_icongen PRIVATE -fno-sanitize=all)
target_link_libraries(tolvarin_icongen PRIVATE PNG::PNG)

set(window_icon_cpp ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
set(window_icon_pngs)
foreach(size 16 32 48 64 128)
  list(APPEND window_icon_pngs ${TOLVARIN_ICON_DIR}/${size}x${size}/apps/com.wendrak.tolvarin.png)
endforeach()
add_custom_command(
  OUTPUT ${window_icon_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tolvarin_icongen ${window_icon_cpp} ${window_icon_pngs}
  DEPENDS tolvarin_icongen ${window_icon_pngs}
  COMMENT "Embedding the window icons"
  VERBATIM)
add_library(tolvarin_window_icon STATIC ${window_icon_cpp})
target_include_directories(tolvarin_window_icon PUBLIC ${CMAKE_SOURCE_DIR}/src)
