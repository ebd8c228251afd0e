# Compiler and linker hardening, as Debian builds its packages with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all: a strong stack protector, checked
# libc calls, read-only relocations resolved at start, position-independent
# executables. Left out of sanitizer builds, whose run-time checks replace
# the fortified calls and which need no hardening.
if(CORVANE_SANITIZE)
  return()
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# Only optimised code can be fortified; glibc warns otherwise.
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
add_link_options(LINKER:-z,relro LINKER:-z,now)
if(NOT CORVANE_PORTABLE)
  # The portable build links static-pie, which brings its own flags.
  include(CheckPIESupported)
  check_pie_supported()
endif()
