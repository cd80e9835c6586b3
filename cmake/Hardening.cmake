# Optimised builds (Release, RelWithDebInfo: what install, release and deb ship) link with full
# RELRO and immediate binding and check buffer sizes with _FORTIFY_SOURCE, as Debian's hardening
# flags do. (The sanitizer build has no optimisation for _FORTIFY_SOURCE to work with.)
if(NOT TOLVARIN_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  add_link_options(-Wl,-z,relro,-z,now)
endif()
