# A test that reads the source tree and runs a built tool, whose path it is
# given in the macro named by define.
function(kelvane_test_with_tool test tool define)
  if(TARGET ${test})
    target_compile_definitions(${test} PRIVATE KELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(TARGET ${tool})
      target_compile_definitions(${test} PRIVATE ${define}="$<TARGET_FILE:${tool}>")
      add_dependencies(${test} ${tool})
    endif()
  endif()
endfunction()

# Model-packing tests: the key test reads the network keys, the command-line
# test runs the built kelvane-modelpack. The face-world test runs the built
# kelvane-faceworld and compares the shipped data with what it writes. The
# evaluation test reads the shipped configuration and runs kelvane-evaluate. The
# trainer command test runs the built kelvane-train; the verifier trainer test
# also reads the shipped verifier; the soak plan test links
# the plan library and reads the shipped configuration; the network trainers'
# test links the pipeline library, which holds them when they are built.
# Applied once the test programs exist.
function(kelvane_tools_test_setup)
  if(TARGET ModelPack_test)
    target_link_libraries(ModelPack_test PRIVATE kelvane_keys OpenSSL::Crypto)
  endif()
  if(TARGET ModelPackCli_test AND TARGET kelvane-modelpack)
    target_link_libraries(ModelPackCli_test PRIVATE kelvane_keys OpenSSL::Crypto)
    target_compile_definitions(ModelPackCli_test PRIVATE KELVANE_MODELPACK_EXE="$<TARGET_FILE:kelvane-modelpack>")
    add_dependencies(ModelPackCli_test kelvane-modelpack)
  endif()
  kelvane_test_with_tool(FaceWorld_test kelvane-faceworld KELVANE_FACEWORLD_EXE)
  if(TARGET TrainCli_test AND TARGET kelvane-train)
    target_compile_definitions(TrainCli_test PRIVATE KELVANE_TRAIN_EXE="$<TARGET_FILE:kelvane-train>")
    add_dependencies(TrainCli_test kelvane-train)
  endif()
  if(TARGET SoakPlan_test AND TARGET SoakPlan)
    target_link_libraries(SoakPlan_test PRIVATE SoakPlan)
    target_compile_definitions(SoakPlan_test PRIVATE KELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
  kelvane_test_with_tool(Evaluation_test kelvane-evaluate KELVANE_EVALUATE_EXE)
  if(TARGET VerifierTrainer_test)
    target_compile_definitions(VerifierTrainer_test PRIVATE KELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
  foreach(t NetworkTrainers_test NeuralTrainers_test)
    if(TARGET ${t} AND TARGET TrainerPipeline)
      target_link_libraries(${t} PRIVATE TrainerPipeline)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL kelvane_tools_test_setup)
