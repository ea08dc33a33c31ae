# Helpers shared by the suite's CMake files.

# portwise_resource_library(TAG LANGID sources...)
# Builds the language resource library "<TAG><LANGID>.dll" (a shared object with that exact
# file name) that LoadResourceLibrary finds beside the modules.
function(portwise_resource_library tag langid)
  set(target res_${tag}${langid})
  add_library(${target} MODULE ${ARGN})
  target_link_libraries(${target} PRIVATE winplat_headers)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${tag}${langid}" SUFFIX ".dll")
endfunction()

# Test plug-ins and add-ons live in a folder of their own, so that the build folder holds what an
# installation holds.
set(PORTWISE_TEST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/bin/testplugins)
function(portwise_test_module target)
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PORTWISE_TEST_PLUGIN_DIR})
endfunction()

# portwise_test(NAME LABEL sources... [LIBS libs...] [LOCK resource])
# A GoogleTest suite run through CTest, labelled with its module; each test gets a private
# PORTWISE_HOME below the build tree so that instances never share state. Tests that hold the same
# LOCK never run at the same time (for machine-wide resources such as the reserved ports).
function(portwise_test name label)
  cmake_parse_arguments(ARG "" "LOCK" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} testsupport GTest::gtest GTest::gtest_main)
  set(lock "")
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${label}"
               TIMEOUT 300
               ENVIRONMENT "PORTWISE_TEST_ROOT=${CMAKE_BINARY_DIR}/testhome"
               ${lock})
endfunction()

# portwise_mib_plugin(TARGET sources...)
# A MIB description plug-in: a data-only library "<TARGET>.mom" (the runtime's plug-in kind 200)
# beside the MIB description service that loads it.
function(portwise_mib_plugin target)
  add_library(${target} MODULE ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE winplat_headers)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".mom")
endfunction()
