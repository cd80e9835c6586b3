# Every library the core links, found once for all modules.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.81 REQUIRED)
# Streamed answers read a few fields of many small JSON texts (see core/json_fields.cpp).
find_package(simdjson 3 REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# GLib's pkg-config flags carry -pthread, which defines _REENTRANT and so would make every target
# that sees them refuse the shared precompiled header; Threads::Threads already links the library.
get_target_property(libsecret_options PkgConfig::LIBSECRET INTERFACE_COMPILE_OPTIONS)
if(libsecret_options)
  list(REMOVE_ITEM libsecret_options -pthread)
  set_target_properties(PkgConfig::LIBSECRET PROPERTIES INTERFACE_COMPILE_OPTIONS "${libsecret_options}")
endif()
# PulseAudio (microphone, system audio) and X11 with its XTest and XInput2 extensions.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(XI REQUIRED IMPORTED_TARGET xi)
# libpulse's -D_REENTRANT would make its users refuse the shared precompiled header as well.
get_target_property(libpulse_options PkgConfig::LIBPULSE INTERFACE_COMPILE_OPTIONS)
if(libpulse_options)
  list(REMOVE_ITEM libpulse_options -D_REENTRANT -pthread)
  set_target_properties(PkgConfig::LIBPULSE PROPERTIES INTERFACE_COMPILE_OPTIONS "${libpulse_options}")
endif()
# Documents: PDF text and Office archives.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(TOLVARIN_TESTS)
  find_package(GTest REQUIRED)
endif()
