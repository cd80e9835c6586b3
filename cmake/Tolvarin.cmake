# tolvarin_module(NAME SOURCES ... [DEPS ...])
# One library per module, tolvarin_<NAME>, with src/ as the include root (shared in the test
# build, see BUILD_SHARED_LIBS in CMakeLists.txt).
function(tolvarin_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tolvarin_${name} ${ARG_SOURCES})
  # No tolvarin_<NAME>_EXPORTS definition for a shared library: a header precompiled with one
  # definition is refused by every compile that lacks it.
  set_target_properties(tolvarin_${name} PROPERTIES DEFINE_SYMBOL "")
  target_include_directories(tolvarin_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tolvarin_${name} PUBLIC ${ARG_DEPS})
  if(NOT name STREQUAL "core")
    tolvarin_shared_pch(tolvarin_${name})
  endif()
endfunction()

# tolvarin_shared_pch(TARGET): the target compiles with tolvarin_core's precompiled header.
function(tolvarin_shared_pch target)
  if(TARGET tolvarin_core)
    target_precompile_headers(${target} REUSE_FROM tolvarin_core)
  else()
    # Folders that sort before src/core (cloud, commands...) reuse its header once it exists.
    # (EVAL expands the name now; a deferred call would read it when run.)
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL target_precompile_headers ${target} REUSE_FROM tolvarin_core)")
  endif()
endfunction()

# tolvarin_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [SERIAL])
# One GoogleTest executable per suite folder; CTest runs its cases in groups of up to
# TOLVARIN_TEST_GROUP_SIZE cases, one process per group (cmake/TestGroups.cmake). SERIAL groups run while no other
# test does (whole-application tests, whose windows and pages time out when every core is busy
# with other suites).
set(TOLVARIN_TEST_GROUP_SIZE 16 CACHE STRING "Test cases CTest runs in one process")
function(tolvarin_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM tolvarin_core)
  string(REGEX REPLACE "^tolvarin_(.*)_tests$" "\\1" short "${name}")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_groups.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe [==[$<TARGET_FILE:${name}>]==])
set(short [==[${short}]==])
set(group_size ${TOLVARIN_TEST_GROUP_SIZE})
set(work_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(labels [==[${ARG_LABELS}]==])
set(serial ${serial})
set(source_dir [==[${CMAKE_SOURCE_DIR}]==])
set(list_file [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.txt]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/TestGroups.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  # (scripts/run-tests.sh sets LSAN_OPTIONS and the other sanitizer options for every test)
endfunction()

# tolvarin_test_path(TEST NAME TARGET target | FILE path)
# Defines NAME for TEST as the path of a built program or of a file, relative to TEST's own folder
# (tests/support/built_paths.hpp resolves it). An absolute path would differ between two checkouts
# of the tree and make the compiler cache miss every object of the test.
function(tolvarin_test_path test name)
  cmake_parse_arguments(ARG "" "TARGET;FILE" "" ${ARGN})
  get_target_property(test_dir ${test} BINARY_DIR)
  if(ARG_TARGET)
    get_target_property(dir ${ARG_TARGET} BINARY_DIR)
    file(RELATIVE_PATH rel "${test_dir}" "${dir}")
    if(rel STREQUAL "")
      set(value "$<TARGET_FILE_NAME:${ARG_TARGET}>")
    else()
      set(value "${rel}/$<TARGET_FILE_NAME:${ARG_TARGET}>")
    endif()
    add_dependencies(${test} ${ARG_TARGET})
  else()
    file(RELATIVE_PATH value "${test_dir}" "${ARG_FILE}")
  endif()
  target_compile_definitions(${test} PRIVATE ${name}="${value}")
endfunction()

# tolvarin_soname(VAR NAME LIBRARIES): the name the dynamic loader knows library NAME by (its
# SONAME, "libtesseract.so.5"), read from its file among LIBRARIES (pkg-config's full paths), for
# a library opened on first use rather than linked. Each is listed (its file, by that name, beside
# LIBRARIES' one) in first-use-libraries.txt of the build folder: the program's package depends
# on them though the program does not link them.
function(tolvarin_soname out name libraries)
  set(file "")
  foreach(library ${libraries})
    if(library MATCHES "/lib${name}\\.so$")
      set(file "${library}")
    endif()
  endforeach()
  if(NOT file)
    message(FATAL_ERROR "lib${name}.so is not among ${libraries}")
  endif()
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed OR NOT dump MATCHES "SONAME[ \t]+([^ \t\n]+)")
    message(FATAL_ERROR "no SONAME in ${file}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  get_filename_component(dir "${file}" DIRECTORY)
  set_property(GLOBAL APPEND PROPERTY TOLVARIN_FIRST_USE_LIBRARIES "${dir}/${CMAKE_MATCH_1}")
endfunction()
