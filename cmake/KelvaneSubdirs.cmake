# Adds a source directory when it carries a CMakeLists.txt, so parts of the
# tree can be built while others are still empty.
function(kelvane_add_subdirectory_if_present dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()

# One executable per source file matching pattern below dir, named after the file.
# Returns the created target names in out_var.
function(kelvane_executables_per_file out_var dir pattern)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/${pattern}")
  list(SORT sources)
  set(targets)
  foreach(src IN LISTS sources)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    list(APPEND targets ${name})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()
