# What `cmake --install` puts in place: the public headers, libplait (shared and static),
# the four platform libraries, the tools and their manual pages, a CMake package (find_package(plait CONFIG) with
# the plait:: targets) and pkg-config files. Everything is relative to the prefix given at
# install time, so one build installs into any prefix.
include(CMakePackageConfigHelpers)

set(plait_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/plait)
set(plait_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- headers: the library's and the platform services' (not their testing/ headers) ----
install(FILES
  ${PROJECT_SOURCE_DIR}/include/plait.h
  ${PROJECT_SOURCE_DIR}/include/plait.hpp
  ${PROJECT_SOURCE_DIR}/platform/tarn/include/tarn.h
  ${PROJECT_SOURCE_DIR}/platform/ordtab/include/ordtab.h
  ${PROJECT_SOURCE_DIR}/platform/chron/include/chron.h
  ${PROJECT_SOURCE_DIR}/platform/tlv/include/tlv.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# ---- run paths: installed programs and libraries find their neighbours in any prefix ----
set(plait_installed_libs plait tarn ordtab chron tlv)
set(plait_installed_tools)
foreach(t plait_cli chronread)
  if(TARGET ${t})
    list(APPEND plait_installed_tools ${t})
  endif()
endforeach()
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  # libplait and libchron need their neighbours in the same directory.
  set_target_properties(${plait_installed_libs} PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(plait_installed_tools AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    # The tools reach the library directory from bin, as ../lib.
    file(RELATIVE_PATH plait_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(${plait_installed_tools} PROPERTIES
                          INSTALL_RPATH "$ORIGIN/${plait_bin_to_lib}")
  endif()
endif()

# ---- libraries and the export set of the CMake package ----
install(TARGETS plait plait_static tarn ordtab chron tlv
  EXPORT plaitTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# chronread installs itself (tools/chronread); the plait tool is installed here.
if(TARGET plait_cli)
  install(TARGETS plait_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- manual pages: the tools' and the library's, written by hand in docs/man ----
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/plait.1 ${PROJECT_SOURCE_DIR}/docs/man/chronread.1
              ${PROJECT_SOURCE_DIR}/docs/man/tarn.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/plait.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

install(EXPORT plaitTargets
  NAMESPACE plait::
  FILE plaitTargets.cmake
  DESTINATION ${plait_cmake_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/plaitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/plaitConfig.cmake
  INSTALL_DESTINATION ${plait_cmake_dir})
# The ABI follows the SONAME: same major version, compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/plaitConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/plaitConfig.cmake ${PROJECT_BINARY_DIR}/plaitConfigVersion.cmake
  DESTINATION ${plait_cmake_dir})

# ---- pkg-config: one file per library; the prefix is found from the file's own place ----
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(plait_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(plait_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH plait_pc_up /${plait_pc_dir} /)
  string(REGEX REPLACE "/$" "" plait_pc_up "${plait_pc_up}")
  set(plait_pc_prefix "\${pcfiledir}/${plait_pc_up}")
  set(plait_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(plait_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(plait_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

# plait_pc(NAME DESCRIPTION REQUIRES): a platform library's pkg-config file.
function(plait_pc name description requires)
  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${description}")
  set(PC_REQUIRES "${requires}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/platform.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${plait_pc_dir})
endfunction()

plait_pc(tarn "message transport between processes on one host" "")
plait_pc(ordtab "ordered table" "")
plait_pc(chron "history rings in memory-mapped files" "tarn")
plait_pc(tlv "aligned TLV arrays with bounded readers" "")

configure_file(${CMAKE_CURRENT_LIST_DIR}/plait.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/plait.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/plait.pc DESTINATION ${plait_pc_dir})

# ---- everything the rules above install, to build that alone (scripts/demo.sh) ----
# An install rule added above needs its target added here too.
add_custom_target(installable)
add_dependencies(installable ${plait_installed_libs} plait_static)
foreach(t plait_cli chronread tarn_cli)
  if(TARGET ${t})
    add_dependencies(installable ${t})
  endif()
endforeach()
