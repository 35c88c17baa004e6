# Two tiny shared libraries of one base name for the library loader's tests:
# libkvtest.so (identity 1, with an initialise entry) and kvtest.so (identity
# 2, without one), in a directory of their own.
set(oruna_test_lib_dir "${CMAKE_CURRENT_BINARY_DIR}/Oruna/libs")

add_library(oruna_kvtest_lib SHARED "${CMAKE_CURRENT_LIST_DIR}/support/testlib.c")
target_compile_definitions(oruna_kvtest_lib PRIVATE KVTEST_LIBRARY_ID=1 KVTEST_WITH_INITIALIZE)
set_target_properties(oruna_kvtest_lib PROPERTIES PREFIX "lib" OUTPUT_NAME kvtest
  LIBRARY_OUTPUT_DIRECTORY "${oruna_test_lib_dir}")

add_library(oruna_kvtest_plain SHARED "${CMAKE_CURRENT_LIST_DIR}/support/testlib.c")
target_compile_definitions(oruna_kvtest_plain PRIVATE KVTEST_LIBRARY_ID=2)
set_target_properties(oruna_kvtest_plain PROPERTIES PREFIX "" OUTPUT_NAME kvtest
  LIBRARY_OUTPUT_DIRECTORY "${oruna_test_lib_dir}")

# The loader's test program is made after this file runs: finish it at the end
# of the directory. Its run path lets relative names reach the two libraries.
function(oruna_finish_library_test)
  if(TARGET OrunaLibrary_test)
    add_dependencies(OrunaLibrary_test oruna_kvtest_lib oruna_kvtest_plain)
    target_compile_definitions(OrunaLibrary_test PRIVATE "ORUNA_TEST_LIB_DIR=\"${oruna_test_lib_dir}/\"")
    # DT_RPATH rather than DT_RUNPATH: it also serves dlopen calls that reach the
    # loader through a sanitizer interceptor.
    set_target_properties(OrunaLibrary_test PROPERTIES BUILD_RPATH "${oruna_test_lib_dir}")
    target_link_options(OrunaLibrary_test PRIVATE "LINKER:--disable-new-dtags")
  endif()
endfunction()
cmake_language(DEFER CALL oruna_finish_library_test)
