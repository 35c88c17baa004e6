# The ONNX library and its protobuf classes (Debian's libonnx-dev), whose CMake
# package links protobuf::libprotobuf from CMake's FindProtobuf module. Call
# in each directory that links onnx or onnx_proto: the imported targets are
# local to the directory.
macro(kelvane_find_onnx)
  find_package(Protobuf)
  if(NOT Protobuf_FOUND OR NOT TARGET protobuf::libprotobuf)
    message(FATAL_ERROR "protobuf not found: install libprotobuf-dev and protobuf-compiler (scripts/setup.sh)")
  endif()
  find_package(ONNX CONFIG QUIET)
  if(NOT ONNX_FOUND OR NOT TARGET onnx_proto)
    message(FATAL_ERROR "ONNX not found: install libonnx-dev (scripts/setup.sh)")
  endif()
endmacro()
