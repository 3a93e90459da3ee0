# plait_platform_library(NAME SOURCES ... [DEPS ...])
# A platform service as a shared library with its public header under include/ and its
# test-control header under testing/.
function(plait_platform_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  target_link_libraries(${name} PUBLIC ${A_DEPS}
                        PRIVATE plait_build_flags platform_fault ${A_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
  add_library(plait::${name} ALIAS ${name})
  # Tests reach the fault points through this target.
  add_library(${name}_testing INTERFACE)
  target_include_directories(${name}_testing INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  target_link_libraries(${name}_testing INTERFACE ${name})
endfunction()

# plait_add_test(NAME SOURCES ... [LIBS ...])
# A GoogleTest program; every test in it becomes a CTest test of its own, run in its own
# process with its own transport domain and history directory (tests/support).
function(plait_add_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE plait_test_support plait_build_flags ${A_LIBS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
endfunction()
