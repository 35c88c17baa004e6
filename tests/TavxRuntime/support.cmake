# The network-body test edits ONNX models with the ONNX protobuf classes.
# Applied once the test programs exist.
function(kelvane_tavx_test_setup)
  if(TARGET TavxOnnxBody_test)
    kelvane_find_onnx()
    target_link_libraries(TavxOnnxBody_test PRIVATE onnx_proto)
  endif()
endfunction()
cmake_language(DEFER CALL kelvane_tavx_test_setup)
