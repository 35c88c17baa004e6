# Key material of the network model files: the engine's key mask and
# initialisation vector, and each network holder's two key arrays. Each value
# is 16 bytes written as 32 hex digits. A deployment sets its own values at
# configure time (-DKELVANE_KEY_...=<hex>); the model files must be enciphered
# under the same values (tools/ does that with the values of this build).
set(kelvane_key_names)
function(kelvane_key name default doc)
  set(KELVANE_KEY_${name} "${default}" CACHE STRING "${doc} (32 hex digits)")
  mark_as_advanced(KELVANE_KEY_${name})
  set(value "${KELVANE_KEY_${name}}")
  if(NOT value MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "KELVANE_KEY_${name} must be 32 hex digits")
  endif()
  string(LENGTH "${value}" len)
  if(NOT len EQUAL 32)
    message(FATAL_ERROR "KELVANE_KEY_${name} must be 32 hex digits")
  endif()
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " bytes "${value}")
  set(KEY_BYTES_${name} "${bytes}" PARENT_SCOPE)
endfunction()

kelvane_key(ENGINE_MASK b1fd938360eb1817c496ed45744f09df "Engine key mask")
kelvane_key(ENGINE_IV 293b71f9ef40d3e72875ab9b417de769 "Engine initialisation vector")
kelvane_key(PUPIL_ENC ca44c47e03d1b7dd309e145bac3892ac "Pupil network key")
kelvane_key(PUPIL_XOR 925487567fb3996abe157ad1f29704a7 "Pupil network key mask")
kelvane_key(INITSHAPE_ENC 1f845fe8bde8b432cfaac5e25a1cfa9b "Initial-shape network key")
kelvane_key(INITSHAPE_XOR 3ce285462628aee0a0a6563741abcefb "Initial-shape network key mask")
kelvane_key(FACEFINDER_ENC 39c677a1114c6f865efa7df2f9e93990 "Face-finder network key")
kelvane_key(FACEFINDER_XOR 647b1246f45f516fa224f8309e5a1d14 "Face-finder network key mask")
kelvane_key(DEEPALIGN_ENC f66f5eb011a2e51d220a889a8e49330d "Deep-alignment network key")
kelvane_key(DEEPALIGN_XOR 7ca435fdee3ca3b420568281561805eb "Deep-alignment network key mask")

set(kelvane_keys_dir "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/NetworkKeys.h.in" "${kelvane_keys_dir}/kelvane/NetworkKeys.h" @ONLY)
add_library(kelvane_keys INTERFACE)
target_include_directories(kelvane_keys INTERFACE "${kelvane_keys_dir}")
