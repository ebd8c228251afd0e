# The portable build: both executables linked statically (static-pie), so
# that they run in any Linux root of their machine (x86-64, or aarch64 when
# cross-compiled), glibc or musl or none, holding no shared library.
# Included before the find_package calls: every library is
# looked up as its static archive.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
# Tests and benchmarks need the shared test libraries; the portable tree
# builds the two executables only.
set(CORVANE_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(CORVANE_BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
