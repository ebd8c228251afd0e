# corvane_proto_library(<target> ROOT <import root> PROTOS <files relative to root>...)
#
# Generates C++ messages and gRPC services for the given schema files at build
# time and builds them into a static library. Schema files keep their paths
# relative to ROOT, which is also how they import each other and how the
# generated headers are included (e.g. "corvane/plugin/v1/common.pb.h").
set(CORVANE_PROTO_OUT ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${CORVANE_PROTO_OUT})
find_program(CORVANE_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

function(corvane_proto_library target)
  cmake_parse_arguments(ARG "" "ROOT" "PROTOS;IMPORTS;DEPS" ${ARGN})
  set(srcs)
  set(include_flags -I${ARG_ROOT} -I${Protobuf_INCLUDE_DIRS})
  foreach(imp ${ARG_IMPORTS})
    list(APPEND include_flags -I${imp})
  endforeach()
  foreach(proto ${ARG_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(out
      ${CORVANE_PROTO_OUT}/${base}.pb.cc ${CORVANE_PROTO_OUT}/${base}.pb.h
      ${CORVANE_PROTO_OUT}/${base}.grpc.pb.cc ${CORVANE_PROTO_OUT}/${base}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} ${include_flags}
              --cpp_out=${CORVANE_PROTO_OUT} --grpc_out=${CORVANE_PROTO_OUT}
              --plugin=protoc-gen-grpc=${CORVANE_GRPC_CPP_PLUGIN}
              ${ARG_ROOT}/${proto}
      DEPENDS ${ARG_ROOT}/${proto} ${Protobuf_PROTOC_EXECUTABLE}
      COMMENT "Generating C++ from ${proto}"
      VERBATIM)
    list(APPEND srcs ${CORVANE_PROTO_OUT}/${base}.pb.cc ${CORVANE_PROTO_OUT}/${base}.grpc.pb.cc)
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} SYSTEM PUBLIC ${CORVANE_PROTO_OUT})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} protobuf::libprotobuf gRPC::grpc++)
endfunction()
