# Included after the find_package calls in the portable build. The package
# configurations of gRPC, protobuf, abseil and c-ares name shared libraries;
# Debian installs the static archive beside each, which is linked instead.
# uriparser has no static archive in Debian: portable/ holds a stand-in.

get_property(imported DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY IMPORTED_TARGETS)
set(without_archive)
foreach(target IN LISTS imported)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(SHARED|UNKNOWN|STATIC)_LIBRARY$")
    continue()
  endif()
  foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_NOCONFIG
                   IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO)
    get_target_property(location ${target} ${property})
    if(NOT location OR NOT location MATCHES "\\.so(\\.[0-9.]+)?$")
      continue()
    endif()
    string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" archive "${location}")
    if(EXISTS "${archive}")
      set_target_properties(${target} PROPERTIES ${property} "${archive}")
    else()
      list(APPEND without_archive "${target}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES without_archive)
if(without_archive)
  message(FATAL_ERROR "portable build: no static archive for ${without_archive}")
endif()

# The uriparser stand-in, under the name the package configuration gives
# the shared library (whose configuration is not read in this build).
add_library(uriparser::uriparser INTERFACE IMPORTED)
target_link_libraries(uriparser::uriparser INTERFACE corvane_uri_parse)

# libpq's static archive needs PostgreSQL's own support archives (from
# postgresql-server-dev-15: scripts/setup's portable group installs it, and
# portable/make-sysroot puts it in the arm64 root), OpenSSL, and the GSSAPI
# and LDAP stand-ins of portable/libpq_stubs.c.
find_library(CORVANE_PGCOMMON pgcommon PATHS /usr/lib/postgresql/15/lib REQUIRED NO_DEFAULT_PATH)
find_library(CORVANE_PGPORT pgport PATHS /usr/lib/postgresql/15/lib REQUIRED NO_DEFAULT_PATH)
set_property(TARGET PostgreSQL::PostgreSQL APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  corvane_libpq_stubs ${CORVANE_PGCOMMON} ${CORVANE_PGPORT} OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)

# static-pie: position-independent, so the kernel still places it at a
# random address, and no program interpreter. The static archives were
# built as position-independent code by Debian's compiler defaults.
add_link_options(-static-pie)

# Smaller files, for nothing: the plug-in hashes its whole file at every
# start. Sections nothing refers to are dropped, and the relative
# relocations that static-pie applies at start are packed (DT_RELR, which
# glibc 2.36 reads; lld and GNU ld name the option differently).
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(LINKER:--gc-sections)
include(CheckLinkerFlag)
check_linker_flag(CXX LINKER:--pack-dyn-relocs=relr CORVANE_LINKER_PACKS_RELR)
if(CORVANE_LINKER_PACKS_RELR)
  add_link_options(LINKER:--pack-dyn-relocs=relr)
else()
  add_link_options(LINKER:-z,pack-relative-relocs)
endif()

# gRPC without its security stack (its TLS credentials, xDS, ALTS, the cloud
# credentials) for executables that set the property CORVANE_GRPC_UNSECURE:
# the plug-in, whose TLS sits below gRPC, so that none of it is ever used;
# 2.6 MB less file to hash at every start. The imported gRPC libraries then
# stand for an empty archive and name, among their dependencies, the
# archive that the executable linking them chooses. CMake takes the empty
# archive for a shared library and would give the executables a run path,
# which a static-pie executable must not carry (glibc refuses to start it).
set(CMAKE_SKIP_RPATH ON)
set(corvane_empty_archive ${CMAKE_BINARY_DIR}/libcorvane_empty.a)
file(WRITE ${corvane_empty_archive} "!<arch>\n")
foreach(library grpc grpc++)
  foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_NOCONFIG
                   IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO)
    get_target_property(secure gRPC::${library} ${property})
    get_target_property(unsecure gRPC::${library}_unsecure ${property})
    if(NOT secure OR NOT unsecure)
      continue()
    endif()
    set_target_properties(gRPC::${library} PROPERTIES ${property} ${corvane_empty_archive})
    get_target_property(dependencies gRPC::${library} INTERFACE_LINK_LIBRARIES)
    set_target_properties(gRPC::${library} PROPERTIES INTERFACE_LINK_LIBRARIES
      "$<IF:$<BOOL:$<TARGET_PROPERTY:CORVANE_GRPC_UNSECURE>>,${unsecure},${secure}>;${dependencies}")
  endforeach()
endforeach()
