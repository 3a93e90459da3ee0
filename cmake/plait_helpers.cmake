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

# plait_add_test(NAME [SHM_VARIANTS] SOURCES ... [LIBS ...])
# A GoogleTest program; every test in it becomes a CTest test of its own, run in its own
# process with its own transport domain and history directory (tests/support).
# SHM_VARIANTS registers every test twice more: as shm_off.<test> with the transport's
# shared memory off (TARN_SHM=0), and as shm_all.<test> with it on for every size
# (TARN_SHM=1), so that both ways a payload travels are exercised.
function(plait_add_test name)
  cmake_parse_arguments(A "SHM_VARIANTS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE plait_test_support plait_build_flags ${A_LIBS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
  if(A_SHM_VARIANTS)
    foreach(v off:0 all:1)
      string(REPLACE ":" ";" v ${v})
      list(GET v 0 tag)
      list(GET v 1 value)
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           TEST_PREFIX shm_${tag}. TEST_LIST ${name}_shm_${tag}
                           PROPERTIES TIMEOUT 120 ENVIRONMENT TARN_SHM=${value})
    endforeach()
  endif()
endfunction()
