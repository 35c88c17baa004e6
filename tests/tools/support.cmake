# Model-packing tests: the key test reads the network keys, the command-line
# test runs the built kelvane-modelpack. Applied once the test programs exist.
function(kelvane_tools_test_setup)
  if(TARGET ModelPack_test)
    target_link_libraries(ModelPack_test PRIVATE kelvane_keys OpenSSL::Crypto)
  endif()
  if(TARGET ModelPackCli_test AND TARGET kelvane-modelpack)
    target_link_libraries(ModelPackCli_test PRIVATE kelvane_keys OpenSSL::Crypto)
    target_compile_definitions(ModelPackCli_test PRIVATE KELVANE_MODELPACK_EXE="$<TARGET_FILE:kelvane-modelpack>")
    add_dependencies(ModelPackCli_test kelvane-modelpack)
  endif()
endfunction()
cmake_language(DEFER CALL kelvane_tools_test_setup)
